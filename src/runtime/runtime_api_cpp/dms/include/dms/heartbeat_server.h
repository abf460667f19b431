// The heartbeat service (DMSHeartbeat in dms.proto) that the manager registers
// with its synchronous server: client processes register over one stream,
// take and give back device memory under the uuid the stream handed them, and
// everything they hold is released when the stream ends.
//
// Locks: tag_lock, then the manager's lock (the device list at registration),
// then a MemoryTag's lock (a tag destroyed while tag_lock is held); msg_lock is
// never held together with another.
//
// A uuid is no credential by itself (the program list shows every uuid): a
// memory call is served only when it arrives over the very connection that
// holds the uuid's stream, named by the gRPC peer text with address and port.
// While that connection is open no other local process can have the same
// address and port towards the service, so it cannot send on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dms.grpc.pb.h"
#include "dms/dms_records.h"

namespace runtime::dms {

class DMSHeartbeatServer : public ::dms::DMSHeartbeat::Service {
 public:
  // The devices a new client gets a memory tag for, in list order.
  using VeskSource = std::function<std::vector<VeskInfo>()>;
  static constexpr int kDefaultMaxStreams = 64;
  // Longest program name a client may register, in bytes. Every name travels
  // in each program-list reply; at this bound 64 streams stay far below a
  // client's default 4 MB message limit, and real program names fit.
  static constexpr size_t kMaxProgramName = 256;

  // An empty source reads the process-wide manager's device list.
  explicit DMSHeartbeatServer(VeskSource vesks = {}, int max_streams = kDefaultMaxStreams);
  // Shotdown; then the maps go, and with them every tag no running call holds.
  ~DMSHeartbeatServer() override;

  // Ends every stream loop at its next turn; a second call changes nothing.
  void Shotdown();

  // A new uuid in the 36-character text form.
  static std::string Newuuid();

  // The registration stream: the uuid with false, then true once registered,
  // then one reply per request at most once a second; when the stream ends the
  // process is forgotten and its memory released, and one last reply follows.
  // A stream beyond the cap ends at once with RESOURCE_EXHAUSTED; a first
  // request whose program name exceeds kMaxProgramName ends it with
  // INVALID_ARGUMENT, nothing registered.
  grpc::Status Connect(grpc::ServerContext* context,
                       grpc::ServerReaderWriter<::dms::DMSHeartBeatReply, ::dms::DMSHeartBeatRequest>* stream) override;
  // Device memory under a registered uuid, only over its stream's connection;
  // failures travel in the reply's error text, the status is always OK.
  grpc::Status Malloc(grpc::ServerContext* context, const ::dms::DMSMallocRequest* request,
                      ::dms::DMSMallocReply* reply) override;
  grpc::Status Free(grpc::ServerContext* context, const ::dms::DMSFreeRequest* request,
                    ::dms::DMSFreeReply* reply) override;

  // One record per registered process in ascending uuid order, with its
  // memory per device (ascending dev_id) when its tag is there yet.
  std::vector<ProgramInfo> GetProgramInfoList();

  // Streams inside Connect right now (registered or not yet).
  int OpenStreams() const { return open_streams_.load(); }

 protected:
  std::map<std::string, std::shared_ptr<HeartbeatTag>> heartbeat_tags;  // by uuid
  std::map<std::string, HeartbeatMsg> heartbeat_msgs;                  // by uuid
  std::atomic<bool> heartbeat_stop{false};
  std::shared_mutex tag_lock;  // guards heartbeat_tags and stream_peers_
  std::shared_mutex msg_lock;  // guards heartbeat_msgs

 private:
  // The tag and the device's MemoryTag of a memory call, or the error text.
  std::shared_ptr<HeartbeatTag> Lookup(grpc::ServerContext* context, const std::string& uuid, int32_t dev_id,
                                       MemoryTag** memory, std::string* error);
  void Register(const std::string& uuid, const std::string& peer);

  // uuid -> the connection of its stream (ConnectionPeer; empty: none that
  // can authorise a memory call)
  std::map<std::string, std::string> stream_peers_;
  const VeskSource vesks_;
  const int max_streams_;
  std::atomic<int> open_streams_{0};
  std::mutex pace_mu_;
  std::condition_variable pace_cv_;  // wakes paced streams at Shotdown
};

// The gRPC peer text when it names one TCP connection's far end, address and
// port ("ipv4:127.0.0.1:5000", "ipv6:[::1]:5000"); otherwise "" ("unix:..."
// and other transports show the same text for every local client, so they
// name no connection).
std::string ConnectionPeer(const std::string& peer);

}  // namespace runtime::dms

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
// holds the uuid's stream, while that stream is alive. The connection is named
// by the gRPC peer text "fd:N" that connections handed over by a
// zn::rpc::ConnectionListener carry (rpc_listener/connection_listener.h): the
// daemon's own descriptor, which no other connection has while this one is
// open. A stream's end is noticed at once, also while its reply pacing waits,
// so a dead client's descriptor can never be mistaken for a new connection's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "dms.grpc.pb.h"
#include "dms/dms_records.h"
#include "rpc_listener/connection_listener.h"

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
  // From the uuid reply to the first request: a client sends it as soon as
  // it has read its uuid; a stream whose first request does not come within
  // this ends as one whose first read failed, so that it holds no stream
  // place for ever. Later requests may be as far apart as the client likes.
  static constexpr std::chrono::milliseconds kDefaultFirstRequestBound{5000};
  // A registered stream carries its client's device memory, so no stream is
  // ended to make room for another: a group's next stream is refused before
  // the places run out. Streams are shared by the groups the listener shares
  // connections by (rpc_listener/group_shares.h: the local side with its
  // users and the bucket of unknown local owners; the remote side with its
  // networks, the sites inside them and the peers inside those), and at
  // every level a group that holds `held` streams opens one more only while
  // at least StreamRoom times held places stay free after it. The room is
  // kStreamRoom for a peer (a local user, the unknown bucket, a far
  // address), and halves at each level above it on the remote side: 4 for a
  // site, 2 for a network, 1 for the remote side as a whole, whose streams
  // together thus always leave at least as many free as they hold (and so
  // always room for local clients). The local side has no room of its own:
  // its users are bound by theirs and by the cap. Alone, of the default 64,
  // a peer holds 8, a site 13, a network 22 and the remote side 32 (a
  // group's part is larger than the part of any group inside it, so that a
  // newcomer of another site registers while its network is below its
  // part); the more groups hold streams, the fewer each may add, the
  // largest holder first, and a local client of a user that holds none
  // registers while any place is free but those kept for root
  // (KeptPlaces). With the default, 16 local users
  // that take what they may one after another leave 6 places for others,
  // any number taking turns about 10.
  static constexpr int kStreamRoom = 8;
  static constexpr bool MayOpen(int held, int open, int max_streams, int room = kStreamRoom) {
    return open < max_streams && max_streams - open - 1 >= room * held;
  }
  // The room of path's group at level (path: ConnectionPeerGroups' path).
  static int StreamRoom(const std::vector<std::string>& path, size_t level);
  // What one group of that room alone may hold of max_streams.
  static constexpr int GroupMayHold(int max_streams, int room) {
    int held = 0;
    while (MayOpen(held, held, max_streams, room)) ++held;
    return held;
  }
  // What one peer alone may hold of max_streams.
  static constexpr int OnePeerMayHold(int max_streams) { return GroupMayHold(max_streams, kStreamRoom); }

  // Places kept for the users who run the machine and the service (root,
  // and the service's own user where it is another): many local users that
  // each hold a few streams would otherwise take every place, and root,
  // come to look after the service, would be refused. One place for each of
  // those users that holds no stream (`unserved`), at most an eighth of the
  // cap (none below 8 streams), so that the others always keep the most of
  // it. A stream of any other peer is refused while it would leave fewer
  // free; one of those users is bound by the places kept for the other
  // alone, and, as every peer, by its own room and the cap.
  static constexpr int KeptPlaces(int unserved, int max_streams) {
    return unserved < max_streams / 8 ? unserved : max_streams / 8;
  }
  // The users the places are kept for, as the listener names their peers
  // ("local user 0"; the service's own user second when it is not root).
  const std::vector<std::string>& KeptFor() const { return kept_for_; }

  // The most streams a process of `places` connection places may hold when
  // each stream holds `beside` descriptors of its own beside its connection
  // (the boards it opens): the places are lowered by those descriptors
  // (zn::rpc::HoldBesideConnections), and since the streams' connections
  // never give way they take at most half of what is left, the rest staying
  // for connections that do give way (and for newcomers).
  static constexpr int StreamsWithin(int places, int beside = 0) {
    return places / (2 + beside) > 1 ? places / (2 + beside) : 1;
  }
  // The descriptors a stream registered now holds beside its connection:
  // one host board of each device it gets a memory tag for.
  int DescriptorsPerStream();

  // An empty source reads the process-wide manager's device list.
  explicit DMSHeartbeatServer(VeskSource vesks = {}, int max_streams = kDefaultMaxStreams,
                              std::chrono::milliseconds first_request_bound = kDefaultFirstRequestBound);
  // Shotdown; then the maps go, and with them every tag no running call holds.
  ~DMSHeartbeatServer() override;

  // Ends every stream loop at its next turn; a second call changes nothing.
  void Shotdown();

  // A new uuid in the 36-character text form.
  static std::string Newuuid();

  // The registration stream: the uuid with false, then true once registered,
  // then one reply per request at most once a second; when the stream ends the
  // process is forgotten and its memory released, and one last reply follows.
  // A stream whose first request does not come within the first-request
  // bound is cancelled and ends as one whose first read failed.
  // A stream beyond the cap, or one a group of its peer may not open
  // (MayOpen at every level of the peer's groups), ends
  // at once with RESOURCE_EXHAUSTED, one log line per episode; a first
  // request whose program name exceeds kMaxProgramName ends it with
  // INVALID_ARGUMENT, nothing registered.
  grpc::Status Connect(grpc::ServerContext* context,
                       grpc::ServerReaderWriter<::dms::DMSHeartBeatReply, ::dms::DMSHeartBeatRequest>* stream) override;
  // Device memory under a registered uuid, only over its stream's connection
  // while the stream is alive (any other caller is answered as for an
  // unregistered uuid); failures travel in the reply's error text, the status
  // is always OK.
  grpc::Status Malloc(grpc::ServerContext* context, const ::dms::DMSMallocRequest* request,
                      ::dms::DMSMallocReply* reply) override;
  grpc::Status Free(grpc::ServerContext* context, const ::dms::DMSFreeRequest* request,
                    ::dms::DMSFreeReply* reply) override;

  // One record per registered process in ascending uuid order, with its
  // memory per device (ascending dev_id) when its tag is there yet.
  std::vector<ProgramInfo> GetProgramInfoList();

  // Lowers the stream cap to StreamsWithin(places, beside) when it is
  // above: the cap it had, or 0 when it was within. Called at start-up, once
  // the process's connection places are known.
  int CapStreams(int places, int beside = 0);
  // At start-up, once the first listener of the process listened and the
  // devices are known: lowers the stream cap to what the connection places
  // leave room for (CapStreams, with DescriptorsPerStream), and has the
  // listeners keep the descriptors of that many streams' boards beside
  // their connections (zn::rpc::HoldBesideConnections). What it did, for
  // the start-up line.
  struct Fitted {
    int configured = 0;  // the cap it had when it was lowered, 0 when it was within
    int places = 0;      // the connection places before
    int beside = 0;      // descriptors of a stream beside its connection
    int connections = 0; // the connection cap after
  };
  Fitted FitToDescriptors();
  int MaxStreams();

  // Streams inside Connect right now (registered or not yet).
  int OpenStreams() {
    std::lock_guard<std::mutex> lock(streams_mu_);
    return open_streams_;
  }

 protected:
  std::map<std::string, std::shared_ptr<HeartbeatTag>> heartbeat_tags;  // by uuid
  std::map<std::string, HeartbeatMsg> heartbeat_msgs;                  // by uuid
  std::atomic<bool> heartbeat_stop{false};
  std::shared_mutex tag_lock;  // guards heartbeat_tags and stream_connections_
  std::shared_mutex msg_lock;  // guards heartbeat_msgs

 private:
  // The tag and the device's MemoryTag of a memory call, or the error text.
  std::shared_ptr<HeartbeatTag> Lookup(grpc::ServerContext* context, const std::string& uuid, int32_t dev_id,
                                       MemoryTag** memory, std::string* error);
  // The stream of a registered uuid: its connection's name (ConnectionPeer;
  // empty: none that can authorise a memory call) and its call, whose
  // cancellation tells that the stream has ended. The context lives while
  // the entry does: Connect erases it before it returns.
  struct StreamConnection {
    std::string peer;
    grpc::ServerContext* context = nullptr;
  };
  // line: the registration's info line is due (LineDue).
  void Register(const std::string& uuid, const StreamConnection& connection, bool line);
  // Waits until period has passed since start, Shotdown, or the end of the
  // stream of context, whichever comes first.
  void PaceReply(grpc::ServerContext* context, std::chrono::steady_clock::time_point start,
                 std::chrono::milliseconds period);

  std::map<std::string, StreamConnection> stream_connections_;  // by uuid
  const VeskSource vesks_;
  const std::vector<std::string> kept_for_;  // KeptFor
  int max_streams_;  // guarded by streams_mu_
  class StreamPlace;
  std::mutex streams_mu_;  // guards max_streams_, open_streams_, peer_streams_, refusals_; taken alone
  int open_streams_ = 0;
  // Open streams of each group of peers at every level
  // (zn::rpc::ConnectionPeerGroups of the stream's connection; "" for one no
  // listener of this process handed over).
  zn::rpc::PeerShares peer_streams_;
  zn::rpc::Episodes refusals_;  // of each peer, and of the cap
  // Whether a line about a stream that ended early (key: what, and its peer)
  // is due: one per episode, so that a client's churn costs no more lines.
  bool LineDue(const std::string& key);

  // Streams waiting for their first request, each with its deadline, and the
  // thread that cancels those overdue (the synchronous API's read has no
  // deadline of its own). A Connect takes its entry out again under
  // watch_mu_ before it goes on, so the thread never touches the context of
  // a call that has moved on or ended. The thread starts with the first
  // stream and ends with the server.
  void AwaitFirstRequest(grpc::ServerContext* context);
  void FirstRequestCame(grpc::ServerContext* context);
  void WatchFirstRequests();
  const std::chrono::milliseconds first_request_bound_;
  std::mutex watch_mu_;  // taken alone
  std::condition_variable watch_cv_;
  std::map<grpc::ServerContext*, std::chrono::steady_clock::time_point> awaiting_first_;
  bool watch_stop_ = false;
  std::thread watcher_;
  std::mutex pace_mu_;
  std::condition_variable pace_cv_;  // wakes paced streams at Shotdown
};

// The gRPC peer text when it names one connection of this process, a
// descriptor handed over by a ConnectionListener ("fd:12"); otherwise "". The
// far end's address and port ("ipv4:127.0.0.1:5000") name no connection on a
// service that listens on several addresses, and "unix:..." is the same text
// for every local client.
std::string ConnectionPeer(const std::string& peer);

}  // namespace runtime::dms

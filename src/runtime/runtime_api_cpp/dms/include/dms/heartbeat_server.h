// The heartbeat service (DMSHeartbeat in dms.proto) that the manager registers
// with its synchronous server: registered client processes, their heartbeat
// times and their device memory. Until the registration stream and the memory
// calls are served here, Connect, Malloc and Free answer UNIMPLEMENTED (the
// generated base), so nobody registers and the program list stays empty.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dms.grpc.pb.h"
#include "dms/dms_records.h"

namespace runtime::dms {

class DMSHeartbeatServer : public ::dms::DMSHeartbeat::Service {
 public:
  DMSHeartbeatServer() = default;
  ~DMSHeartbeatServer() override;

  // Ends every stream loop at its next turn; a second call changes nothing.
  void Shotdown();

  // One record per registered process in ascending uuid order, with its
  // memory per device (ascending dev_id) when its tag is there yet.
  std::vector<ProgramInfo> GetProgramInfoList();

 protected:
  std::map<std::string, std::shared_ptr<HeartbeatTag>> heartbeat_tags;  // by uuid
  std::map<std::string, HeartbeatMsg> heartbeat_msgs;                  // by uuid
  std::atomic<bool> heartbeat_stop{false};
  std::shared_mutex tag_lock;  // guards heartbeat_tags
  std::shared_mutex msg_lock;  // guards heartbeat_msgs
};

}  // namespace runtime::dms

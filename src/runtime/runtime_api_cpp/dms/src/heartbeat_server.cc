// Heartbeat service: shut-down flag and the program list.
#include "dms/heartbeat_server.h"

#include <mutex>

#include "common/logging.h"

namespace runtime::dms {

DMSHeartbeatServer::~DMSHeartbeatServer() { Shotdown(); }

void DMSHeartbeatServer::Shotdown() { heartbeat_stop.store(true); }

std::vector<ProgramInfo> DMSHeartbeatServer::GetProgramInfoList() {
  std::map<std::string, HeartbeatMsg> msgs;
  {
    std::unique_lock<std::shared_mutex> lock(msg_lock);
    msgs = heartbeat_msgs;
  }
  std::vector<ProgramInfo> list;
  for (const auto& [uuid, msg] : msgs) {
    ProgramInfo info;
    info.program_name = msg.name;
    info.uuid = uuid;
    info.start_time = TimespecText(msg.start_timespec);
    info.lastest_time = TimespecText(msg.latest_timespec);
    std::shared_ptr<HeartbeatTag> tag;
    {
      std::shared_lock<std::shared_mutex> lock(tag_lock);
      const auto it = heartbeat_tags.find(uuid);
      if (it != heartbeat_tags.end()) tag = it->second;
    }
    if (tag) {
      for (const auto& [dev_id, memory] : tag->tag) {
        std::shared_lock<std::shared_mutex> guard;
        if (memory.lock) guard = std::shared_lock<std::shared_mutex>(*memory.lock);
        info.mem_info.push_back({static_cast<uint32_t>(dev_id), memory.blocks.size(), memory.size});
      }
    }
    list.push_back(std::move(info));
  }
  runtime::log::debug("Program list={}", list);
  return list;
}

}  // namespace runtime::dms

// Text form of a client's time stamp; release of a client's device memory.
#include <ctime>

#include <fmt/chrono.h>

#include "common/logging.h"
#include "dms/dms_records.h"

namespace runtime::dms {

std::string TimespecText(const Timespec& t) {
  std::tm local{};
  const std::time_t seconds = static_cast<std::time_t>(t.seconds);
  if (static_cast<int64_t>(seconds) != t.seconds || localtime_r(&seconds, &local) == nullptr) {
    return fmt::format("{}.{}", t.seconds, t.nanos);
  }
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{}", local, t.nanos);
}

MemoryTag::~MemoryTag() {
  if (!lock) return;  // the board never opened: nothing was taken
  {
    std::unique_lock<std::shared_mutex> guard(*lock);
    const int32_t dev_id = info ? info->dev_id : 0;
    const int32_t chip = info ? info->chip_index : 0;
    const int32_t board = info ? info->board_index : host_board.board_index;
    // A block the board refuses to free is logged and the next one tried.
    for (const auto& [address, bytes] : blocks) {
      const int r = znmem_host_free(&host_board, address, chip);
      if (r != 0) {
        runtime::log::error("{} :Failed to free device {} memory(addr=0x{:x},size={},chip={},board={})", r, dev_id,
                            address, bytes, chip, board);
      } else {
        runtime::log::debug("Free device {} memory(addr=0x{:x},size={},chip={},board={}) ", dev_id, address, bytes,
                            chip, board);
      }
    }
    const int r = znmem_host_board_free(&host_board, board);
    if (r != 0) runtime::log::error("{}:Failed to free host board({}) ", r, board);
    blocks.clear();
    size = 0;
  }
  lock.reset();
  info.reset();
}

HeartbeatTag::~HeartbeatTag() {
  runtime::log::debug("Free blocks {} , size {}", tag, tag.size());
  // Devices in ascending order (a map's clear() takes its nodes in tree order).
  while (!tag.empty()) tag.erase(tag.begin());
}

}  // namespace runtime::dms

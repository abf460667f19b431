// Text form of a client's time stamp.
#include <ctime>

#include <fmt/chrono.h>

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

}  // namespace runtime::dms

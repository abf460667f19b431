// The die's monotonic clock and sleeps, scaled by the emulated die's time
// scale (see platform/clock.h).
#include "platform/clock.h"

#include <time.h>

#include <cerrno>
#include <cmath>

#include "emulator/emu.h"
#include "platform/platform.h"

namespace zn {
namespace platform {

// A NaN, infinite or below-1 emulator scale counts as 1.0, so SleepFor can divide by the result
// and die time never runs slower than real time.
double TimeScale() {
  if (!IsEmulated()) return 1.0;
  const double s = emu::TimeScale();
  return std::isfinite(s) && s >= 1.0 ? s : 1.0;
}

std::chrono::nanoseconds MonotonicNow() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const long double ns = static_cast<long double>(ts.tv_sec) * 1e9L + ts.tv_nsec;
  return std::chrono::nanoseconds(static_cast<long long>(ns * TimeScale()));
}

void SleepFor(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  // Dividing here matches the multiplication in MonotonicNow: at scale 10 a 50 ms sleep takes 5 ms
  // of real time, while MonotonicNow advances by about 50 ms.
  const long long real_ns = static_cast<long long>(static_cast<long double>(d.count()) / TimeScale());
  struct timespec req;
  req.tv_sec = static_cast<time_t>(real_ns / 1000000000LL);
  req.tv_nsec = static_cast<long>(real_ns % 1000000000LL);
  // Receives the real time left when a signal interrupts the sleep, so the retry does not start
  // the full wait again.
  struct timespec rem;
  while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace platform
}  // namespace zn

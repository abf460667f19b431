// The die's monotonic clock and sleeps.
//
// Programs that pace themselves (sampling rounds, retry loops, refresh
// periods) take their time from here, so that an emulated die can run them
// faster than real time: the emulated die's layout may carry a time scale S
// ("time_scale" in die.json, default 1). With S, a sleep of d lasts d / S of
// real time and the monotonic clock advances S times as fast as the
// machine's. On hardware S is always 1.
//
//   zn::platform::SleepFor(std::chrono::milliseconds(100));
//   const auto t0 = zn::platform::MonotonicNow();
//   ...
//   if (zn::platform::MonotonicNow() - t0 >= std::chrono::seconds(1)) ...
#ifndef ZN_PLATFORM_CLOCK_H_
#define ZN_PLATFORM_CLOCK_H_

#include <chrono>

namespace zn {
namespace platform {

// The time scale of this process's die: 1 on hardware; in emulated mode the
// die's "time_scale" (values of 1 or more; anything else counts as 1).
double TimeScale();

// Time on the die's monotonic clock since an arbitrary fixed point, scaled.
std::chrono::nanoseconds MonotonicNow();

// Sleeps for d of die time (d / TimeScale() of real time). A sleep that a
// signal interrupts is resumed; a negative or zero d returns at once.
void SleepFor(std::chrono::nanoseconds d);

}  // namespace platform
}  // namespace zn

#endif  // ZN_PLATFORM_CLOCK_H_

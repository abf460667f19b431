// The runtime's environment variables, taken from the environment as it was
// at start-up (env/startup_env.h): threads of the runtime (loads, runs,
// pools, timers, servers) never read the environment themselves, since
// glibc's setenv may free the array under such a read.
#pragma once

#include <memory>
#include <string>

namespace runtime {

struct Environment {
  std::string path;        // PATH: where the engine firmware images are looked for
  bool real_util = false;  // ZNRT_REAL_UTIL=ON: utilisation above 1 is not capped
};

// The variables as last read.
std::shared_ptr<const Environment> CurrentEnvironment();

// Reads them again from the environment as it is now (zn::env::Retake), for
// tests whose process has no other thread that reads or changes it.
void RereadEnvironment();

}  // namespace runtime

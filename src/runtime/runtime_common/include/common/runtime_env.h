// The runtime's environment variables, read at set points only: while the
// library loads (before any thread of the runtime starts) and where a caller
// asks for it on a thread no other may change the environment under (the
// Python module, before a load, holding the interpreter lock). Threads of the
// runtime (loads, runs, pools, timers, servers) never read the environment
// themselves: glibc's setenv may free the array under such a read.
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

// Reads them again on the calling thread.
void RereadEnvironment();

}  // namespace runtime

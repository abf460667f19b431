// The exchange of AllReduce between the graph runs of device 0 and device 1
// of a die: each device's Run publishes its input and takes the other's.
#pragma once

#include <chrono>

namespace cpu_op {

// How long a device waits for the other device to reach its exchange before
// its Run gives up with false (the default is one minute). Returns the limit
// it replaces; tests shorten it. Exported by name: the operator files are
// otherwise compiled with hidden symbols.
__attribute__((visibility("default"))) std::chrono::milliseconds SetAllReduceWaitLimit(std::chrono::milliseconds limit);

}  // namespace cpu_op

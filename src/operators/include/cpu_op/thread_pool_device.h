// The four process-wide Eigen compute pools (8 threads each) on which the
// Eigen-based operators evaluate: two for device id 0 and two shared by every
// other device id, handed out alternately.
#pragma once

namespace Eigen {
struct ThreadPoolDevice;
}

Eigen::ThreadPoolDevice* GetEngineCPU(int device_id);


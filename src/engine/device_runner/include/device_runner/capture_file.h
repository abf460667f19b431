// Opening the files of the test-data capture under ./ITData/: paths are
// bounded and never followed through a symbolic link, and every file starts
// empty.
#ifndef DEVICE_RUNNER_CAPTURE_FILE_H_
#define DEVICE_RUNNER_CAPTURE_FILE_H_

#include <cstdio>
#include <string>

namespace zndriver {

// Longest capture path accepted (the capture's path buffers hold 127
// characters and the terminator).
inline constexpr size_t kMaxCapturePath = 127;

// open(2) of a capture file, O_CREAT | O_TRUNC | O_NOFOLLOW, mode 0644,
// read-write; -1 (errno ENAMETOOLONG for a path over kMaxCapturePath).
int OpenCaptureFd(const std::string& path);
// The same as a stdio stream opened "w+"; null on failure.
FILE* OpenCaptureStream(const std::string& path);

}  // namespace zndriver

#endif  // DEVICE_RUNNER_CAPTURE_FILE_H_

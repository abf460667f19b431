// Opening the files of the test-data capture under ./ITData/: paths are
// bounded, a symbolic link at a name is replaced (never followed), a FIFO or
// device there is refused, and every file starts empty.
#ifndef DEVICE_RUNNER_CAPTURE_FILE_H_
#define DEVICE_RUNNER_CAPTURE_FILE_H_

#include <cstdio>
#include <string>

namespace zndriver {

// Longest capture path accepted (the capture's path buffers hold 127
// characters and the terminator).
inline constexpr size_t kMaxCapturePath = 127;

// A capture file written as the run goes (the platform's opener of a
// program's own files, platform/files.h OpenLogFile): created with mode 0600
// or emptied, write-only and appending; -1 with errno (ENAMETOOLONG for a
// path over kMaxCapturePath).
int OpenCaptureFd(const std::string& path);
// The same as a stdio stream; null on failure.
FILE* OpenCaptureStream(const std::string& path);
// A capture file written at once (the model's bytes, one buffer): a new file
// (mode 0600) renamed over path, so a reader never meets half of it. 0, or
// -1 with errno.
int WriteCaptureFile(const std::string& path, const void* data, size_t size);

}  // namespace zndriver

#endif  // DEVICE_RUNNER_CAPTURE_FILE_H_

// Whole-file reads and writes of the die's files through the platform seam
// (paths are placed as MapPath places them).
#ifndef ZN_PLATFORM_FILES_H_
#define ZN_PLATFORM_FILES_H_

#include <cstddef>
#include <string>

namespace zn {
namespace platform {

// Reads at most limit bytes from the start of the file into *out (a caller
// that must refuse bigger files passes its maximum + 1 and checks the size).
// 0, or -1 with errno when the file cannot be opened or read.
int ReadFileUpTo(const std::string& path, size_t limit, std::string* out);

// Writes bytes to a temporary file beside path (mode 0644) and renames it
// into place, so a reader never meets a half-written file. 0, or -1 with
// errno; *written (when given) receives the bytes written before a failure.
int WriteFileReplacing(const std::string& path, const std::string& bytes, size_t* written = nullptr);

}  // namespace platform
}  // namespace zn

#endif  // ZN_PLATFORM_FILES_H_

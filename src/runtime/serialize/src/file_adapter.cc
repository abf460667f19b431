// Byte sources of the model file reader: a file and a caller's buffer.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "serialize/diagnosis.h"
#include "serialize/inline_container.h"

namespace zn {
namespace serialize {

ReadAdapterInterface::~ReadAdapterInterface() = default;

FileAdapter::RAIIFile::RAIIFile(const std::string& file_name) {
  // A model file is a regular file: a FIFO or device would hold the open or
  // the reads for ever, and a folder has no bytes.
  const int fd = zn::platform::OpenRegularFile(file_name);
  if (fd >= 0) {
    fp_ = fdopen(fd, "rb");
    if (fp_ == nullptr) ::close(fd);
  }
  if (fp_ == nullptr) {
    const int err = errno;
    ZNS_ERROR_LINE() << "open file failed because of errno " << err << " on fopen: "
                     << ", file path: " << file_name << " (" << zn::platform::RegularFileErrorText(err) << ")";
  }
}

FileAdapter::RAIIFile::~RAIIFile() {
  if (fp_ != nullptr) std::fclose(fp_);
}

FileAdapter::FileAdapter(const std::string& file_name) : file_(file_name) {
  if (file_.fp_ == nullptr) return;
  const int rc = fseeko(file_.fp_, 0, SEEK_END);
  if (rc != 0) {
    ZNS_ERROR_LINE() << "fseek returned " << rc;
    return;
  }
  const off_t size = ftello(file_.fp_);
  if (size < 0) {
    ZNS_ERROR_LINE() << "ftell returned " << size;
    return;
  }
  std::rewind(file_.fp_);
  size_ = static_cast<uint64_t>(size);
  ok_ = true;
}

FileAdapter::~FileAdapter() = default;

size_t FileAdapter::size() const { return size_; }

size_t FileAdapter::read(uint64_t pos, void* buf, size_t n, const char* what) const {
  if (!ok_ || pos >= size_ || buf == nullptr) return 0;
  const int rc = fseeko(file_.fp_, static_cast<off_t>(pos), SEEK_SET);
  if (rc != 0) {
    ZNS_ERROR_LINE() << "fseek returned " << rc << ", context: " << what;
    return 0;
  }
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos));
  return std::fread(buf, 1, n, file_.fp_);
}

BufferAdapter::BufferAdapter(const void* data, size_t size)
    : data_(static_cast<const char*>(data)), size_(data ? size : 0) {}

BufferAdapter::~BufferAdapter() = default;

size_t BufferAdapter::size() const { return size_; }

size_t BufferAdapter::read(uint64_t pos, void* buf, size_t n, const char* what) const {
  if (buf == nullptr || n == 0) {
    std::printf("fatal error: read buffer input params is empty: %s \n", what);
    return 0;
  }
  // Never past the end of the caller's buffer, whatever a header claimed.
  if (pos >= size_) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos));
  std::memcpy(buf, data_ + pos, n);
  return n;
}

}  // namespace serialize
}  // namespace zn

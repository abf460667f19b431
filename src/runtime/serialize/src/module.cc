// DynamicLibrary: loading a shared object embedded in a model file.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "serialize/diagnosis.h"
#include "serialize/module.h"

namespace zn {
namespace serialize {

namespace {
// The file lives in a directory of its own (mode 0700) made by mkdtemp, so
// no other user can swap or read it between writing and loading.
const char kDirTemplate[] = "/tmp/zndyn-XXXXXX";

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : path(std::move(other.path)), handle(other.handle), data(other.data), size(other.size) {
  other.path.clear();
  other.handle = nullptr;
  other.data = nullptr;
  other.size = 0;
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    RemoveFiles();
    path = std::move(other.path);
    handle = other.handle;
    data = other.data;
    size = other.size;
    other.path.clear();
    other.handle = nullptr;
    other.data = nullptr;
    other.size = 0;
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() { RemoveFiles(); }

void DynamicLibrary::RemoveFiles() {
  // The library itself stays loaded: symbols found through it stay valid.
  if (path.empty()) return;
  ::unlink(path.c_str());
  const std::string dir = DirOf(path);
  if (!dir.empty()) ::rmdir(dir.c_str());
  path.clear();
}

void DynamicLibrary::init() {
  if (handle != nullptr) return;
  if (data == nullptr || size == 0) {
    ZNS_ERROR_LINE() << "无法正确加载动态库: " << "no library bytes";
    return;
  }
  std::vector<char> dir_name(kDirTemplate, kDirTemplate + sizeof(kDirTemplate));
  if (::mkdtemp(dir_name.data()) == nullptr) {
    ZNS_ERROR_LINE() << "无法正确加载动态库: " << "mkdtemp failed: " << std::strerror(errno);
    return;
  }
  std::string file_name = std::string(dir_name.data()) + "/zndyn-XXXXXX";
  std::vector<char> file_buf(file_name.begin(), file_name.end());
  file_buf.push_back('\0');
  const int fd = ::mkstemp(file_buf.data());
  if (fd < 0) {
    ZNS_ERROR_LINE() << "无法正确加载动态库: " << "mkstemp failed: " << std::strerror(errno);
    ::rmdir(dir_name.data());
    return;
  }
  path = file_buf.data();
  const bool written = WriteAll(fd, data, size);
  const int write_errno = errno;
  const bool mode_set = ::fchmod(fd, 0700) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !mode_set || !closed) {
    ZNS_ERROR_LINE() << "无法正确加载动态库: " << "writing " << path << " failed: "
                     << std::strerror(written ? errno : write_errno);
    RemoveFiles();
    return;
  }
  handle = ::dlopen(path.c_str(), RTLD_LAZY);
  if (handle == nullptr) {
    const char* err = ::dlerror();
    ZNS_ERROR_LINE() << "无法正确加载动态库: " << (err ? err : "");
    RemoveFiles();
    return;
  }
  // Loaded: the file is no longer needed and goes at once.
  RemoveFiles();
}

void* DynamicLibrary::FindSym(const char* name) {
  if (handle == nullptr) {
    ZNS_ERROR_LINE() << "dl error: " << "library not loaded";
    return nullptr;
  }
  ::dlerror();
  void* sym = ::dlsym(handle, name);
  if (sym == nullptr) {
    const char* err = ::dlerror();
    ZNS_ERROR_LINE() << "dl error: " << (err ? err : "");
    return nullptr;
  }
  return sym;
}

}  // namespace serialize
}  // namespace zn

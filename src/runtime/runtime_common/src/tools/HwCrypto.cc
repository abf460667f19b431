// Model-file encryption helpers over libzncrypto's request interface.
#include "tools/HwCrypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "common/RuntimeHelpers.h"
#include "common/rtc_log.h"
#include "platform/files.h"
#include "zncrypto.h"

namespace {

constexpr size_t kChunk = 4 * 1024 * 1024;  // bytes per crypto request
constexpr size_t kIvLen = 16;
// The engine's mode used for model files, keyed from the die's key store
// (key source 1, key group 1).
constexpr uint32_t kModelCipher = 13;

int RunChunk(const unsigned char* in, size_t len, unsigned char* out, const unsigned char* key,
             const unsigned char* iv, uint32_t encrypt) {
  zncrypto_request req;
  std::memset(&req, 0, sizeof req);
  req.algorithm = kModelCipher;
  req.input = in;
  req.input_len = len;
  req.output = out;
  req.key = key;
  req.key_len = 16;
  req.iv = iv;
  req.iv_len = kIvLen;
  req.encrypt = encrypt;
  req.key_source = 1;
  req.key_group = 1;
  req.reserved1 = 0;
  return zncrypto_operate(&req);
}

// Runs the chunks of data in place (same IV for every chunk); false at the
// first failing chunk.
bool RunChunks(unsigned char* data, size_t len, const unsigned char* key, const unsigned char* iv,
               uint32_t encrypt) {
  for (size_t off = 0; off < len; off += kChunk) {
    const size_t n = len - off < kChunk ? len - off : kChunk;
    if (RunChunk(data + off, n, data + off, key, iv, encrypt) != 0) return false;
  }
  return true;
}

// The input file, opened once as a user's regular file (a FIFO or device is
// refused, never waited on) and measured on that descriptor, so the bytes
// read are those of the file measured. Closed with the object.
struct InputFile {
  explicit InputFile(const std::string& path) : fd(zn::platform::OpenRegularFile(path)) {
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
      size = static_cast<size_t>(st.st_size);
    } else if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
  ~InputFile() {
    if (fd >= 0) close(fd);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  bool ok() const { return fd >= 0; }
  // Reads the first n bytes; false when the file holds fewer.
  bool Read(unsigned char* buf, size_t n) const {
    size_t done = 0;
    while (done < n) {
      const ssize_t r = pread(fd, buf + done, n - done, static_cast<off_t>(done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    return done == n;
  }
  int fd;
  size_t size = 0;
};

// Writes size bytes as the file's whole content: a new file beside the name,
// renamed over it once complete, so a link at out_path is replaced, never
// followed, and a failure leaves the old file. private_file: mode 0600 (the
// plain text of a decrypted model), else 0644.
bool WriteWhole(const std::string& path, const unsigned char* buf, size_t size, bool private_file) {
  zn::platform::PrivateFileWriter file(path, private_file ? 0600 : 0644);
  return file.Write(buf, size) && file.Commit() == 0;
}

// The IV file's first 16 bytes; a file that is not one (platform/files.h,
// ReadIvFile: a regular file of 16 bytes to 4 KiB) is refused with its line,
// never padded out to an IV nobody chose.
bool ReadIvFile(const std::string& iv_path, unsigned char* iv) {
  static_assert(kIvLen == zn::platform::kIvBytes, "one IV size");
  size_t size = 0;
  switch (zn::platform::ReadIvFile(iv_path, iv, &size)) {
    case zn::platform::IvFileStatus::kOk:
      return true;
    case zn::platform::IvFileStatus::kUnreadable:
      RTC_FLOG(4, "iv file {}", zn::platform::UserFileError(iv_path, errno));
      return false;
    case zn::platform::IvFileStatus::kTooLarge:
      RTC_FLOG(4, "iv file {}: larger than {} bytes, not an iv file", iv_path, zn::platform::kMaxIvFileBytes);
      return false;
    case zn::platform::IvFileStatus::kTooShort:
      RTC_FLOG(4, "iv file {} holds {} bytes, the iv needs {}", iv_path, size, kIvLen);
      return false;
  }
  return false;
}

}  // namespace

int HwEncryptFile(const std::string& path, const unsigned char* iv, const std::string& out_path) {
  if (iv == nullptr) {
    RTC_FLOG(4, "aes_iv_data is nullptr");
    return -1;
  }
  const InputFile input(path);
  if (!input.ok()) {
    RTC_FLOG(4, "file path {} not exist", path);
    return -1;
  }
  const size_t size = input.size;
  const size_t len = size + CalculatePadding(size);
  std::vector<unsigned char> data;
  try {
    data.assign(len, 0);  // the padding bytes stay zero
  } catch (const std::exception&) {
    RTC_FLOG(4, "file {} encrypt error!", path);
    return -1;
  }
  if (!input.Read(data.data(), size)) {
    RTC_FLOG(4, "file path {} not exist", path);
    return -1;
  }
  unsigned char iv_copy[kIvLen];
  std::memcpy(iv_copy, iv, kIvLen);
  // The key comes from the die's key store; the record carries an empty one.
  const unsigned char no_key[32] = {};
  if (!RunChunks(data.data(), len, no_key, iv_copy, 1)) {
    RTC_FLOG(4, "file {} encrypt error!", path);
    return -1;
  }
  if (!WriteWhole(out_path, data.data(), len, false)) {
    RTC_FLOG(4, "output file {} save error!", out_path);
    return -1;
  }
  return 0;
}

int HwDecryptFile(const std::string& path, const unsigned char* iv, const std::string& out_path,
                  size_t out_len) {
  if (iv == nullptr) {
    RTC_FLOG(4, "aes_iv_data is nullptr");
    return -1;
  }
  const InputFile input(path);
  if (!input.ok()) {
    RTC_FLOG(4, "file path {} not exist", path);
    return -1;
  }
  const size_t size = input.size;
  if (size % 16 != 0) {
    RTC_FLOG(4, "The encryption file must be 16-byte aligned , but now file size {}", size);
    return -1;
  }
  if (out_len > size) {
    RTC_FLOG(4, "Plain length {} exceeds the encrypted file size {}", out_len, size);
    return -1;
  }
  std::vector<unsigned char> data;
  try {
    data.assign(size, 0);
  } catch (const std::exception&) {
    RTC_FLOG(4, "file {} decrypt error!", path);
    return -1;
  }
  if (!input.Read(data.data(), size)) {
    RTC_FLOG(4, "file path {} not exist", path);
    return -1;
  }
  unsigned char iv_copy[kIvLen];
  std::memcpy(iv_copy, iv, kIvLen);
  if (!RunChunks(data.data(), size, nullptr, iv_copy, 0)) {
    RTC_FLOG(4, "file {} decrypt error!", path);
    return -1;
  }
  if (!WriteWhole(out_path, data.data(), out_len, true)) {
    RTC_FLOG(4, "output file {} save error!", out_path);
    return -1;
  }
  return 0;
}

int HwDecryptFile(const void* in, size_t len, unsigned char* iv, unsigned char* out) {
  if (iv == nullptr) {
    RTC_FLOG(4, "aes_iv_data is nullptr");
    return -1;
  }
  if (len % 16 != 0) {
    RTC_FLOG(4, "The encryption zno must be 16-byte aligned , but now file size {}", len);
    return -1;
  }
  if (len == 0) return 0;
  if (in == nullptr || out == nullptr) {
    RTC_FLOG(4, "file buffer {} decrypt error!", in);
    return -1;
  }
  const auto* src = static_cast<const unsigned char*>(in);
  for (size_t off = 0; off < len; off += kChunk) {
    const size_t n = len - off < kChunk ? len - off : kChunk;
    if (RunChunk(src + off, n, out + off, nullptr, iv, 0) != 0) {
      RTC_FLOG(4, "file buffer {} decrypt error!", in);
      return -1;
    }
  }
  return 0;
}

int HwEncryptFile(const std::string& path, const std::string& iv_path, const std::string& out_path) {
  unsigned char iv[kIvLen] = {};
  if (!ReadIvFile(iv_path, iv)) {
    RTC_FLOG(4, "Aes iv file can not open !");
    return -1;
  }
  return HwEncryptFile(path, iv, out_path);
}

int HwDecryptFile(const std::string& path, const std::string& iv_path, const std::string& out_path,
                  size_t out_len) {
  unsigned char iv[kIvLen] = {};
  if (!ReadIvFile(iv_path, iv)) {
    RTC_FLOG(4, "Aes iv file can not open !");
    return -1;
  }
  return HwDecryptFile(path, iv, out_path, out_len);
}

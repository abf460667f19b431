// The file encryption and decryption programs: the whole input file through
// one crypto library request, the result written to the output file. One
// source for four programs: ZN_FILE_CRYPT picks the table row.
//
// Key and IV are settings of the file tools, shared by all four so that each
// decryption reverses its encryption: the file "/opt/zn/etc/zncrypto_file.key"
// (placed by the platform), two lines of 32 hex digits (key, then IV), owned
// by the user and granting nothing to group or others. They are never
// printed, logged or taken from the environment.
//
// The output is written to a private unnamed file, made only once the input
// is read, and put in place on success (zn::platform::PrivateFileWriter), so
// a failure (or a kill) leaves no output and an existing output untouched, a
// link at the output path is replaced rather than followed, and input and
// output may be one path. The input and output are the user's files, used as
// given.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "crypto_pad.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "zncrypto.h"

namespace {

struct FileCrypt {
  uint32_t mode;
  bool encrypt;
  bool alloc_lines;  // the AES programs name a failed allocation
  const char* fail_line;
};

const FileCrypt kTools[] = {
    {ZNCRYPTO_AES_CBC, true, true, "aes 128 cbc encrypt failed."},
    {ZNCRYPTO_AES_CBC, false, true, "aes 128 cbc decrypt failed."},
    {ZNCRYPTO_SM4_CBC, true, false, "sm4 128 cbc encrypt failed."},
    {ZNCRYPTO_SM4_CBC, false, false, "sm4 128 cbc decrypt failed."},
};

constexpr const char kSettingsPath[] = "/opt/zn/etc/zncrypto_file.key";
constexpr size_t kKeyBytes = 16;
// Zero bytes after the data (room for the library's padded last block).
constexpr size_t kSpare = 16;
// Read room beyond the reported size: a file that says 0 still gets a page.
constexpr size_t kReadSlack = kSpare + 4096;
// The file is held twice in memory (input and result) and written once
// more: a bound keeps a sparse or growing file from taking all of it.
constexpr size_t kMaxInputBytes = size_t{1} << 30;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One line of exactly 32 hex digits at text[*pos], ended by "\n", "\r\n" or
// the end of the text.
bool ParseHexLine(const std::string& text, size_t* pos, unsigned char* out) {
  size_t p = *pos;
  for (size_t i = 0; i < kKeyBytes; ++i, p += 2) {
    if (p + 1 >= text.size()) return false;
    const int hi = HexDigit(text[p]);
    const int lo = HexDigit(text[p + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  if (p < text.size() && text[p] == '\r') ++p;
  if (p < text.size() && text[p] != '\n') return false;
  if (p < text.size()) ++p;
  *pos = p;
  return true;
}

bool ReadSettings(unsigned char* key, unsigned char* iv) {
  // A file of the die, reached through the platform seam. Not blocking: a
  // FIFO planted there is refused below, not waited on.
  const int fd = zn::platform::Open(kSettingsPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  std::string text;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
            st.st_size <= 256;
  if (ok) {
    char buf[257];
    const ssize_t n = zn::platform::Read(fd, buf, sizeof buf);
    ok = n > 0;
    if (ok) text.assign(buf, static_cast<size_t>(n));
    OPENSSL_cleanse(buf, sizeof buf);
  }
  zn::platform::Close(fd);
  size_t pos = 0;
  ok = ok && ParseHexLine(text, &pos, key) && ParseHexLine(text, &pos, iv) && pos == text.size();
  OPENSSL_cleanse(text.data(), text.size());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const FileCrypt& tool = kTools[ZN_FILE_CRYPT];
  const bool help = argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0);
  // A word of option form is an option, never a file to read or write (a
  // file so named is given as ./-NAME): beside other words it is refused,
  // and so is a word after -h.
  for (int i = 1; argc >= 3 && i < argc; ++i) {
    if (argv[i][0] != '-') continue;
    const bool help_word = std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0;
    if (help_word && i + 1 < argc) {
      std::fprintf(stderr, "%s: unexpected argument \"%s\" after %s\n", argv[0], argv[i + 1], argv[i]);
    } else if (help_word) {
      std::fprintf(stderr, "%s: unexpected argument \"%s\" beside %s\n", argv[0], argv[1], argv[i]);
    } else {
      std::fprintf(stderr, "%s: unknown option \"%s\" (files are INPUT and OUTPUT; ./%s for a file so named)\n",
                   argv[0], argv[i], argv[i]);
    }
    return -1;
  }
  if (argc != 3) {
    if (!help) {
      std::printf("argc invalid.\n");
      std::fflush(stdout);
      if (argc == 2 && argv[1][0] == '-') {
        std::fprintf(stderr, "%s: unknown option \"%s\"\n", argv[0], argv[1]);
      } else if (argc > 3) {
        std::fprintf(stderr, "%s: unexpected argument \"%s\" (it takes INPUT and OUTPUT)\n", argv[0], argv[3]);
      } else {
        std::fprintf(stderr, "%s: INPUT and OUTPUT needed, %d given\n", argv[0], argc - 1);
      }
    }
    std::printf("Usage: %s INPUT OUTPUT\n"
                "%s the file INPUT into OUTPUT with %s-CBC (key and IV: /opt/zn/etc/zncrypto_file.key).\n",
                argv[0], tool.encrypt ? "Encrypts" : "Decrypts", tool.mode == ZNCRYPTO_SM4_CBC ? "SM4" : "AES-128");
    return help ? 0 : -1;
  }
  // The key file is the die's.
  if (zn::platform::CheckDie() != 0) return 1;
  unsigned char key[kKeyBytes];
  unsigned char iv[kKeyBytes];
  if (!ReadSettings(key, iv)) {
    OPENSSL_cleanse(key, sizeof key);
    std::printf("file crypto key settings missing or invalid.\n");
    return -1;
  }
  // A device or a pipe has no end to read to (/dev/zero) or none known (and
  // a FIFO would hold the program at its open); a folder has no data at all.
  const int in_fd = zn::platform::OpenRegularFile(argv[1]);
  std::FILE* in = in_fd >= 0 ? fdopen(in_fd, "rb") : nullptr;
  if (in == nullptr) {
    const int err = errno;
    if (in_fd < 0 && err == EISDIR) {
      std::printf("input file %s is a directory, not a regular file.\n",
                  zn::platform::PrintableFileName(argv[1]).c_str());
    } else if (in_fd < 0 && err == EINVAL) {
      std::printf("input file %s is not a regular file.\n", zn::platform::PrintableFileName(argv[1]).c_str());
    } else {
      // The reason follows the line, as for the output.
      std::printf("open input file err. (%s)\n", std::strerror(err));
    }
    if (in_fd >= 0) close(in_fd);
    OPENSSL_cleanse(key, sizeof key);
    return -1;
  }
  struct stat st;
  if (fstat(in_fd, &st) != 0) {
    std::printf("open input file err. (%s)\n", std::strerror(errno));
    std::fclose(in);
    OPENSSL_cleanse(key, sizeof key);
    return -1;
  }
  // Every return below leaves no output: the temporary file is removed
  // unless the result is committed.
  auto fail = [&](const char* line) {
    if (line != nullptr) std::printf("%s\n", line);
    OPENSSL_cleanse(key, sizeof key);
    return -1;
  };
  // The reason follows the line, as the model-file tools give it.
  auto fail_with = [&](const char* line, int err) {
    std::printf("%s (%s)\n", line, std::strerror(err));
    OPENSSL_cleanse(key, sizeof key);
    return -1;
  };
  // Read to the end: the size a file reports is only a hint (a /proc file
  // says 0 and has text). The input buffer keeps 16 zero bytes after the
  // data for the library's last block.
  if (static_cast<uint64_t>(st.st_size) > kMaxInputBytes) {
    std::printf("input file %s is larger than 1 GiB.\n", zn::platform::PrintableFileName(argv[1]).c_str());
    std::fclose(in);
    OPENSSL_cleanse(key, sizeof key);
    return -1;
  }
  size_t cap = static_cast<size_t>(st.st_size) + kReadSlack;
  auto* input = static_cast<unsigned char*>(std::malloc(cap));
  size_t len = 0;
  while (input != nullptr && len <= kMaxInputBytes) {
    if (cap - len <= kSpare) {
      auto* grown = cap <= SIZE_MAX / 2 ? static_cast<unsigned char*>(std::realloc(input, cap * 2)) : nullptr;
      if (grown == nullptr) break;
      input = grown;
      cap *= 2;
    }
    const size_t n = std::fread(input + len, 1, cap - len - kSpare, in);
    len += n;
    if (n == 0) break;
  }
  // The failed read's reason, before fclose can change errno.
  const int read_err = errno;
  const bool input_error = std::ferror(in) != 0;
  const bool at_end = std::feof(in) != 0;
  std::fclose(in);
  if (len > kMaxInputBytes) {
    std::free(input);
    std::printf("input file %s is larger than 1 GiB.\n", zn::platform::PrintableFileName(argv[1]).c_str());
    OPENSSL_cleanse(key, sizeof key);
    return -1;
  }
  // Stopped before the end without a read error: the buffer could not grow.
  if (input == nullptr || (!input_error && !at_end)) {
    std::free(input);
    return fail(tool.alloc_lines ? "alloc encin mem failed." : nullptr);
  }
  if (input_error) {
    std::free(input);
    return fail_with("read input file err.", read_err);
  }
  // Created only now that the input is read: nothing of the output exists
  // while the program waits on its input.
  zn::platform::PrivateFileWriter out(argv[2]);
  if (!out.ok()) {
    std::free(input);
    return fail_with("open output file err.", out.error());
  }
  std::memset(input + len, 0, kSpare);
  if (!tool.encrypt && len % 16 != 0) {
    std::free(input);
    return fail("decrypt file must be block aligned.");
  }
  auto* result = static_cast<unsigned char*>(std::calloc(len + kSpare, 1));
  if (result == nullptr) {
    std::free(input);
    return fail(tool.alloc_lines ? "alloc encout mem failed." : nullptr);
  }

  zncrypto_request r;
  std::memset(&r, 0, sizeof r);
  r.algorithm = tool.mode;
  r.input = input;
  r.input_len = len;  // not rounded up, also for encryption
  r.output = result;
  r.key = key;
  r.key_len = kKeyBytes;
  r.iv = iv;
  r.iv_len = kKeyBytes;
  r.encrypt = tool.encrypt ? 1 : 0;
  const int rc = zncrypto_operate(&r);
  OPENSSL_cleanse(key, sizeof key);
  std::free(input);
  if (rc != 0) {
    std::free(result);
    return fail(tool.fail_line);
  }
  const size_t out_len = tool.encrypt ? padedlen(len) : len;
  const bool written = out.Write(result, out_len);
  std::free(result);
  if (!written) return fail_with("write output file err.", out.error());
  if (out.Commit() != 0) return fail_with("open output file err.", errno);
  return 0;
}

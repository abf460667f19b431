// zno_encrypt_tool and zno_decrypt_tool: model files encrypted and decrypted
// by the runtime API, with the IV from an IV data file. One source for both
// programs: ZN_ZNO_ENCRYPT picks the direction.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "hx_rt/hx_rt.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace {

// Anything at the path counts (a folder too); only "not found" does not.
bool PathExists(const char* path) {
  std::error_code ec;
  return std::filesystem::status(path, ec).type() != std::filesystem::file_type::not_found;
}

// The IV data file's first 16 bytes, the user's own regular file read as
// given. A file that cannot be read (a folder, a FIFO, say), is shorter or
// far longer is refused with its line (platform/files.h, ReadIvFile).
bool ReadIv(const char* path, unsigned char* iv) {
  size_t size = 0;
  const std::string name = zn::platform::PrintableFileName(path);
  switch (zn::platform::ReadIvFile(path, iv, &size)) {
    case zn::platform::IvFileStatus::kOk:
      return true;
    case zn::platform::IvFileStatus::kUnreadable: {
      const int err = errno;
      std::cout << "iv file :" << name << " open failed! (" << zn::platform::RegularFileErrorText(err) << ")"
                << std::endl;
      return false;
    }
    case zn::platform::IvFileStatus::kTooLarge:
      std::cout << "iv file :" << name << " is larger than " << zn::platform::kMaxIvFileBytes
                << " bytes, not an iv file!" << std::endl;
      return false;
    case zn::platform::IvFileStatus::kTooShort:
      std::cout << "iv file :" << name << " holds " << size << " bytes, the iv needs " << zn::platform::kIvBytes
                << "!" << std::endl;
      return false;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const bool help = argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0);
  // -h takes nothing after it: a word there is refused, not dropped nor
  // read as a file.
  if (argc > 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fprintf(stderr, "%s: unexpected argument \"%s\" after %s\n", ZN_ZNO_ENCRYPT ? "zno_encrypt_tool" : "zno_decrypt_tool",
                 argv[2], argv[1]);
    return -1;
  }
  if (argc != 4) {
    const char* prog = ZN_ZNO_ENCRYPT ? "zno_encrypt_tool" : "zno_decrypt_tool";
    if (!help && argc == 2 && argv[1][0] == '-') {
      std::fprintf(stderr, "%s: unknown option \"%s\"\n", prog, argv[1]);
    } else if (!help && argc > 4) {
      std::fprintf(stderr, "%s: unexpected argument \"%s\" (it takes three)\n", prog, argv[4]);
    } else if (!help) {
      std::fprintf(stderr, "%s: %d of its three arguments given\n", prog, argc - 1);
    }
    std::printf(ZN_ZNO_ENCRYPT ? "usage: %s input_zno_file iv_data_file encrypt_output_zno_name\n"
                               : "usage: %s input_zno_file iv_data_file decrypt_output_zno_name\n",
                argv[0]);
    return help ? 0 : -1;
  }
  if (!PathExists(argv[2])) {
    std::cout << "iv file path not exist! " << std::endl;
    return -1;
  }
  if (!PathExists(argv[1])) {
    std::cout << "encrypt_input path not exist! " << std::endl;
    return -1;
  }
  // The decryption tool hands the path on; it is checked here too so that
  // both tools refuse a bad IV file with the same line.
  unsigned char iv[zn::platform::kIvBytes];
  if (!ReadIv(argv[2], iv)) return -1;
  // The key is the die's.
  if (zn::platform::CheckDie() != 0) return 1;
  if (ZN_ZNO_ENCRYPT) {
    if (hx_rt::ZnoEncrypt(argv[1], iv, argv[3]) != HX_SUCCESS) {
      std::cout << "Zno encrypt process failed!" << std::endl;
      return -1;
    }
  } else if (hx_rt::ZnoDecrypt(argv[1], argv[2], argv[3]) != HX_SUCCESS) {
    std::cout << "Zno decrypt process failed!" << std::endl;
    return -1;
  }
  return 0;
}

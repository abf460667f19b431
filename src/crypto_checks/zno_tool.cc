// zno_encrypt_tool and zno_decrypt_tool: model files encrypted and decrypted
// by the runtime API, with the IV from an IV data file. One source for both
// programs: ZN_ZNO_ENCRYPT picks the direction.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "hx_rt/hx_rt.h"

namespace {

// Anything at the path counts (a folder too); only "not found" does not.
bool PathExists(const char* path) {
  std::error_code ec;
  return std::filesystem::status(path, ec).type() != std::filesystem::file_type::not_found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::printf(ZN_ZNO_ENCRYPT ? "usage: %s input_zno_file iv_data_file encrypt_output_zno_name\n"
                               : "usage: %s input_zno_file iv_data_file decrypt_output_zno_name\n",
                argv[0]);
    return -1;
  }
  if (!PathExists(argv[2])) {
    std::cout << "iv file path not exist! " << std::endl;
    return -1;
  }
  if (!PathExists(argv[1])) {
    std::cout << "encrypt_input path not exist! " << std::endl;
    return -1;
  }
  if (ZN_ZNO_ENCRYPT) {
    std::ifstream iv_file(argv[2], std::ios::binary);
    if (!iv_file) {
      std::cout << "iv file :" << argv[2] << " open failed!" << std::endl;
      return -1;
    }
    // A shorter file leaves zero bytes after its own; bytes past 16 are not read.
    unsigned char iv[16];
    std::memset(iv, 0, sizeof iv);
    iv_file.read(reinterpret_cast<char*>(iv), sizeof iv);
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

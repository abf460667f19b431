// The one-shot round trips of the crypto library: a 41-byte text encrypted
// and decrypted once, with the test key in the request or the chip's efuse
// key. One source for seven programs; ZN_ONESHOT_CHECK picks the table row.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "compare_dump.h"
#include "platform/platform.h"
#include "roundtrip_common.h"

namespace {

struct OneShot {
  const char* program;
  uint32_t mode;
  uint64_t key_len;
  uint32_t key_source;  // 0 key in the request, 1 efuse key
  uint32_t key_group;
  const char* text;
  const char* encrypt_fail;
  const char* decrypt_fail;
};

const OneShot kChecks[] = {
    {"aes192_cbc_check", ZNCRYPTO_AES_CBC, 24, 0, 0, "This is a test for AES-192-CBC encryption",
     "aes 128 cbc encrypt failed.", "aes 128 cbc decrypt failed."},
    {"aes256_cbc_check", ZNCRYPTO_AES_CBC, 32, 0, 0, "This is a test for AES-256-CBC encryption",
     "aes 128 cbc encrypt failed.", "aes 128 cbc decrypt failed."},
    {"aes128_cbc_check", ZNCRYPTO_AES_CBC, 16, 0, 0, "This is a test for AES-128-CBC encryption",
     "aes 128 cbc encrypt failed.", "aes 128 cbc decrypt failed."},
    {"sm4_cbc_check", ZNCRYPTO_SM4_CBC, 16, 0, 0, "This is a test for SM4-128-CBC encryption",
     "sm4 128 cbc encrypt failed.", "sm4 128 cbc decrypt failed."},
    {"aes192_efuse_check", ZNCRYPTO_AES_CBC, 24, 1, 2, "This is a test for AES-192-CBC encryption",
     "aes 128 cbc efuse encrypt failed.", "aes 128 cbc efuse decrypt failed."},
    {"aes128_efuse_check", ZNCRYPTO_AES_CBC, 16, 1, 3, "This is a test for AES-128-CBC encryption",
     "aes 128 cbc efuse encrypt failed.", "aes 128 cbc efuse decrypt failed."},
    {"aes256_efuse_check", ZNCRYPTO_AES_CBC, 32, 1, 2, "This is a test for AES-256-CBC encryption",
     "aes 128 cbc efuse encrypt failed.", "aes 128 cbc efuse decrypt failed."},
};

}  // namespace

int main(int argc, char** argv) {
  const OneShot& c = kChecks[ZN_ONESHOT_CHECK];
  const std::string what = std::string("Encrypts and decrypts \"") + c.text + "\" once with the crypto library (" +
                           (c.key_source == 0 ? "the built-in test key" : "the chip's efuse key") +
                           ") and prints the three texts.";
  if (const int rc = roundtrip::NoArguments(argc, argv, what.c_str()); rc >= 0) return rc;
  // The efuse key is the die's.
  if (c.key_source != 0 && zn::platform::CheckDie() != 0) return 1;
  const size_t n = std::strlen(c.text);
  struct FreeDeleter {
    void operator()(unsigned char* p) const { std::free(p); }
  };
  using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;
  // 16 spare bytes for the library's padding of the last block; one more
  // after the decrypted text for its terminator.
  Buffer plain(static_cast<unsigned char*>(std::calloc(n + 16, 1)));
  Buffer cipher(static_cast<unsigned char*>(std::calloc(n + 16, 1)));
  Buffer decrypted(static_cast<unsigned char*>(std::calloc(n + 16 + 1, 1)));
  if (!plain || !cipher || !decrypted) return -1;
  std::memcpy(plain.get(), c.text, n);
  const unsigned char* key = c.key_source == 0 ? roundtrip::kTestKey : nullptr;
  zncrypto_request r =
      roundtrip::MakeRequest(c.mode, plain.get(), n, cipher.get(), key, c.key_len, 1, c.key_source, c.key_group);
  if (zncrypto_operate(&r) != 0) {
    std::printf("%s\n", c.encrypt_fail);
    return -1;
  }
  r = roundtrip::MakeRequest(c.mode, cipher.get(), n, decrypted.get(), key, c.key_len, 0, c.key_source,
                             c.key_group);
  if (zncrypto_operate(&r) != 0) {
    std::printf("%s\n", c.decrypt_fail);
    return -1;
  }
  std::printf("Original: %s\n", c.text);
  std::printf("Encrypted: ");
  DumpHexLine(cipher.get(), n);
  decrypted.get()[n] = '\0';
  std::printf("Decrypted: %s\n", reinterpret_cast<char*>(decrypted.get()));
  // The round trip must give the text back; a library that answers 0 with
  // wrong data fails the check.
  if (roundtrip::compare_data(decrypted.get(), plain.get(), n) != 0) {
    std::printf("decrypt compare fail%s\n", roundtrip::kFailMarks);
  }
  return AnyCompareFailed() ? -1 : 0;
}

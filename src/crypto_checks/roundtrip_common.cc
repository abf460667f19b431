/*
 * Fills request records for the crypto library and runs the long repeat check on them. LongCheck
 * builds one record through MakeRequest and reuses it for 201 operations: the reference
 * encryption, then an encryption and a decryption in each of 100 passes. Between operations only
 * input, output and direction change, so key, IV and length stay as first set.
 */
#include "roundtrip_common.h"

#include "compare_dump.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace roundtrip {

zncrypto_request MakeRequest(uint32_t mode, const void* input, uint64_t input_len, void* output,
                             const unsigned char* key, uint64_t key_len, uint32_t encrypt, uint32_t key_source,
                             uint32_t key_group) {
  zncrypto_request r;
  std::memset(&r, 0, sizeof r);
  r.algorithm = mode;
  // The record borrows input, output and key: they must stay alive until the operation on it has
  // returned.
  r.input = input;
  r.input_len = input_len;
  r.output = output;
  r.key = key;
  r.key_len = key_len;
  r.iv = kTestIv;
  r.iv_len = sizeof kTestIv;
  r.encrypt = encrypt;
  r.key_source = key_source;
  r.key_group = key_group;
  return r;
}

int compare_data(const unsigned char* a, const unsigned char* b, size_t n) { return CompareAndDump(a, b, n, 16); }

namespace {

constexpr size_t kLongBytes = 16u << 20;
// Room for one more 16-byte block behind the data; the comparisons stop at kLongBytes and leave it
// out.
constexpr size_t kSpare = 16;
constexpr int kPasses = 100;

// The buffers come from calloc, so they must go back through free, not the default delete.
struct FreeDeleter {
  void operator()(unsigned char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

}  // namespace

int LongCheck(const std::string& prefix, unsigned char fill, const char* fail_marks) {
  const char* p = prefix.c_str();
  struct Named {
    const char* name;
    size_t size;
  };
  // The order must match the indices that the pointers below take from buf.
  const Named names[] = {{"aes_input", kLongBytes},
                         {"aes_output", kLongBytes},
                         {"enc_in", kLongBytes + kSpare},
                         {"enc_out", kLongBytes + kSpare},
                         {"dec_out", kLongBytes + kSpare}};
  // Owning the buffers here frees those already allocated on every early return.
  Buffer buf[5];
  for (int i = 0; i < 5; ++i) {
    buf[i].reset(static_cast<unsigned char*>(std::calloc(names[i].size, 1)));
    if (!buf[i]) {
      std::printf("%s malloc %s failed.\n", p, names[i].name);
      return -1;
    }
  }
  unsigned char *input = buf[0].get(), *reference = buf[1].get(), *enc_in = buf[2].get(),
                *enc_out = buf[3].get(), *dec_out = buf[4].get();
  std::memset(input, fill, kLongBytes);
  std::memcpy(enc_in, input, kLongBytes);

  zncrypto_request r = MakeRequest(ZNCRYPTO_AES_CBC, enc_in, kLongBytes, enc_out, kTestKey, 16, 1, 0, 0);
  if (zncrypto_operate(&r) != 0) {
    std::printf("%s first aes 128 cbc encrypt failed.\n", p);
    return -1;
  }
  // Copied out because each pass overwrites enc_out; the same key, IV and input must give these
  // bytes again.
  std::memcpy(reference, enc_out, kLongBytes);
  for (int pass = 0; pass < kPasses; ++pass) {
    // The previous pass left the record set for decryption, so all three fields are put back.
    r.input = enc_in;
    r.output = enc_out;
    r.encrypt = 1;
    if (zncrypto_operate(&r) != 0) {
      std::printf("%s aes 128 cbc encrypt failed.\n", p);
      return -1;
    }
    if (compare_data(enc_out, reference, kLongBytes) == 0) {
      std::printf("%s encrypt compare pass.\n", p);
    } else {
      std::printf("%s encrypt compare fail%s\n", p, fail_marks);
    }
    // Decrypts this pass's own ciphertext, even if it has just differed from the reference.
    r.input = enc_out;
    r.output = dec_out;
    r.encrypt = 0;
    if (zncrypto_operate(&r) != 0) {
      std::printf("%s aes 128 cbc decrypt failed.\n", p);
      return -1;
    }
    if (compare_data(dec_out, enc_in, kLongBytes) == 0) {
      std::printf("%s decrypt compare pass.\n", p);
    } else {
      std::printf("%s decrypt compare fail%s\n", p, fail_marks);
    }
  }
  return 0;
}

}  // namespace roundtrip

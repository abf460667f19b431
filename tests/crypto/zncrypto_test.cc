// The crypto library stand-in: known answers, round trips, key store.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zncrypto.h"

namespace {

// Turns pairs of hex digits into bytes. The loop bound drops a last odd digit, and std::stoi
// throws on a pair that does not start with a hex digit.
std::vector<unsigned char> Hex(const std::string& h) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Fills a request that takes its key from the record. The record holds only pointers, so the
// buffers must outlive each zncrypto_operate call made with it.
zncrypto_request Request(uint32_t mode, const void* in, uint64_t len, void* out, const unsigned char* key,
                         uint64_t key_len, const unsigned char* iv, uint32_t encrypt) {
  zncrypto_request r;
  // Clearing the record first leaves key_source, key_group and reserved1 at 0; tests that want a
  // stored key set the first two afterwards.
  std::memset(&r, 0, sizeof r);
  r.algorithm = mode;
  r.input = in;
  r.input_len = len;
  r.output = out;
  r.key = key;
  r.key_len = key_len;
  r.iv = iv;
  r.iv_len = 16;
  r.encrypt = encrypt;
  return r;
}

// ZN_EMU_ROOT must be set before the tests run: getenv returns null otherwise, and a std::string
// cannot be built from that.
std::string KeyStoreFile() { return std::string(std::getenv("ZN_EMU_ROOT")) + "/opt/zn/crypto/keystore"; }

// The record crosses a library boundary, so callers built against this layout depend on every
// offset. The 32-bit algorithm field is followed by four bytes of padding, because the 64-bit
// input pointer needs an offset of 8.
TEST(ZncryptoTest, RecordLayout) {
  EXPECT_EQ(sizeof(zncrypto_request), 80u);
  EXPECT_EQ(offsetof(zncrypto_request, input), 8u);
  EXPECT_EQ(offsetof(zncrypto_request, input_len), 16u);
  EXPECT_EQ(offsetof(zncrypto_request, output), 24u);
  EXPECT_EQ(offsetof(zncrypto_request, key), 32u);
  EXPECT_EQ(offsetof(zncrypto_request, key_len), 40u);
  EXPECT_EQ(offsetof(zncrypto_request, iv), 48u);
  EXPECT_EQ(offsetof(zncrypto_request, iv_len), 56u);
  EXPECT_EQ(offsetof(zncrypto_request, encrypt), 64u);
  EXPECT_EQ(offsetof(zncrypto_request, key_source), 68u);
  EXPECT_EQ(offsetof(zncrypto_request, key_group), 72u);
  EXPECT_EQ(offsetof(zncrypto_request, reserved1), 76u);
}

// Published single-block vectors: AES-128-CBC (SP 800-38A F.2.1, first block)
// and SM4 (GB/T 32907 example 1, as CBC with a zero IV).
struct KnownAnswer {
  uint32_t mode;
  const char* key;
  const char* iv;
  const char* plain;
  const char* cipher;
};

// key.size() selects the AES variant: 32 hex digits give 16 bytes, 64 give 32 bytes. In CBC the
// first block is XORed with the IV, so a zero IV leaves it unchanged and a plain single-block SM4
// vector can be used. Decryption then starts from the library's own output.
TEST(ZncryptoTest, KnownAnswers) {
  const KnownAnswer cases[] = {
      {ZNCRYPTO_AES_CBC, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
       "6bc1bee22e409f96e93d7e117393172a", "7649abac8119b246cee98e9b12e9197d"},
      {ZNCRYPTO_AES_CBC, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "000102030405060708090a0b0c0d0e0f", "6bc1bee22e409f96e93d7e117393172a",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd6"},
      {ZNCRYPTO_SM4_CBC, "0123456789abcdeffedcba9876543210", "00000000000000000000000000000000",
       "0123456789abcdeffedcba9876543210", "681edf34d206965e86b3e94f536e4246"},
  };
  for (const auto& c : cases) {
    auto key = Hex(c.key), iv = Hex(c.iv), plain = Hex(c.plain), cipher = Hex(c.cipher);
    std::vector<unsigned char> out(16), back(16);
    auto r = Request(c.mode, plain.data(), 16, out.data(), key.data(), key.size(), iv.data(), 1);
    ASSERT_EQ(zncrypto_operate(&r), 0) << c.key;
    EXPECT_EQ(out, cipher) << c.key;
    r = Request(c.mode, out.data(), 16, back.data(), key.data(), key.size(), iv.data(), 0);
    ASSERT_EQ(zncrypto_operate(&r), 0);
    EXPECT_EQ(back, plain);
  }
}

// The lengths lie on both sides of a block edge: 41 rounds up to 48 and 4113 to 4128 in CBC, while
// OFB is a stream mode and writes exactly len bytes.
TEST(ZncryptoTest, RoundTripsEveryModeAndUnalignedLengths) {
  struct Case { uint32_t mode; size_t key_len; };
  const Case modes[] = {{ZNCRYPTO_AES_CBC, 16}, {ZNCRYPTO_AES_CBC, 24}, {ZNCRYPTO_AES_CBC, 32},
                        {ZNCRYPTO_SM4_CBC, 16}, {ZNCRYPTO_SM4_OFB, 16}};
  unsigned char key[32], iv[16];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(0xA0 + i);
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(0x10 + i);
  for (const auto& m : modes) {
    for (size_t len : {1u, 15u, 16u, 41u, 4096u, 4113u}) {
      // Rounding adds at most 15 bytes, so 16 spare ones always leave at least one behind the
      // output. The 0xEE fill shows whether that byte was touched.
      std::vector<unsigned char> plain(len + 16, 0), enc(len + 16, 0xEE), dec(len + 16, 0xEE);
      for (size_t i = 0; i < len; ++i) plain[i] = static_cast<unsigned char>(i * 7 + 3);
      // Bytes after the data must not be read by encryption: make them noisy.
      for (size_t i = len; i < len + 16; ++i) plain[i] = 0x5A;
      auto r = Request(m.mode, plain.data(), len, enc.data(), key, m.key_len, iv, 1);
      ASSERT_EQ(zncrypto_operate(&r), 0);
      // Decryption gets the original length, not the rounded one, and still has to restore the
      // whole last block.
      r = Request(m.mode, enc.data(), len, dec.data(), key, m.key_len, iv, 0);
      ASSERT_EQ(zncrypto_operate(&r), 0);
      EXPECT_EQ(0, std::memcmp(dec.data(), plain.data(), len)) << m.mode << "/" << len;
      const size_t written = (m.mode == ZNCRYPTO_SM4_OFB) ? len : (len + 15) / 16 * 16;
      EXPECT_EQ(enc[written], 0xEE) << "wrote past the rounded length";
      if (m.mode != ZNCRYPTO_SM4_OFB && len % 16 != 0) {
        // The zero padding decrypts back as zeros.
        for (size_t i = len; i < written; ++i) EXPECT_EQ(dec[i], 0) << i;
      }
    }
  }
}

TEST(ZncryptoTest, RejectsBadRequests) {
  unsigned char key[32] = {}, iv[16] = {}, buf[32] = {}, out[48];
  struct Case { const char* what; zncrypto_request r; };
  std::vector<Case> cases;
  // A valid request from which each case departs in one respect, so a refusal can be traced to
  // that respect. The SM4 and key group cases change two fields, because the bad value only has
  // meaning together with the other.
  auto base = Request(ZNCRYPTO_AES_CBC, buf, 32, out, key, 16, iv, 1);
  auto r = base; r.algorithm = 3; cases.push_back({"unknown mode", r});
  r = base; r.key_len = 20; cases.push_back({"AES key length", r});
  r = base; r.algorithm = ZNCRYPTO_SM4_CBC; r.key_len = 32; cases.push_back({"SM4 key length", r});
  r = base; r.iv = nullptr; cases.push_back({"no IV", r});
  r = base; r.iv_len = 8; cases.push_back({"IV length", r});
  r = base; r.key = nullptr; cases.push_back({"no key", r});
  r = base; r.output = nullptr; cases.push_back({"no output", r});
  r = base; r.encrypt = 2; cases.push_back({"direction", r});
  r = base; r.key_source = 1; r.key_group = 16; cases.push_back({"key group", r});
  for (auto& c : cases) EXPECT_EQ(zncrypto_operate(&c.r), ZNCRYPTO_EINVAL) << c.what;
  EXPECT_EQ(zncrypto_operate(nullptr), ZNCRYPTO_EINVAL);
  // Zero length is no error: the call succeeds with nothing to do.
  auto empty = base;
  empty.input_len = 0;
  EXPECT_EQ(zncrypto_operate(&empty), 0);
}

// The request carries no key pointer at all; key source 1 takes the key from the store, and the
// file has to exist after the first call. Mode 0600 keeps it readable by its owner only.
TEST(ZncryptoTest, KeyStoreIsWrittenOnceAndSharedByProcesses) {
  unsigned char iv[16] = {1, 2, 3}, plain[32] = {9, 8, 7}, a[32], b[32];
  auto r = Request(ZNCRYPTO_AES_CBC, plain, 32, a, nullptr, 32, iv, 1);
  r.key_source = 1;
  r.key_group = 2;
  ASSERT_EQ(zncrypto_operate(&r), 0);
  struct stat st;
  ASSERT_EQ(stat(KeyStoreFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 512);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another process uses the same store and gets the same ciphertext.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child compares with its own copy of a, taken at the fork, and reports through its exit
  // status. It leaves by _exit so that it does not run the parent's exit handlers or flush its
  // copied output buffers a second time.
  if (pid == 0) {
    unsigned char c[32];
    auto rc = r;
    rc.output = c;
    _exit(zncrypto_operate(&rc) == 0 && std::memcmp(c, a, 32) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Another group is another key; a key in the record is ignored for key source 1.
  unsigned char wrong[32] = {0xFF};
  auto r2 = r;
  r2.output = b;
  // The same ciphertext as before shows that this key was not used; after that, changing only the
  // group must change the result.
  r2.key = wrong;
  ASSERT_EQ(zncrypto_operate(&r2), 0);
  EXPECT_EQ(0, std::memcmp(a, b, 32));
  r2.key_group = 3;
  ASSERT_EQ(zncrypto_operate(&r2), 0);
  EXPECT_NE(0, std::memcmp(a, b, 32));
}

// The cut file stays on disk after the test, so whatever runs later under the same ZN_EMU_ROOT
// will find it.
TEST(ZncryptoTest, UnreadableKeyStoreFails) {
  // A store cut short is not silently replaced by a new key.
  std::string path = KeyStoreFile();
  std::filesystem::create_directories(path.substr(0, path.rfind('/')));
  // The temporary stream closes at the end of the statement, so the three bytes are in the file
  // before the request runs. Opening it this way also truncates a store left by another test.
  std::ofstream(path) << "abc";
  unsigned char iv[16] = {}, plain[16] = {}, out[16];
  auto r = Request(ZNCRYPTO_SM4_CBC, plain, 16, out, nullptr, 16, iv, 1);
  r.key_source = 1;
  r.key_group = 1;
  EXPECT_EQ(zncrypto_operate(&r), ZNCRYPTO_EKEYSTORE);
}

}  // namespace

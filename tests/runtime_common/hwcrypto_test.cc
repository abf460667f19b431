// Model-file encryption helpers through the crypto library stand-in.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/HwCrypto.h"
#include "zncrypto.h"

namespace {

constexpr size_t kMiB4 = 4 * 1024 * 1024;
const unsigned char kIv[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                               0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};

std::vector<unsigned char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::vector<unsigned char>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<unsigned char> Pattern(size_t n) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 131) ^ (i >> 9));
  return v;
}

bool Exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

TEST(HwCryptoTest, FileRoundTripForSizes) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{16}, kMiB4, kMiB4 + 17}) {
    const auto plain = Pattern(size);
    WriteAll("plain.bin", plain);
    ASSERT_EQ(HwEncryptFile("plain.bin", kIv, "enc.bin"), 0) << size;
    EXPECT_EQ(ReadAll("plain.bin"), plain) << "input file changed, size " << size;
    const auto enc = ReadAll("enc.bin");
    ASSERT_EQ(enc.size(), (size + 15) / 16 * 16) << size;
    if (size >= 16) {
      EXPECT_NE(0, std::memcmp(enc.data(), plain.data(), 16));
    }
    ASSERT_EQ(HwDecryptFile("enc.bin", kIv, "dec.bin", size), 0) << size;
    EXPECT_EQ(ReadAll("dec.bin"), plain) << size;
    struct stat st;
    ASSERT_EQ(stat("dec.bin", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::vector<unsigned char> out(enc.size() + 1, 0xEE);
    unsigned char iv[16];
    std::memcpy(iv, kIv, 16);
    ASSERT_EQ(HwDecryptFile(enc.data(), enc.size(), iv, out.data()), 0);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));
    EXPECT_EQ(out[enc.size()], 0xEE);
  }
}

// The file is processed as 4 MiB chunks, each a request of the engine's mode
// 13 with the key store's group 1 and the caller's IV.
TEST(HwCryptoTest, ChunksAreIndependentRequestsWithTheSameIv) {
  const auto plain = Pattern(kMiB4 + 32);
  WriteAll("plain.bin", plain);
  ASSERT_EQ(HwEncryptFile("plain.bin", kIv, "enc.bin"), 0);
  const auto enc = ReadAll("enc.bin");
  ASSERT_EQ(enc.size(), plain.size());
  std::vector<unsigned char> expect(plain.size());
  for (size_t off = 0; off < plain.size(); off += kMiB4) {
    zncrypto_request r;
    std::memset(&r, 0, sizeof r);
    r.algorithm = 13;
    r.input = plain.data() + off;
    r.input_len = std::min(kMiB4, plain.size() - off);
    r.output = expect.data() + off;
    r.key_len = 16;
    r.iv = kIv;
    r.iv_len = 16;
    r.encrypt = 1;
    r.key_source = 1;
    r.key_group = 1;
    ASSERT_EQ(zncrypto_operate(&r), 0);
  }
  EXPECT_EQ(enc, expect);
}

TEST(HwCryptoTest, IvFileVariants) {
  const auto plain = Pattern(100);
  WriteAll("plain.bin", plain);
  WriteAll("iv.bin", std::vector<unsigned char>(kIv, kIv + 16));
  ASSERT_EQ(HwEncryptFile("plain.bin", std::string("iv.bin"), "enc.bin"), 0);
  ASSERT_EQ(HwDecryptFile("enc.bin", std::string("iv.bin"), "dec.bin", 100), 0);
  EXPECT_EQ(ReadAll("dec.bin"), plain);
  // Same bytes as with the IV buffer.
  ASSERT_EQ(HwEncryptFile("plain.bin", kIv, "enc2.bin"), 0);
  EXPECT_EQ(ReadAll("enc.bin"), ReadAll("enc2.bin"));
  // Bytes after the 16th are not used.
  std::vector<unsigned char> long_iv(kIv, kIv + 16);
  long_iv.resize(4096, 0xee);
  WriteAll("long_iv.bin", long_iv);
  ASSERT_EQ(HwEncryptFile("plain.bin", std::string("long_iv.bin"), "enc5.bin"), 0);
  EXPECT_EQ(ReadAll("enc.bin"), ReadAll("enc5.bin"));
}

// An IV file that is not one is refused and nothing is written: a short file
// is not padded out to an IV nobody chose, a far longer one (a wrong path, a
// sparse file) is no IV file, and a FIFO or folder is not waited on or read.
TEST(HwCryptoTest, IvFilesThatAreNotOneAreRefused) {
  WriteAll("plain.bin", Pattern(100));
  WriteAll("empty_iv.bin", {});
  WriteAll("short_iv.bin", {1, 2, 3});
  WriteAll("iv15.bin", std::vector<unsigned char>(15, 7));
  WriteAll("iv4097.bin", std::vector<unsigned char>(4097, 7));
  ASSERT_EQ(mkfifo("fifo_iv", 0600), 0);
  ASSERT_EQ(mkdir("dir_iv", 0700), 0);
  for (const char* iv : {"empty_iv.bin", "short_iv.bin", "iv15.bin", "iv4097.bin", "fifo_iv", "dir_iv"}) {
    const std::string out = std::string("out_") + iv;
    EXPECT_EQ(HwEncryptFile("plain.bin", std::string(iv), out), -1) << iv;
    EXPECT_EQ(HwDecryptFile("plain.bin", std::string(iv), out, 16), -1) << iv;
    EXPECT_NE(access(out.c_str(), F_OK), 0) << iv;
  }
}

TEST(HwCryptoTest, FailuresReturnMinusOne) {
  const auto plain = Pattern(20);
  WriteAll("plain20.bin", plain);
  unsigned char buf[32];
  struct Case {
    const char* what;
    int rc;
  };
  const Case cases[] = {
      {"null IV", HwEncryptFile("plain20.bin", static_cast<const unsigned char*>(nullptr), "o1")},
      {"missing input", HwEncryptFile("missing.bin", kIv, "o2")},
      {"missing IV file", HwEncryptFile("plain20.bin", std::string("no_iv.bin"), "o3")},
      {"unaligned encrypted file", HwDecryptFile("plain20.bin", kIv, "o4", 20)},
      {"missing encrypted file", HwDecryptFile("missing.bin", kIv, "o5", 0)},
      {"decrypt null IV", HwDecryptFile("plain20.bin", static_cast<const unsigned char*>(nullptr), "o6", 0)},
      {"unwritable output", HwEncryptFile("plain20.bin", kIv, "no_dir/out.bin")},
      {"buffer unaligned", HwDecryptFile(buf, 20, const_cast<unsigned char*>(kIv), buf)},
      {"buffer null IV", HwDecryptFile(buf, 32, nullptr, buf)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rc, -1) << c.what;
  for (const char* out : {"o1", "o2", "o3", "o4", "o5", "o6"}) EXPECT_FALSE(Exists(out)) << out;
  EXPECT_EQ(ReadAll("plain20.bin"), plain);
  unsigned char iv[16];
  EXPECT_EQ(HwDecryptFile(buf, 0, iv, buf), 0);
}

TEST(HwCryptoTest, PlainLengthBeyondFileIsRejected) {
  WriteAll("plain.bin", Pattern(20));
  ASSERT_EQ(HwEncryptFile("plain.bin", kIv, "enc.bin"), 0);
  EXPECT_EQ(ReadAll("enc.bin").size(), 32u);
  EXPECT_EQ(HwDecryptFile("enc.bin", kIv, "dec.bin", 33), -1);
  EXPECT_FALSE(Exists("dec.bin"));
  ASSERT_EQ(HwDecryptFile("enc.bin", kIv, "dec.bin", 20), 0);
  EXPECT_EQ(ReadAll("dec.bin"), Pattern(20));
}

}  // namespace

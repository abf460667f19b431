// spacc_check: one mode, one data length per run. The data goes through the
// die's crypto engine (kernel crypto sockets, through the platform seam) and
// through OpenSSL; the results are compared byte for byte, both timings are
// printed and every mismatch is appended to "err_log.txt".
#include "spacc_check.h"

#include <linux/if_alg.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string>

#include "compare_dump.h"
#include "crypto_pad.h"
#include "platform/files.h"
#include "platform/kernel_crypto.h"
#include "platform/platform.h"

#ifndef SOL_ALG
#define SOL_ALG 279
#endif

namespace {

namespace zp = zn::platform;

enum class Kind { kNull, kCipher, kHash, kHmac };

struct ModeRow {
  const char* name;
  Kind kind;
  const char* alg_type;
  const char* alg_name;
  const char* reference;  // OpenSSL cipher or digest name
  size_t key_len;
  size_t iv_len;
  size_t result_len;      // digests; ciphers return the data length
};

// Numbered as the engine numbers its modes (the crypto library's request
// record uses the same numbers).
const ModeRow kModes[] = {
    {"null", Kind::kNull, "skcipher", "spacc-null", nullptr, 16, 16, 0},
    {"des_ecb", Kind::kCipher, "skcipher", "spacc-ecb-des", "DES-ECB", 8, 8, 0},
    {"des_cbc", Kind::kCipher, "skcipher", "spacc-cbc-des", "DES-CBC", 8, 8, 0},
    {"aes_ecb", Kind::kCipher, "skcipher", "spacc-ecb-aes", "AES-128-ECB", 16, 16, 0},
    {"aes_cbc", Kind::kCipher, "skcipher", "spacc-cbc-aes", "AES-128-CBC", 16, 16, 0},
    {"aes_cfb", Kind::kCipher, "skcipher", "spacc-cfb-aes", "AES-128-CFB", 16, 16, 0},
    {"aes_ctr", Kind::kCipher, "skcipher", "spacc-ctr-aes", "AES-128-CTR", 16, 16, 0},
    {"aes_ofb", Kind::kCipher, "skcipher", "spacc-ofb-aes", "AES-128-OFB", 16, 16, 0},
    {"aes_xts", Kind::kCipher, "skcipher", "spacc-xts-aes", "AES-128-XTS", 32, 16, 0},
    {"sm4_ecb", Kind::kCipher, "skcipher", "spacc-ecb-sm4", "SM4-ECB", 16, 16, 0},
    {"sm4_cbc", Kind::kCipher, "skcipher", "spacc-cbc-sm4", "SM4-CBC", 16, 16, 0},
    {"sm4_cfb", Kind::kCipher, "skcipher", "spacc-cfb-sm4", "SM4-CFB", 16, 16, 0},
    {"sm4_ctr", Kind::kCipher, "skcipher", "spacc-ctr-sm4", "SM4-CTR", 16, 16, 0},
    {"sm4_ofb", Kind::kCipher, "skcipher", "spacc-ofb-sm4", "SM4-OFB", 16, 16, 0},
    {"sha1", Kind::kHash, "hash", "sha1", "SHA1", 0, 0, 20},
    {"sha224", Kind::kHash, "hash", "sha224", "SHA224", 0, 0, 28},
    {"sha256", Kind::kHash, "hash", "sha256", "SHA256", 0, 0, 32},
    {"sha384", Kind::kHash, "hash", "sha384", "SHA384", 0, 0, 48},
    {"sha512", Kind::kHash, "hash", "sha512", "SHA512", 0, 0, 64},
    {"sm3", Kind::kHash, "hash", "sm3", "SM3", 0, 0, 32},
    {"md5", Kind::kHash, "hash", "md5", "MD5", 0, 0, 16},
    {"sha1_hmac", Kind::kHmac, "hash", "hmac(sha1)", "SHA1", 32, 0, 20},
    {"sha224_hmac", Kind::kHmac, "hash", "hmac(sha224)", "SHA224", 32, 0, 28},
    {"sha256_hmac", Kind::kHmac, "hash", "hmac(sha256)", "SHA256", 32, 0, 32},
    {"sha384_hmac", Kind::kHmac, "hash", "hmac(sha384)", "SHA384", 32, 0, 48},
    {"sha512_hmac", Kind::kHmac, "hash", "hmac(sha512)", "SHA512", 32, 0, 64},
    {"sm3_hmac", Kind::kHmac, "hash", "hmac(sm3)", "SM3", 32, 0, 32},
    {"md5_hmac", Kind::kHmac, "hash", "hmac(md5)", "MD5", 32, 0, 16},
};
constexpr int kModeCount = static_cast<int>(sizeof kModes / sizeof kModes[0]);
constexpr int kLastCipherMode = 13;
constexpr int kXtsMode = 8;

// The largest request the engine takes (a multiple of 16), and the largest
// hash input it handles.
constexpr size_t kPiece = 0xFFFF0;
constexpr int kHashLimit = 0xFFFFF;
// Spare bytes after the data of every cipher buffer: room for the padding.
constexpr size_t kSpare = 16;
// The key buffer's spare bytes: an efuse key length (key length + 1) still
// lies inside it.
constexpr size_t kKeySpare = 7;

const char kFailMarks[] = "!!!!!!!!!!!!!!!!!!!!!!";                // 22
const char kAllocMarks[] = "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!";      // 32

int get_id_by_name(const char* name) {
  for (int i = 0; i < kModeCount; ++i) {
    if (std::strcmp(kModes[i].name, name) == 0) return i;
  }
  return -1;
}

void printf_usage(const char* prog) {
  std::printf("%s [ciphermode] [len] [zero_copy | nozero_copy] [efusekey | noefusekey] \r\n", prog);
  std::printf("%s [hashmode] [len] [zero_copy | nozero_copy] \r\n", prog);
}

void printf_modes() {
  std::printf("spacc support modes:\n");
  for (const ModeRow& m : kModes) std::printf("%s \r\n", m.name);
}

// The engine check dumps up to 32 bytes of each side.
int compare_data(const unsigned char* a, const unsigned char* b, size_t n) { return CompareAndDump(a, b, n, 32); }

// ./err_log.txt is a name of the program's own: appended to only as the
// program's own regular file, never through a link, into a FIFO or into a
// file another user planted there (platform/files.h, OpenAppendFile).
void err_to_log(const char* text) {
  const int fd = zn::platform::OpenAppendFile("err_log.txt");
  std::FILE* f = fd < 0 ? nullptr : fdopen(fd, "a");
  if (f == nullptr) {
    const int err = errno;
    if (fd >= 0) close(fd);
    std::fprintf(stderr, "open err_log.txt error (%s)\n", zn::platform::UserFileError("err_log.txt", err).c_str());
    return;
  }
  std::fprintf(f, "%s\n", text);
  std::fclose(f);
}

// The result line of one comparison ("encrypt", "decrypt", "digest"); a
// failed comparison has already been recorded by compare_data, and the run
// then ends non-zero.
void Report(const char* what, bool equal) {
  if (equal) {
    std::printf("%s compare pass.\n", what);
    return;
  }
  std::printf("%s compare fail%s\n", what, kFailMarks);
  err_to_log((std::string(what) + " compare fail").c_str());
}

struct WallTime {
  long sec = 0;
  long usec = 0;
};

WallTime Now() {
  struct timespec ts {};
  zp::ClockGetTime(CLOCK_REALTIME, &ts);
  return {static_cast<long>(ts.tv_sec), static_cast<long>(ts.tv_nsec / 1000)};
}

// Seconds and microseconds are subtracted apart: the microseconds may be
// negative.
void PrintTime(const char* label, const WallTime& start, const WallTime& end) {
  std::printf("%s time: %d seconds, %d useconds.\n", label, static_cast<int>(end.sec - start.sec),
              static_cast<int>(end.usec - start.usec));
}

// Writes the padding bytes after the data, each holding the padding count.
void fillpadedlen(unsigned char* buf, size_t len) {
  const size_t pad = needpad(len);
  std::memset(buf + len, static_cast<int>(pad), pad);
}

// Buffers are zeroed, so nothing uninitialised is ever compared even when an
// engine call fails unnoticed.
unsigned char* Alloc(size_t n, const char* name) {
  auto* p = static_cast<unsigned char*>(std::calloc(n == 0 ? 1 : n, 1));
  if (p == nullptr) std::printf("alloc %s err%s\n", name, kAllocMarks);
  return p;
}

struct Buffers {
  unsigned char* p[5] = {};
  ~Buffers() {
    for (unsigned char* b : p) std::free(b);
  }
  // The named buffers in order; false after the first that fails.
  bool Make(size_t n, int count) {
    static const char* const kNames[] = {"src", "afalg_enc_dst", "afalg_dec_dst", "openssl_enc_dst",
                                         "openssl_dec_dst"};
    for (int i = 0; i < count; ++i) {
      if ((p[i] = Alloc(n, kNames[i])) == nullptr) return false;
    }
    return true;
  }
};

// The two sockets of one engine connection.
struct AlgConn {
  int tfm = -1;
  int op = -1;
  ~AlgConn() {
    if (op >= 0) zp::AlgClose(op);
    if (tfm >= 0) zp::AlgClose(tfm);
  }
};

// Opens the transform socket of the mode, sets the key (when given) and
// accepts the operation socket. Only the socket itself is checked: a failed
// bind, key or accept shows up as a failed comparison, as on the die. False
// when the engine cannot be reached at all.
bool Connect(const ModeRow& m, const unsigned char* key, size_t key_len, AlgConn* c) {
  c->tfm = zp::AlgSocket();
  if (c->tfm < 0) {
    std::printf("crypto engine not reachable: AF_ALG socket failed, errno %d (%s)\n", errno, std::strerror(errno));
    return false;
  }
  struct sockaddr_alg sa;
  std::memset(&sa, 0, sizeof sa);
  sa.salg_family = AF_ALG;
  std::strncpy(reinterpret_cast<char*>(sa.salg_type), m.alg_type, sizeof sa.salg_type - 1);
  std::strncpy(reinterpret_cast<char*>(sa.salg_name), m.alg_name, sizeof sa.salg_name - 1);
  zp::AlgBind(c->tfm, reinterpret_cast<const struct sockaddr*>(&sa), sizeof sa);
  if (key != nullptr) zp::AlgSetKey(c->tfm, key, static_cast<socklen_t>(key_len));
  c->op = zp::AlgAccept(c->tfm);
  return true;
}

// One cipher request: a 64-byte control area with the operation and the IV
// (its message is 36 bytes long whatever the IV length), and the data in the
// request or, with zero copy, spliced in right after it.
ssize_t SendCipher(int op, bool encrypt, const unsigned char* iv, size_t iv_len, unsigned char* data, size_t len,
                   bool zero_copy) {
  alignas(struct cmsghdr) unsigned char control[64];
  std::memset(control, 0, sizeof control);
  struct msghdr msg;
  std::memset(&msg, 0, sizeof msg);
  struct iovec iov = {data, len};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_ALG;
  c->cmsg_type = ALG_SET_OP;
  c->cmsg_len = CMSG_LEN(sizeof(uint32_t));
  const uint32_t op_value = encrypt ? ALG_OP_ENCRYPT : ALG_OP_DECRYPT;
  std::memcpy(CMSG_DATA(c), &op_value, sizeof op_value);
  c = CMSG_NXTHDR(&msg, c);
  c->cmsg_level = SOL_ALG;
  c->cmsg_type = ALG_SET_IV;
  c->cmsg_len = CMSG_LEN(sizeof(uint32_t) + 16);
  const uint32_t iv_field = static_cast<uint32_t>(iv_len);
  std::memcpy(CMSG_DATA(c), &iv_field, sizeof iv_field);
  std::memcpy(CMSG_DATA(c) + sizeof iv_field, iv, iv_len);
  if (!zero_copy) {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
  }
  ssize_t r = zp::AlgSendmsg(op, &msg, 0);
  if (zero_copy && r >= 0) r = zp::AlgSpliceIn(op, data, len);
  return r;
}

// Sends [0, len) of in as requests of at most one piece each (the last one
// padded to a block) and reads each result into the same offset of out.
// iv_after_first, when set, replaces the IV after every full piece (the
// chaining modes send a zero IV after the first piece).
void SendPieces(int op, bool encrypt, unsigned char* iv, size_t iv_len, bool zero_iv_after_piece, unsigned char* in,
                unsigned char* out, size_t len, bool zero_copy) {
  const size_t pieces = len / kPiece;
  for (size_t k = 0; k < pieces; ++k) {
    SendCipher(op, encrypt, iv, iv_len, in + k * kPiece, kPiece, zero_copy);
    zp::AlgRead(op, out + k * kPiece, kPiece);
    if (zero_iv_after_piece) std::memset(iv, 0, iv_len);
  }
  const size_t rest = len % kPiece;
  if (rest != 0) {
    SendCipher(op, encrypt, iv, iv_len, in + pieces * kPiece, padedlen(rest), zero_copy);
    zp::AlgRead(op, out + pieces * kPiece, padedlen(rest));
  }
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The OpenSSL reference over len bytes that the caller has already padded
// the way the engine's requests are padded (to 16 bytes, fillpadedlen), so
// OpenSSL adds no padding of its own: DES would pad to its 8-byte block with
// other bytes, and XTS would steal ciphertext for a partial block, and
// neither is what the engine was given. *total is the bytes out.
void ReferenceCipher(EVP_CIPHER_CTX* ctx, const char* name, bool encrypt, const unsigned char* key,
                     const unsigned char* iv, const unsigned char* in, size_t len, unsigned char* out, int* total) {
  *total = 0;
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  int n = 0;
  if (cipher != nullptr && EVP_CipherInit_ex2(ctx, cipher, key, iv, encrypt ? 1 : 0, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len)) == 1) {
    *total = n;
    if (EVP_CipherFinal_ex(ctx, out + n, &n) == 1) *total += n;
  }
  EVP_CIPHER_free(cipher);
}

// Key and IV of a cipher test: random, or for the efuse key zero bytes with
// the engine's key length made odd. The reference key is the key the engine
// then uses: the same bytes, or the die's efuse key. False (with the line)
// for XTS.
struct KeyIv {
  unsigned char* key = nullptr;
  unsigned char* iv = nullptr;
  size_t engine_key_len = 0;
  unsigned char ref_key[32] = {};
  ~KeyIv() {
    std::free(key);
    std::free(iv);
    OPENSSL_cleanse(ref_key, sizeof ref_key);
  }
};

bool MakeKeyIv(const ModeRow& m, bool efuse_key, KeyIv* k) {
  if ((k->key = Alloc(m.key_len + kKeySpare, "key")) == nullptr) return false;
  if ((k->iv = Alloc(m.iv_len, "iv")) == nullptr) return false;
  RAND_bytes(k->key, static_cast<int>(m.key_len));
  RAND_bytes(k->iv, static_cast<int>(m.iv_len));
  k->engine_key_len = m.key_len;
  if (efuse_key) {
    if (&m == &kModes[kXtsMode]) {
      std::printf("efuse key can not support xts.\n");
      return false;
    }
    std::memset(k->key, 0, m.key_len + kKeySpare);
    k->engine_key_len = m.key_len | 1;
    // The engine encrypts with the die's efuse key, not with the zero bytes
    // sent: the reference needs that key. A real chip keeps it from software;
    // there the reference can only assume an unburned chip's zero key.
    if (zp::AlgEfuseKey(m.key_len, k->ref_key) != 0) {
      std::printf("efuse key not readable on this platform (%s): the reference uses a zero key.\n",
                  std::strerror(errno));
      std::memset(k->ref_key, 0, sizeof k->ref_key);
    }
    return true;
  }
  std::memcpy(k->ref_key, k->key, m.key_len);
  return true;
}

// What every cipher test sets up, in the order the tests do it: key and IV
// (with the efuse-key handling), for the inner-IV test a working IV and an IV
// whose first byte is 0xFF, the engine connection, the OpenSSL context, the
// "test data len" line and the five buffers, the source filled at random.
struct CipherTest {
  KeyIv k;
  std::unique_ptr<unsigned char, decltype(&std::free)> tmp_iv{nullptr, &std::free};
  AlgConn conn;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx;
  Buffers b;
  unsigned char *src = nullptr, *enc = nullptr, *dec = nullptr, *ref_enc = nullptr, *ref_dec = nullptr;
  int ref_total = 0;

  // True when the test can run; false when it ended with its line (nothing
  // was compared, and the run ends non-zero).
  bool Setup(const ModeRow& m, size_t len, bool efuse_key, bool inner_iv) {
    if (!MakeKeyIv(m, efuse_key, &k)) return false;
    if (inner_iv) {
      tmp_iv.reset(Alloc(m.iv_len, "tmp_iv"));
      if (!tmp_iv) return false;
      k.iv[0] = 0xFF;
    }
    if (!Connect(m, k.key, k.engine_key_len, &conn)) return false;
    ctx.reset(EVP_CIPHER_CTX_new());
    if (!ctx) {
      std::printf("alloc ctx err%s\n", kAllocMarks);
      return false;
    }
    std::printf("test data len %d :\n", static_cast<int>(len));
    if (!b.Make(len + kSpare, 5)) return false;
    src = b.p[0];
    enc = b.p[1];
    dec = b.p[2];
    ref_enc = b.p[3];
    ref_dec = b.p[4];
    RAND_bytes(src, static_cast<int>(len));
    return true;
  }

  // The source is padded by now: the reference encrypts what the engine got.
  void ReferenceEncrypt(const ModeRow& m, size_t len) {
    ReferenceCipher(ctx.get(), m.reference, true, k.ref_key, k.iv, src, padedlen(len), ref_enc, &ref_total);
  }

  // OpenSSL decrypts its own ciphertext; the engine's decryption is compared
  // with it.
  void CompareDecryption(const ModeRow& m, size_t len) {
    int ref_dec_total = 0;
    ReferenceCipher(ctx.get(), m.reference, false, k.ref_key, k.iv, ref_enc, static_cast<size_t>(ref_total), ref_dec,
                    &ref_dec_total);
    Report("decrypt", compare_data(dec, ref_dec, len) == 0);
  }
};

// One request per direction.
int spacc_skcipher_oneshot_test(const ModeRow& m, size_t len, bool zero_copy, bool efuse_key) {
  CipherTest t;
  if (!t.Setup(m, len, efuse_key, false)) return -1;
  WallTime t0 = Now();
  fillpadedlen(t.src, len);
  const size_t plen = padedlen(len);
  if (SendCipher(t.conn.op, true, t.k.iv, m.iv_len, t.src, plen, zero_copy) < 0) {
    std::printf("encrypt sendmsg errno: %d\n", errno);
  }
  if (zp::AlgRead(t.conn.op, t.enc, plen) < 0) std::printf("encrypt read errno: %d\n", errno);
  WallTime t1 = Now();
  PrintTime("afalg enc", t0, t1);
  t0 = Now();
  t.ReferenceEncrypt(m, len);
  t1 = Now();
  PrintTime("openssl enc", t0, t1);
  Report("encrypt", compare_data(t.enc, t.ref_enc, len) == 0);

  if (SendCipher(t.conn.op, false, t.k.iv, m.iv_len, t.enc, plen, zero_copy) < 0) {
    std::printf("decrypt sendmsg errno: %d\n", errno);
  }
  if (zp::AlgRead(t.conn.op, t.dec, plen) < 0) std::printf("encrypt read errno: %d\n", errno);
  t.CompareDecryption(m, len);
  return 0;
}

// ECB modes above one piece: the same request per piece. Not timed.
int spacc_skcipher_split_test(const ModeRow& m, size_t len, bool zero_copy, bool efuse_key) {
  CipherTest t;
  if (!t.Setup(m, len, efuse_key, false)) return -1;
  fillpadedlen(t.src, len);
  SendPieces(t.conn.op, true, t.k.iv, m.iv_len, false, t.src, t.enc, len, zero_copy);
  t.ReferenceEncrypt(m, len);
  Report("encrypt", compare_data(t.enc, t.ref_enc, len) == 0);
  SendPieces(t.conn.op, false, t.k.iv, m.iv_len, false, t.enc, t.dec, len, zero_copy);
  t.CompareDecryption(m, len);
  return 0;
}

// Chaining modes above one piece: the first piece carries the IV, every later
// one a zero IV, and the engine's driver carries the chaining state.
int spacc_skcipher_inner_iv_test(const ModeRow& m, size_t len, bool zero_copy, bool efuse_key) {
  CipherTest t;
  if (!t.Setup(m, len, efuse_key, true)) return -1;
  unsigned char* tmp_iv = t.tmp_iv.get();
  WallTime t0 = Now();
  fillpadedlen(t.src, len);
  std::memcpy(tmp_iv, t.k.iv, m.iv_len);
  SendPieces(t.conn.op, true, tmp_iv, m.iv_len, true, t.src, t.enc, len, zero_copy);
  WallTime t1 = Now();
  PrintTime("afalg enc", t0, t1);
  t0 = Now();
  t.ReferenceEncrypt(m, len);
  t1 = Now();
  PrintTime("openssl enc", t0, t1);
  Report("encrypt", compare_data(t.enc, t.ref_enc, len) == 0);

  std::memcpy(tmp_iv, t.k.iv, m.iv_len);
  SendPieces(t.conn.op, false, tmp_iv, m.iv_len, true, t.enc, t.dec, len, zero_copy);
  t.CompareDecryption(m, len);
  return 0;
}

// The null cipher: the engine's output must equal its input, both ways.
int spacc_do_null_test(size_t len) {
  const ModeRow& m = kModes[0];
  unsigned char key[16] = {};
  unsigned char iv[16] = {};
  AlgConn conn;
  if (!Connect(m, key, sizeof key, &conn)) return -1;
  std::printf("test data len %d :\n", static_cast<int>(len));
  Buffers b;
  if (!b.Make(len + kSpare, 3)) return -1;
  unsigned char *src = b.p[0], *enc = b.p[1], *dec = b.p[2];
  RAND_bytes(src, static_cast<int>(len));
  const WallTime t0 = Now();
  fillpadedlen(src, len);
  SendPieces(conn.op, true, iv, sizeof iv, false, src, enc, len, false);
  const WallTime t1 = Now();
  PrintTime("afalg enc", t0, t1);
  Report("encrypt", compare_data(enc, src, len) == 0);
  SendPieces(conn.op, false, iv, sizeof iv, false, enc, dec, len, false);
  Report("decrypt", compare_data(dec, enc, len) == 0);
  return 0;
}

// The OpenSSL digest (or HMAC with key) of data.
void ReferenceDigest(const ModeRow& m, const unsigned char* key, const unsigned char* data, size_t len,
                     unsigned char* out) {
  if (m.kind == Kind::kHash) {
    EVP_MD* md = EVP_MD_fetch(nullptr, m.reference, nullptr);
    unsigned int n = 0;
    if (md != nullptr) EVP_Digest(data, len, out, &n, md, nullptr);
    EVP_MD_free(md);
    return;
  }
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(m.reference), 0),
                         OSSL_PARAM_construct_end()};
  size_t n = 0;
  if (ctx != nullptr && EVP_MAC_init(ctx, key, m.key_len, params) == 1) {
    EVP_MAC_update(ctx, data, len);
    EVP_MAC_final(ctx, out, &n, EVP_MAX_MD_SIZE);
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}

// spacc_hash_test and spacc_hmac_test: one write of the data, one read of
// the digest.
int spacc_digest_test(const ModeRow& m, size_t len, bool zero_copy) {
  const bool hmac = m.kind == Kind::kHmac;
  unsigned char key[32] = {};
  if (hmac) RAND_bytes(key, sizeof key);
  AlgConn conn;
  if (!Connect(m, hmac ? key : nullptr, m.key_len, &conn)) return -1;
  std::printf("data test len: %d\n", static_cast<int>(len));
  Buffers b;
  if (!b.Make(len, 1)) return -1;
  unsigned char* data = b.p[0];
  RAND_bytes(data, static_cast<int>(len));
  unsigned char engine[EVP_MAX_MD_SIZE] = {};
  unsigned char reference[EVP_MAX_MD_SIZE] = {};

  WallTime t0 = Now();
  if (zero_copy) {
    zp::AlgSpliceIn(conn.op, data, len);
  } else {
    zp::AlgWrite(conn.op, data, len);
  }
  zp::AlgRead(conn.op, engine, m.result_len);
  WallTime t1 = Now();
  PrintTime(hmac ? "afalg hmac" : "afalg hash", t0, t1);

  t0 = Now();
  ReferenceDigest(m, key, data, len, reference);
  if (hmac) {
    // The HMAC timing includes the comparison.
    Report("digest", compare_data(engine, reference, m.result_len) == 0);
    t1 = Now();
    PrintTime("openssl hmac", t0, t1);
  } else {
    t1 = Now();
    PrintTime("openssl hash", t0, t1);
    Report("digest", compare_data(engine, reference, m.result_len) == 0);
  }
  return 0;
}

// A refusal ends non-zero like a failure: a script must tell "nothing ran"
// from a pass.
int spacc_do_test(int mode, int len, bool zero_copy, bool efuse_key) {
  if (len < 1) {
    std::printf("data len must be bigger than zero.\n");
    return -1;
  }
  const ModeRow& m = kModes[mode];
  const size_t n = static_cast<size_t>(len);
  enum { kNone, kNull, kOneshot, kSplit, kInnerIv, kDigest } test = kNone;
  if (m.kind == Kind::kHash || m.kind == Kind::kHmac) {
    if (len > kHashLimit) {
      std::printf("spacc hash have bug now, can not handle more than 1M - 1.\n");
      return -1;
    }
    test = kDigest;
  } else if (mode == 0) {
    test = kNull;
  } else if (n <= kPiece) {
    test = kOneshot;
  } else if (mode == 1 || mode == 3 || mode == 9) {
    test = kSplit;
  } else if (mode == kXtsMode) {
    std::printf("aes_xts have bug on hw, can not chain handle.\n");
    return -1;
  } else {
    test = kInnerIv;
  }
  // Zero copy does not apply to the null test.
  if (zero_copy && test != kNull && !zp::AlgZeroCopyAvailable()) {
    std::printf("zero copy is not available on this platform (no AF_ALG)\n");
    return -1;
  }
  switch (test) {
    case kNull: return spacc_do_null_test(n);
    case kOneshot: return spacc_skcipher_oneshot_test(m, n, zero_copy, efuse_key);
    case kSplit: return spacc_skcipher_split_test(m, n, zero_copy, efuse_key);
    case kInnerIv: return spacc_skcipher_inner_iv_test(m, n, zero_copy, efuse_key);
    case kDigest: return spacc_digest_test(m, n, zero_copy);
    case kNone: break;
  }
  return -1;
}

// A length in hexadecimal after "0x"/"0X", else decimal (with an optional
// sign), as a 32-bit number; a word with no number at its start counts as 0
// (and is refused as too short). False when a number is followed by anything
// or does not fit: "12abc" would otherwise run with length 12.
bool ParseLength(const char* text, int* len) {
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* digits = hex ? text + 2 : text + (text[0] == '-' || text[0] == '+');
  *len = 0;
  if (!(hex ? std::isxdigit(static_cast<unsigned char>(*digits)) : std::isdigit(static_cast<unsigned char>(*digits)))) {
    return true;
  }
  errno = 0;
  char* end = nullptr;
  const long long v = hex ? static_cast<long long>(std::strtoull(digits, &end, 16)) : std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  if (hex ? v < 0 || v > UINT32_MAX : v < INT32_MIN || v > INT32_MAX) return false;
  // As "%x" into an unsigned and then an int: 0xFFFFFFFF is -1.
  *len = static_cast<int>(static_cast<uint32_t>(v));
  return true;
}

}  // namespace

int SpaccCheckMain(int argc, char** argv) {
  ClearCompareFailures();
  const char* prog = argc > 0 ? argv[0] : "spacc_check";
  // Help takes nothing after it: a word there is refused, not dropped.
  if (argc > 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fprintf(stderr, "spacc_check: unexpected argument \"%s\" after %s\n", argv[2], argv[1]);
    return -1;
  }
  if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    printf_usage(prog);
    printf_modes();
    return 0;
  }
  // Every refusal names what it refuses in one line before the usage.
  auto refuse = [prog](const std::string& why, bool modes) {
    std::fprintf(stderr, "spacc_check: %s\n", why.c_str());
    printf_usage(prog);
    if (modes) printf_modes();
    return -1;
  };
  if (argc < 2) return refuse("no mode given", true);
  const int mode = get_id_by_name(argv[1]);
  if (mode < 0) return refuse(std::string("unknown mode \"") + argv[1] + "\"", true);
  if (argc < 3) return refuse("no length given", false);
  if (argc < 4) return refuse("zero_copy or nozero_copy missing", false);
  int len = 0;
  if (!ParseLength(argv[2], &len)) return refuse(std::string("length \"") + argv[2] + "\" is not a number", false);
  bool zero_copy = false;
  if (std::strcmp(argv[3], "zero_copy") == 0) {
    zero_copy = true;
  } else if (std::strcmp(argv[3], "nozero_copy") != 0) {
    return refuse(std::string("\"") + argv[3] + "\" is neither zero_copy nor nozero_copy", false);
  }
  bool efuse_key = false;
  int taken = 4;
  if (mode <= kLastCipherMode) {
    if (argc < 5) return refuse("efusekey or noefusekey missing", false);
    if (std::strcmp(argv[4], "efusekey") != 0 && std::strcmp(argv[4], "noefusekey") != 0) {
      return refuse(std::string("\"") + argv[4] + "\" is neither efusekey nor noefusekey", false);
    }
    efuse_key = std::strcmp(argv[4], "efusekey") == 0;
    taken = 5;
  }
  if (argc > taken) return refuse(std::string("unexpected argument \"") + argv[taken] + "\"", false);
  // The engine is the die's, with or without its efuse key.
  if (zn::platform::CheckDie() != 0) return 1;
  // DES lives in OpenSSL's legacy provider; loading it explicitly needs the
  // default one loaded explicitly too.
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
  const int rc = spacc_do_test(mode, len, zero_copy, efuse_key);
  if (standard != nullptr) OSSL_PROVIDER_unload(standard);
  if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
  std::fflush(stdout);
  if (rc != 0) return rc;
  return AnyCompareFailed() ? -1 : 0;
}

// Stand-in for the die's hardware crypto library: the cipher modes of the
// crypto engine computed with OpenSSL, keys taken from the request or from the
// emulated die's key store.
#include "zncrypto.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "keystore_path.h"

namespace {

constexpr uint64_t kBlock = 16;
// The key store holds one 32-byte slot per key group; a key of key_len bytes
// is the start of its group's slot.
constexpr uint32_t kKeyGroups = 16;
constexpr size_t kKeySlot = 32;
constexpr size_t kKeyStoreSize = kKeyGroups * kKeySlot;
// EVP takes int lengths: feed it in pieces well below INT_MAX.
constexpr uint64_t kPiece = 1ULL << 30;

bool ReadExact(int fd, unsigned char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = read(fd, buf + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

bool WriteExact(int fd, const unsigned char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, buf + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

bool MakeParentDirs(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string dir = path.substr(0, pos);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Writes the key store once: random bytes into a private temporary file that
// is then linked to its final name, so that concurrent first users agree on
// one store and nobody ever reads a half-written one.
bool CreateKeyStore(const std::string& path) {
  if (!MakeParentDirs(path)) return false;
  unsigned char keys[kKeyStoreSize];
  if (RAND_bytes(keys, sizeof keys) != 1) return false;
  std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." +
                    std::to_string(reinterpret_cast<uintptr_t>(&keys));
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = WriteExact(fd, keys, sizeof keys) && fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  OPENSSL_cleanse(keys, sizeof keys);
  if (ok && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  unlink(tmp.c_str());
  return ok;
}

bool LoadKeyStoreKey(uint32_t group, size_t key_len, unsigned char* key) {
  if (group >= kKeyGroups || key_len > kKeySlot) return false;
  const std::string path = zncrypto_internal::KeyStorePath();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (!CreateKeyStore(path)) return false;
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) return false;
  unsigned char keys[kKeyStoreSize];
  bool ok = ReadExact(fd, keys, sizeof keys);
  close(fd);
  if (ok) std::memcpy(key, keys + group * kKeySlot, key_len);
  OPENSSL_cleanse(keys, sizeof keys);
  return ok;
}

const EVP_CIPHER* SelectCipher(uint32_t mode, uint64_t key_len) {
  switch (mode) {
    case ZNCRYPTO_AES_CBC:
      if (key_len == 16) return EVP_aes_128_cbc();
      if (key_len == 24) return EVP_aes_192_cbc();
      if (key_len == 32) return EVP_aes_256_cbc();
      return nullptr;
    case ZNCRYPTO_SM4_CBC:
      return key_len == 16 ? EVP_sm4_cbc() : nullptr;
    case ZNCRYPTO_SM4_OFB:
      return key_len == 16 ? EVP_sm4_ofb() : nullptr;
    default:
      return nullptr;
  }
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

bool Update(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, uint64_t len) {
  for (uint64_t off = 0; off < len;) {
    uint64_t n = len - off < kPiece ? len - off : kPiece;
    int outl = 0;
    if (EVP_CipherUpdate(ctx, out + off, &outl, in + off, static_cast<int>(n)) != 1) return false;
    if (static_cast<uint64_t>(outl) != n) return false;
    off += n;
  }
  return true;
}

}  // namespace

extern "C" int zncrypto_operate(zncrypto_request* r) {
  if (r == nullptr) return ZNCRYPTO_EINVAL;
  if (r->input_len == 0) return ZNCRYPTO_OK;
  if (r->input == nullptr || r->output == nullptr || r->iv == nullptr || r->iv_len != kBlock ||
      r->encrypt > 1)
    return ZNCRYPTO_EINVAL;
  const EVP_CIPHER* cipher = SelectCipher(r->algorithm, r->key_len);
  if (cipher == nullptr) return ZNCRYPTO_EINVAL;

  unsigned char key[kKeySlot] = {};
  if (r->key_source == 0) {
    if (r->key == nullptr) return ZNCRYPTO_EINVAL;
    std::memcpy(key, r->key, r->key_len);
  } else if (r->key_group >= kKeyGroups) {
    return ZNCRYPTO_EINVAL;
  } else if (!LoadKeyStoreKey(r->key_group, r->key_len, key)) {
    return ZNCRYPTO_EKEYSTORE;
  }

  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  bool ok = ctx && EVP_CipherInit_ex2(ctx.get(), cipher, key, r->iv, static_cast<int>(r->encrypt),
                                      nullptr) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return ZNCRYPTO_ECIPHER;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);

  const auto* in = static_cast<const unsigned char*>(r->input);
  auto* out = static_cast<unsigned char*>(r->output);
  const bool stream = r->algorithm == ZNCRYPTO_SM4_OFB;
  const uint64_t whole = stream ? r->input_len : r->input_len / kBlock * kBlock;
  if (!Update(ctx.get(), out, in, whole)) return ZNCRYPTO_ECIPHER;
  if (whole < r->input_len) {
    // CBC tail: encryption pads the partial block with zeros without reading
    // past the input; decryption takes the whole last ciphertext block.
    unsigned char last[kBlock] = {};
    const uint64_t tail = r->encrypt ? r->input_len - whole : kBlock;
    std::memcpy(last, in + whole, tail);
    if (!Update(ctx.get(), out + whole, last, kBlock)) return ZNCRYPTO_ECIPHER;
  }
  int outl = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out, &outl) != 1 || outl != 0) return ZNCRYPTO_ECIPHER;
  return ZNCRYPTO_OK;
}

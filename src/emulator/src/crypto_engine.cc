// The emulated crypto engine: the die's key store and the AF_ALG sockets of
// the engine's kernel driver, computed with OpenSSL (DES through the legacy
// provider, in a library context of our own so that the host process's
// OpenSSL set-up is not touched).
#include "emulator/crypto_engine.h"

#include <fcntl.h>
#include <linux/if_alg.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "die_files.h"
#include "emulator/emu.h"

namespace zn {
namespace emu {

namespace {

// ---- Key store ----------------------------------------------------------------

constexpr size_t kKeyStoreBytes = kKeyGroups * kKeySlotBytes;

// A read may return fewer bytes than asked, so the loop goes on until n bytes are in. An
// interrupted call is tried again. End of file before n bytes counts as failure, so a store file
// that is too short is refused as a whole.
bool ReadExact(int fd, unsigned char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = read(fd, buf + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// The counterpart of ReadExact: short writes are continued from where they stopped, and false
// means that an unknown part of buf may already be in the file.
bool WriteExact(int fd, const unsigned char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = write(fd, buf + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// Writes the store once: random bytes into a new private temporary file that
// is then linked to its final name, so that concurrent first users agree on
// one store and nobody ever reads a half-written one.
bool CreateKeyStore(const std::string& root, const std::string& path) {
  const internal::DieModes modes = internal::ModesOfRoot(root);
  // The path must begin with root, as KeyStoreKey builds it. With root "/r" and path "/r/a/b", rel
  // is "/a/b" and the folder made below is "/a".
  const std::string rel = path.substr(root.size());
  if (internal::MakeDieDirs(root, rel.substr(0, rel.rfind('/')), modes.dir) != 0) return false;
  unsigned char keys[kKeyStoreBytes];
  if (RAND_bytes(keys, sizeof keys) != 1) return false;
  std::string tmp;
  const int fd = internal::NewTempFile(path, modes.file, &tmp);
  if (fd < 0) {
    OPENSSL_cleanse(keys, sizeof keys);
    return false;
  }
  // The data is flushed before the file gets its final name, so the name cannot appear ahead of
  // its contents.
  bool ok = WriteExact(fd, keys, sizeof keys) && fsync(fd) == 0;
  // The close stands first in the expression so that it runs even when the write failed; its own
  // error also spoils the store.
  ok = (close(fd) == 0) && ok;
  OPENSSL_cleanse(keys, sizeof keys);
  // Unlike a rename, link fails when the name is already there. EEXIST means that another user of
  // the root was first: its store stands, these keys are dropped, and the caller opens the path
  // again to read the winner's.
  if (ok && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  // Only the temporary name goes; after a successful link the file lives on under path.
  unlink(tmp.c_str());
  return ok;
}

// ---- Algorithms -------------------------------------------------------------------

enum class Kind { kCipher, kNull, kHash, kHmac };

// One row of the tables in FindAlgorithm. Sockets keep plain pointers to these rows, so the rows
// must outlive every socket and stay unchanged.
struct Algorithm {
  Kind kind;
  const char* cipher;  // OpenSSL cipher or digest name; the family for keyed ciphers
  size_t block;        // bytes a cipher request must be a multiple of (1: any length)
  // Decides whether CipherRequest may carry chaining state from one request to the next.
  bool uses_iv;
};

// The family names of the keyed ciphers pick the OpenSSL cipher by key length.
const Algorithm* FindAlgorithm(const std::string& type, const std::string& name) {
  // Static and constant, so the addresses handed out below hold until the process ends.
  static const std::map<std::string, Algorithm> kCiphers = {
      {"spacc-null", {Kind::kNull, "", 1, false}},
      {"spacc-ecb-des", {Kind::kCipher, "DES-ECB", 8, false}},
      {"spacc-cbc-des", {Kind::kCipher, "DES-CBC", 8, true}},
      {"spacc-ecb-aes", {Kind::kCipher, "AES-%d-ECB", 16, false}},
      {"spacc-cbc-aes", {Kind::kCipher, "AES-%d-CBC", 16, true}},
      {"spacc-cfb-aes", {Kind::kCipher, "AES-%d-CFB", 1, true}},
      {"spacc-ctr-aes", {Kind::kCipher, "AES-%d-CTR", 1, true}},
      {"spacc-ofb-aes", {Kind::kCipher, "AES-%d-OFB", 1, true}},
      {"spacc-xts-aes", {Kind::kCipher, "AES-%d-XTS", 1, true}},
      {"spacc-ecb-sm4", {Kind::kCipher, "SM4-ECB", 16, false}},
      {"spacc-cbc-sm4", {Kind::kCipher, "SM4-CBC", 16, true}},
      {"spacc-cfb-sm4", {Kind::kCipher, "SM4-CFB", 1, true}},
      {"spacc-ctr-sm4", {Kind::kCipher, "SM4-CTR", 1, true}},
      {"spacc-ofb-sm4", {Kind::kCipher, "SM4-OFB", 1, true}},
  };
  static const std::map<std::string, Algorithm> kHashes = {
      {"sha1", {Kind::kHash, "SHA1", 1, false}},     {"sha224", {Kind::kHash, "SHA224", 1, false}},
      {"sha256", {Kind::kHash, "SHA256", 1, false}}, {"sha384", {Kind::kHash, "SHA384", 1, false}},
      {"sha512", {Kind::kHash, "SHA512", 1, false}}, {"sm3", {Kind::kHash, "SM3", 1, false}},
      {"md5", {Kind::kHash, "MD5", 1, false}},
      {"hmac(sha1)", {Kind::kHmac, "SHA1", 1, false}},     {"hmac(sha224)", {Kind::kHmac, "SHA224", 1, false}},
      {"hmac(sha256)", {Kind::kHmac, "SHA256", 1, false}}, {"hmac(sha384)", {Kind::kHmac, "SHA384", 1, false}},
      {"hmac(sha512)", {Kind::kHmac, "SHA512", 1, false}}, {"hmac(sm3)", {Kind::kHmac, "SM3", 1, false}},
      {"hmac(md5)", {Kind::kHmac, "MD5", 1, false}},
  };
  // An unknown type picks the hash table here for the moment; the next line returns before
  // anything is looked up in it.
  const auto& table = type == "skcipher" ? kCiphers : kHashes;
  if (type != "skcipher" && type != "hash") return nullptr;
  const auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

// A library context with the default and legacy providers (DES is legacy).
// It is released when the process ends, before OpenSSL's own clean-up (which
// registered itself while the context was being made).
class EngineLibctx {
 public:
  EngineLibctx() : ctx_(OSSL_LIB_CTX_new()) {
    if (ctx_ != nullptr) {
      // Loading any provider by hand turns off OpenSSL's automatic loading of the default one in
      // this context. Without this line only the legacy algorithms would be found, not AES, SM4 or
      // the digests.
      standard_ = OSSL_PROVIDER_load(ctx_, "default");
      legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
    }
  }
  ~EngineLibctx() {
    // The providers belong to the context, so they are unloaded before it is freed.
    if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
    if (standard_ != nullptr) OSSL_PROVIDER_unload(standard_);
    OSSL_LIB_CTX_free(ctx_);
  }
  OSSL_LIB_CTX* get() const { return ctx_; }

 private:
  OSSL_LIB_CTX* ctx_;
  OSSL_PROVIDER* standard_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
};

// The context is made at the first fetch, not at load time, and C++ makes sure that concurrent
// first callers wait for one construction.
OSSL_LIB_CTX* Libctx() {
  static EngineLibctx ctx;
  return ctx.get();
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// One type for both roles. AlgBind and AlgSetKey fill in a transform socket; AlgAccept copies its
// settings into a new operation socket, which those two calls then refuse. So type, name, alg and
// key of an operation socket stay fixed, and Log may read them without holding m.
struct Socket {
  std::mutex m;     // one request at a time per socket; taken before g_mutex
  bool op = false;  // an operation socket (accepted), else a transform socket
  std::string type;
  std::string name;
  // Null until AlgBind succeeds, which is how an unbound socket is recognised.
  const Algorithm* alg = nullptr;
  std::vector<unsigned char> key;  // as set; empty when none
  bool has_key = false;
  // Operation sockets: the chaining state and the pending input or result.
  CipherCtx chain;
  // Direction of chain in EVP's terms: 1 encrypts, 0 decrypts, -1 when none was ever started.
  int chain_op = -1;
  // The whole message so far; nothing is hashed until AlgRead asks for the digest.
  std::vector<unsigned char> hash_input;
  std::vector<unsigned char> result;
  // Bytes of result already handed out; equal to its size once all has been read.
  size_t result_pos = 0;
};

constexpr size_t kMaxLog = 4096;

// Innermost lock: it may be taken while a socket's m is held, as MaybeCorrupt does, so code
// holding it must not lock any m.
std::mutex g_mutex;
std::map<int, std::shared_ptr<Socket>> g_sockets;  // guarded
std::deque<CryptoRequest> g_log;                    // guarded
int g_corrupt = 0;                                   // guarded

// Returns a share in the socket, not a bare pointer, so a request that is under way keeps its
// socket alive when AlgClose removes the entry meanwhile.
std::shared_ptr<Socket> Find(int fd) {
  std::lock_guard<std::mutex> g(g_mutex);
  const auto it = g_sockets.find(fd);
  return it == g_sockets.end() ? nullptr : it->second;
}

// The memory file only supplies a real descriptor number, which the kernel gives to nobody else
// while it is open; the socket's data lives in g_sockets. On failure errno is the one memfd_create
// set and s is dropped.
int NewFd(std::shared_ptr<Socket> s) {
  const int fd = memfd_create("zn-crypto-engine", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::lock_guard<std::mutex> g(g_mutex);
  g_sockets[fd] = std::move(s);
  return fd;
}

void Log(const Socket& s, int op, const std::vector<uint8_t>& iv, const unsigned char* data, uint64_t length) {
  CryptoRequest r;
  // At most the last 16 bytes are kept: of 20 bytes those at offsets 4 to 19, of 5 bytes all five.
  const uint64_t tail = length < 16 ? length : 16;
  if (data != nullptr) r.tail.assign(data + length - tail, data + length);
  r.type = s.type;
  r.algorithm = s.name;
  r.op = op;
  // The length as the caller set it, so an odd length that selects the efuse key stays visible in
  // the log.
  r.key_len = s.key.size();
  r.iv = iv;
  r.length = length;
  std::lock_guard<std::mutex> g(g_mutex);
  g_log.push_back(std::move(r));
  if (g_log.size() > kMaxLog) g_log.pop_front();
}

// Inverts the first byte of a result while the count lasts, for example 0x3c to 0xc3. An empty
// result does not use up the count, and the cipher's chaining state is untouched, so later
// requests still chain correctly.
void MaybeCorrupt(std::vector<unsigned char>* result) {
  std::lock_guard<std::mutex> g(g_mutex);
  if (g_corrupt > 0 && !result->empty()) {
    --g_corrupt;
    (*result)[0] = static_cast<unsigned char>(~(*result)[0]);
  }
}

// The key the engine uses: the socket's key, or for an odd length the efuse
// key one byte shorter.
bool EngineKey(const Socket& s, std::vector<unsigned char>* key) {
  const size_t n = s.key.size();
  if (n % 2 == 1) {
    // Only the length of the set key matters here: 17 bytes ask for the first 16 of the efuse
    // key's slot and 33 for the first 32, whatever the bytes were.
    key->assign(n - 1, 0);
    return n - 1 <= kKeySlotBytes && KeyStoreKey(kEngineEfuseKeyGroup, n - 1, key->data()) == 0;
  }
  *key = s.key;
  return true;
}

// Null when no cipher fits the key length. Otherwise the caller owns the result and must release
// it with EVP_CIPHER_free.
const EVP_CIPHER* FetchCipher(const Algorithm& alg, size_t key_len) {
  std::string name = alg.cipher;
  const size_t pos = name.find("%d");
  if (pos != std::string::npos) {
    // AES by key length; XTS keys hold two AES keys.
    const bool xts = name.find("XTS") != std::string::npos;
    // A 32-byte CBC key gives 32 * 8 = 256 bits. A 64-byte XTS key gives 64 / 2 * 8 = 256 as well,
    // and the name becomes AES-256-XTS.
    const size_t bits = (xts ? key_len / 2 : key_len) * 8;
    if (bits != 128 && bits != 192 && bits != 256) return nullptr;
    if (xts && bits == 192) return nullptr;
    name.replace(pos, 2, std::to_string(bits));
  }
  EVP_CIPHER* c = EVP_CIPHER_fetch(Libctx(), name.c_str(), nullptr);
  // For the names without a length in them this is the only check of the key: 16 bytes for
  // DES-CBC, which takes 8, end here.
  if (c != nullptr && static_cast<size_t>(EVP_CIPHER_get_key_length(c)) != key_len) {
    EVP_CIPHER_free(c);
    return nullptr;
  }
  return c;
}

// True for an empty vector too, so a request without an IV is treated like one whose IV is all
// zero.
bool AllZero(const std::vector<uint8_t>& v) {
  for (uint8_t b : v) {
    if (b != 0) return false;
  }
  return true;
}

// Runs one cipher request on an operation socket into s.result.
int CipherRequest(Socket& s, int op, const std::vector<uint8_t>& iv, const unsigned char* data, size_t len) {
  const Algorithm& alg = *s.alg;
  // With AES-CBC, 20 bytes leave a remainder of 4 and are refused. This comes before result is
  // touched, so an earlier result can still be read.
  if (len % alg.block != 0) return EINVAL;
  // Gives result its final size and is already the answer for the null cipher. Unread output of an
  // earlier request is lost here.
  s.result.assign(data, data + len);
  s.result_pos = 0;
  if (alg.kind == Kind::kNull) return 0;
  // An all-zero or absent IV in the same direction means "go on from the last block". Any other
  // IV, a change of direction or a missing chain starts afresh; a first request with a zero IV
  // therefore really starts from zeros.
  const bool continues = alg.uses_iv && s.chain && s.chain_op == op && AllZero(iv);
  if (!continues) {
    std::vector<unsigned char> key;
    if (!EngineKey(s, &key)) return EIO;
    EVP_CIPHER* cipher = const_cast<EVP_CIPHER*>(FetchCipher(alg, key.size()));
    if (cipher == nullptr) return EINVAL;
    const size_t iv_len = static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher));
    std::vector<unsigned char> start(iv_len, 0);
    // A short IV is filled up with zeros and a long one is cut: 8 bytes given to a 16-byte mode
    // leave the last 8 at zero.
    if (iv_len > 0 && !iv.empty()) std::memcpy(start.data(), iv.data(), std::min(iv_len, iv.size()));
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    const bool ok = ctx && EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv_len ? start.data() : nullptr, op,
                                              nullptr) == 1;
    // The context took its own reference to the cipher during initialisation, so this one can go
    // whether or not that succeeded.
    EVP_CIPHER_free(cipher);
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) return EINVAL;
    // With padding on, decryption would hold back the last block and the length check in the loop
    // below would fail.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // The old chain is replaced only once the new one is ready, so a refused key or cipher leaves
    // it in place.
    s.chain = std::move(ctx);
    s.chain_op = op;
  }
  // EVP takes int lengths; requests are at most a few MiB, pieces keep it safe.
  constexpr size_t kPiece = 1u << 30;
  // An empty request skips the loop and succeeds with an empty result, but has still set up the
  // chain.
  for (size_t off = 0; off < len; off += kPiece) {
    const size_t n = std::min(kPiece, len - off);
    int outl = 0;
    if (EVP_CipherUpdate(s.chain.get(), s.result.data() + off, &outl, data + off, static_cast<int>(n)) != 1 ||
        static_cast<size_t>(outl) != n) {
      // The state after a failed update is not usable, so the next request has to start with the
      // key again.
      s.chain.reset();
      return EINVAL;
    }
  }
  // A mode that cannot carry state between requests (XTS) starts afresh each time.
  if (!alg.uses_iv || std::strstr(alg.cipher, "XTS") != nullptr) s.chain.reset();
  return 0;
}

// The caller holds s.m. Returns 0 or an errno value; on failure the collected input stays, so the
// read can be repeated.
int DigestRequest(Socket& s) {
  const Algorithm& alg = *s.alg;
  unsigned char md[EVP_MAX_MD_SIZE];
  size_t md_len = 0;
  if (alg.kind == Kind::kHash) {
    EVP_MD* digest = EVP_MD_fetch(Libctx(), alg.cipher, nullptr);
    unsigned int n = 0;
    const bool ok = digest != nullptr &&
                    EVP_Digest(s.hash_input.data(), s.hash_input.size(), md, &n, digest, nullptr) == 1;
    EVP_MD_free(digest);
    if (!ok) return EINVAL;
    md_len = n;
  } else {
    EVP_MAC* mac = EVP_MAC_fetch(Libctx(), "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(alg.cipher), 0),
        OSSL_PARAM_construct_end()};
    // The key is used exactly as set: the odd-length rule of EngineKey applies to ciphers only.
    const bool ok = ctx != nullptr && EVP_MAC_init(ctx, s.key.data(), s.key.size(), params) == 1 &&
                    EVP_MAC_update(ctx, s.hash_input.data(), s.hash_input.size()) == 1 &&
                    EVP_MAC_final(ctx, md, &md_len, sizeof md) == 1;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!ok) return EINVAL;
  }
  // The next message starts empty. A further read without new data therefore yields the digest of
  // the empty message.
  s.hash_input.clear();
  s.result.assign(md, md + md_len);
  s.result_pos = 0;
  MaybeCorrupt(&s.result);
  return 0;
}

ssize_t Fail(int error) {
  errno = error;
  return -1;
}

}  // namespace

// Copies the first len bytes of a group's slot to out, which is written only on success. The store
// is created on first use.
int KeyStoreKey(uint32_t group, size_t len, unsigned char* out) {
  if (group >= kKeyGroups || len > kKeySlotBytes || out == nullptr) return -1;
  if (EnsureDie() != 0) return -1;
  const std::string root = Root();
  const std::string path = root + kKeyStorePath;
  int fd = internal::OpenDieFile(path, O_RDONLY, 0);
  // Only a store that does not exist is created. Any other failure to open it is reported, so
  // existing keys are never replaced by new random ones.
  if (fd < 0 && errno == ENOENT) {
    if (!CreateKeyStore(root, path)) return -1;
    fd = internal::OpenDieFile(path, O_RDONLY, 0);
  }
  if (fd < 0) return -1;
  unsigned char keys[kKeyStoreBytes];
  const bool ok = ReadExact(fd, keys, sizeof keys);
  close(fd);
  // Slots lie one after another, so group 2 begins at byte 2 * kKeySlotBytes.
  if (ok) std::memcpy(out, keys + group * kKeySlotBytes, len);
  OPENSSL_cleanse(keys, sizeof keys);
  return ok ? 0 : -1;
}

int AlgSocket() { return NewFd(std::make_shared<Socket>()); }

int AlgBind(int fd, const struct sockaddr* addr, socklen_t len) {
  const auto s = Find(fd);
  if (!s) return static_cast<int>(Fail(EBADF));
  if (s->op || addr == nullptr || len != sizeof(sockaddr_alg)) return static_cast<int>(Fail(EINVAL));
  sockaddr_alg sa;
  // Copied, since the caller's buffer need not be aligned for the structure.
  std::memcpy(&sa, addr, sizeof sa);
  if (sa.salg_family != AF_ALG) return static_cast<int>(Fail(EINVAL));
  // The kernel reads both names as bounded strings.
  const std::string type(reinterpret_cast<const char*>(sa.salg_type), strnlen(reinterpret_cast<const char*>(sa.salg_type), sizeof sa.salg_type));
  const std::string name(reinterpret_cast<const char*>(sa.salg_name), strnlen(reinterpret_cast<const char*>(sa.salg_name), sizeof sa.salg_name));
  const Algorithm* alg = FindAlgorithm(type, name);
  if (alg == nullptr) return static_cast<int>(Fail(ENOENT));
  std::lock_guard<std::mutex> g(s->m);
  s->type = type;
  s->name = name;
  s->alg = alg;
  return 0;
}

int AlgSetKey(int fd, const void* key, socklen_t len) {
  const auto s = Find(fd);
  if (!s) return static_cast<int>(Fail(EBADF));
  // Plain hashes take no key. The length is not compared with the cipher here; one that does not
  // fit shows up as EINVAL from the first AlgSendmsg.
  if (s->op || s->alg == nullptr || s->alg->kind == Kind::kHash || (key == nullptr && len > 0) ||
      len > 1024) {
    return static_cast<int>(Fail(EINVAL));
  }
  std::lock_guard<std::mutex> g(s->m);
  s->key.assign(static_cast<const unsigned char*>(key), static_cast<const unsigned char*>(key) + len);
  // Kept apart from key.empty(), because setting a key of length zero also counts as setting one.
  s->has_key = true;
  return 0;
}

int AlgAccept(int fd) {
  const auto s = Find(fd);
  if (!s) return static_cast<int>(Fail(EBADF));
  if (s->op || s->alg == nullptr) return static_cast<int>(Fail(EINVAL));
  // This covers the null cipher as well: it needs some call of AlgSetKey before it can be
  // accepted, though an empty key will do.
  if (s->alg->kind != Kind::kHash && !s->has_key) return static_cast<int>(Fail(ENOKEY));
  auto op = std::make_shared<Socket>();
  {
    std::lock_guard<std::mutex> g(s->m);
    // A snapshot: a key set later on the transform socket does not reach operation sockets
    // accepted before.
    op->op = true;
    op->type = s->type;
    op->name = s->name;
    op->alg = s->alg;
    op->key = s->key;
    op->has_key = s->has_key;
  }
  // Entered in the table last, when it is complete, so no other thread can find a half-filled
  // socket.
  return NewFd(std::move(op));
}

ssize_t AlgSendmsg(int fd, const struct msghdr* msg, int /*flags*/) {
  const auto s = Find(fd);
  if (!s) return Fail(EBADF);
  if (!s->op || msg == nullptr) return Fail(EINVAL);
  if (s->alg->kind == Kind::kHash || s->alg->kind == Kind::kHmac) {
    // Hash data may come by sendmsg too: only the data counts.
    size_t total = 0;
    for (size_t i = 0; i < msg->msg_iovlen; ++i) total += msg->msg_iov[i].iov_len;
    std::vector<unsigned char> data;
    for (size_t i = 0; i < msg->msg_iovlen; ++i) {
      const auto* p = static_cast<const unsigned char*>(msg->msg_iov[i].iov_base);
      data.insert(data.end(), p, p + msg->msg_iov[i].iov_len);
    }
    // Called without holding s->m, because AlgWrite locks it itself and the mutex is not
    // recursive.
    return AlgWrite(fd, data.data(), total);
  }
  int op = -1;
  std::vector<uint8_t> iv;
  // The control messages, read within the area the caller gave.
  for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(msg)); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(msg), c)) {
    if (c->cmsg_level != SOL_ALG) return Fail(EINVAL);
    // What follows the aligned header: for ALG_SET_OP a 32-bit value, for ALG_SET_IV a 32-bit
    // length and then the IV.
    const size_t payload = c->cmsg_len - CMSG_LEN(0);
    if (c->cmsg_type == ALG_SET_OP) {
      uint32_t v = 0;
      if (payload < sizeof v) return Fail(EINVAL);
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      if (v != ALG_OP_ENCRYPT && v != ALG_OP_DECRYPT) return Fail(EINVAL);
      op = v == ALG_OP_ENCRYPT ? 1 : 0;
    } else if (c->cmsg_type == ALG_SET_IV) {
      uint32_t iv_len = 0;
      if (payload < sizeof iv_len) return Fail(EINVAL);
      std::memcpy(&iv_len, CMSG_DATA(c), sizeof iv_len);
      // A 16-byte IV needs a payload of at least 20. The subtraction cannot wrap, since the check
      // above made sure of the 4 length bytes.
      if (iv_len > payload - sizeof iv_len) return Fail(EINVAL);
      const auto* p = CMSG_DATA(c) + sizeof iv_len;
      iv.assign(p, p + iv_len);
    } else {
      return Fail(EINVAL);
    }
  }
  // Each cipher request must name its direction; the one of the request before is not assumed. The
  // IV may be left out.
  if (op < 0) return Fail(EINVAL);
  std::vector<unsigned char> data;
  for (size_t i = 0; i < msg->msg_iovlen; ++i) {
    const auto* p = static_cast<const unsigned char*>(msg->msg_iov[i].iov_base);
    data.insert(data.end(), p, p + msg->msg_iov[i].iov_len);
  }
  // Logged before it runs, so requests that then fail are in the log too.
  Log(*s, op, iv, data.data(), data.size());
  std::lock_guard<std::mutex> g(s->m);
  const int error = CipherRequest(*s, op, iv, data.data(), data.size());
  if (error != 0) return Fail(error);
  MaybeCorrupt(&s->result);
  // The count is that of the input taken; the output waits in the socket for AlgRead.
  return static_cast<ssize_t>(data.size());
}

ssize_t AlgWrite(int fd, const void* buf, size_t len) {
  const auto s = Find(fd);
  if (!s) return Fail(EBADF);
  if (!s->op || (s->alg->kind != Kind::kHash && s->alg->kind != Kind::kHmac) || (buf == nullptr && len > 0)) {
    return Fail(EINVAL);
  }
  Log(*s, -1, {}, static_cast<const unsigned char*>(buf), len);
  std::lock_guard<std::mutex> g(s->m);
  const auto* p = static_cast<const unsigned char*>(buf);
  // Pieces add up to one message: writing "ab" and then "c" gives the digest of "abc" at the next
  // read.
  s->hash_input.insert(s->hash_input.end(), p, p + len);
  return static_cast<ssize_t>(len);
}

// Hands out the result in pieces of any size. A SHA-1 digest of 20 bytes may be read as 8 and then
// 12; a third read forms a new digest. A cipher socket with nothing left returns 0.
ssize_t AlgRead(int fd, void* buf, size_t len) {
  const auto s = Find(fd);
  if (!s) return Fail(EBADF);
  if (!s->op) return Fail(EINVAL);
  std::lock_guard<std::mutex> g(s->m);
  // A digest is formed when it is read and nothing of the last one is left.
  if ((s->alg->kind == Kind::kHash || s->alg->kind == Kind::kHmac) && s->result_pos >= s->result.size()) {
    const int error = DigestRequest(*s);
    if (error != 0) return Fail(error);
  }
  const size_t left = s->result.size() - std::min(s->result_pos, s->result.size());
  const size_t n = std::min(left, len);
  if (n > 0) std::memcpy(buf, s->result.data() + s->result_pos, n);
  s->result_pos += n;
  return static_cast<ssize_t>(n);
}

bool OwnsAlgFd(int fd) { return Find(fd) != nullptr; }

int AlgClose(int fd) {
  {
    std::lock_guard<std::mutex> g(g_mutex);
    // The entry goes before the descriptor is closed. The other way round, the kernel could give
    // the number to a new socket in between, and this line would remove that one.
    if (g_sockets.erase(fd) == 0) {
      errno = EBADF;
      return -1;
    }
  }
  return close(fd);
}

// A copy, oldest request first, which later requests do not change.
std::vector<CryptoRequest> CryptoRequestLog() {
  std::lock_guard<std::mutex> g(g_mutex);
  return {g_log.begin(), g_log.end()};
}

void ClearCryptoRequestLog() {
  std::lock_guard<std::mutex> g(g_mutex);
  g_log.clear();
}

// Replaces the count, adding nothing to what was left; 0 ends the corruption. It is shared by all
// sockets.
void CorruptCryptoResults(int count) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_corrupt = count;
}

}  // namespace emu
}  // namespace zn

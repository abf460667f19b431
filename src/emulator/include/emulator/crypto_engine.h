// The emulated die's crypto engine: its key store and the kernel crypto API
// sockets (AF_ALG) of its driver. libznplatform's kernel-crypto calls land
// here in emulated mode; the crypto library stand-in (libzncrypto) reads the
// same key store. Results are computed with OpenSSL.
#ifndef ZN_EMULATOR_CRYPTO_ENGINE_H_
#define ZN_EMULATOR_CRYPTO_ENGINE_H_

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zn {
namespace emu {

// ---- Key store --------------------------------------------------------------
//
// The die's key store (system path below, placed under the emulator root): 16
// key groups of 32 bytes. It stands in for the keys burned into the chip: it
// is written once with random bytes by its first user, never by code that
// holds a key. A key of n bytes is the first n bytes of its group's slot.
inline constexpr const char kKeyStorePath[] = "/opt/zn/crypto/keystore";
inline constexpr uint32_t kKeyGroups = 16;
inline constexpr size_t kKeySlotBytes = 32;
// The group the engine driver uses when a request asks for the efuse key.
inline constexpr uint32_t kEngineEfuseKeyGroup = 0;

// Copies the first len bytes of group's key into out, creating the store when
// it is missing. 0, or -1 for a group or length out of range or a store that
// cannot be created or read.
int KeyStoreKey(uint32_t group, size_t len, unsigned char* out);

// ---- Kernel crypto sockets ----------------------------------------------------
//
// The calls of an AF_ALG client, with the kernel's conventions: a transform
// socket is bound to (type, name) with the 88-byte address, takes a key
// (ALG_SET_KEY) and hands out operation sockets (accept). A cipher request is
// one sendmsg carrying the operation and IV control messages and the data;
// a hash request is data written; the result is read back. Descriptors are
// real (numbering and close behave) and belong to this process. -1 with errno
// on failure: ENOENT unknown algorithm, EINVAL a bad address, key, control
// message or length, ENOKEY an operation socket of a keyed algorithm
// without a key, EBADF a descriptor that is not an engine socket.
//
// The driver's conventions: ECB modes accept (and ignore) an IV message; a
// key length with its lowest bit set (17, 9, ...) selects the efuse key of
// kEngineEfuseKeyGroup, one byte shorter; a request whose IV is all zero
// continues the chaining state the previous request of the same direction
// left on that operation socket; "spacc-null" copies its input.
int AlgSocket();
int AlgBind(int fd, const struct sockaddr* addr, socklen_t len);
int AlgSetKey(int fd, const void* key, socklen_t len);
int AlgAccept(int fd);
ssize_t AlgSendmsg(int fd, const struct msghdr* msg, int flags);
ssize_t AlgWrite(int fd, const void* buf, size_t len);
ssize_t AlgRead(int fd, void* buf, size_t len);
bool OwnsAlgFd(int fd);
int AlgClose(int fd);

// One data request as the engine received it.
struct CryptoRequest {
  std::string type;       // "skcipher" or "hash"
  std::string algorithm;  // e.g. "spacc-cbc-aes", "hmac(sha256)"
  int op = -1;            // 1 encrypt, 0 decrypt, -1 hash data
  size_t key_len = 0;     // as set on the transform socket (17 for an efuse key)
  std::vector<uint8_t> iv;  // the IV message's bytes (ivlen of them)
  uint64_t length = 0;    // data bytes of the request
  std::vector<uint8_t> tail;  // the request's last (up to 16) data bytes
};
// This process's requests, oldest first (the most recent 4096 are kept).
std::vector<CryptoRequest> CryptoRequestLog();
void ClearCryptoRequestLog();
// The next count results (cipher or digest) come back with their first byte
// inverted, as a faulty engine would give them.
void CorruptCryptoResults(int count);

}  // namespace emu
}  // namespace zn

#endif  // ZN_EMULATOR_CRYPTO_ENGINE_H_

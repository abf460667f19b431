// The kernel crypto API (AF_ALG sockets) of the die's crypto engine, behind
// the platform seam. Hardware: the system calls as they stand. Emulated: the
// emulated die's crypto engine (libznemu), which computes with OpenSSL and
// logs every request. All calls follow their namesakes' conventions: -1 with
// errno on failure.
#ifndef ZN_PLATFORM_KERNEL_CRYPTO_H_
#define ZN_PLATFORM_KERNEL_CRYPTO_H_

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace zn {
namespace platform {

// socket(AF_ALG, SOCK_SEQPACKET, 0).
int AlgSocket();
// bind with the caller's full address (struct sockaddr_alg, 88 bytes).
int AlgBind(int fd, const struct sockaddr* addr, socklen_t len);
// setsockopt(fd, SOL_ALG, ALG_SET_KEY, key, len).
int AlgSetKey(int fd, const void* key, socklen_t len);
// accept(fd, NULL, 0): the operation socket.
int AlgAccept(int fd);
ssize_t AlgSendmsg(int fd, const struct msghdr* msg, int flags);
ssize_t AlgWrite(int fd, const void* buf, size_t len);
ssize_t AlgRead(int fd, void* buf, size_t len);
int AlgClose(int fd);

// True when data can be moved into an operation socket without a copy
// (vmsplice and splice); false on the emulated platform, which has no
// kernel socket to splice into.
bool AlgZeroCopyAvailable();
// The zero-copy move: a pipe is created, buf is mapped into it with vmsplice
// (SPLICE_F_GIFT), splice moves len bytes from the pipe into fd, and both
// pipe ends are closed. Returns the bytes spliced; -1 with errno (ENOSYS
// where AlgZeroCopyAvailable() is false).
ssize_t AlgSpliceIn(int fd, void* buf, size_t len);

// The first len bytes of the key the engine's driver uses when a request asks
// for the efuse key (odd key length), so that a check can build its
// reference with the die's own key. Emulated: the emulated die's key store.
// Hardware: the chip keeps that key from software; -1 with ENOTSUP.
int AlgEfuseKey(size_t len, unsigned char* out);

}  // namespace platform
}  // namespace zn

#endif  // ZN_PLATFORM_KERNEL_CRYPTO_H_

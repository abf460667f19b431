// Kernel crypto sockets: system calls on hardware, the emulated crypto engine
// otherwise.
#include "platform/kernel_crypto.h"

#include <fcntl.h>
#include <linux/if_alg.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "emulator/crypto_engine.h"
#include "platform/platform.h"

#ifndef SOL_ALG
#define SOL_ALG 279
#endif

namespace zn {
namespace platform {

int AlgSocket() {
  if (IsEmulated()) return emu::AlgSocket();
  return ::socket(AF_ALG, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
}

int AlgBind(int fd, const struct sockaddr* addr, socklen_t len) {
  if (IsEmulated()) return emu::AlgBind(fd, addr, len);
  return ::bind(fd, addr, len);
}

int AlgSetKey(int fd, const void* key, socklen_t len) {
  if (IsEmulated()) return emu::AlgSetKey(fd, key, len);
  return ::setsockopt(fd, SOL_ALG, ALG_SET_KEY, key, len);
}

int AlgAccept(int fd) {
  if (IsEmulated()) return emu::AlgAccept(fd);
  // The close-on-exec flag does not carry over from the bound socket, so it is asked for again on
  // each accepted descriptor.
  return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

ssize_t AlgSendmsg(int fd, const struct msghdr* msg, int flags) {
  if (IsEmulated()) return emu::AlgSendmsg(fd, msg, flags);
  return ::sendmsg(fd, msg, flags);
}

ssize_t AlgWrite(int fd, const void* buf, size_t len) {
  if (IsEmulated()) return emu::AlgWrite(fd, buf, len);
  return ::write(fd, buf, len);
}

ssize_t AlgRead(int fd, void* buf, size_t len) {
  if (IsEmulated()) return emu::AlgRead(fd, buf, len);
  return ::read(fd, buf, len);
}

int AlgClose(int fd) {
  if (IsEmulated()) return emu::AlgClose(fd);
  return ::close(fd);
}

bool AlgZeroCopyAvailable() { return !IsEmulated(); }

// Passes the buffer's pages through a private pipe into fd. The result is the byte count that
// reached fd, which can be less than len, or -1 with errno set.
ssize_t AlgSpliceIn(int fd, void* buf, size_t len) {
  if (!AlgZeroCopyAvailable()) {
    errno = ENOSYS;
    return -1;
  }
  int pipes[2];
  if (::pipe(pipes) != 0) return -1;
  struct iovec iov = {buf, len};
  // The pages are gifted, not copied, so the caller must not change the buffer afterwards.
  ssize_t moved = ::vmsplice(pipes[1], &iov, 1, SPLICE_F_GIFT);
  // Asks for just the bytes the pipe took; after a failed vmsplice this step is skipped and its
  // errno is kept.
  if (moved >= 0) moved = ::splice(pipes[0], nullptr, fd, nullptr, len, 0);
  // The closes below may overwrite errno.
  const int saved = errno;
  ::close(pipes[0]);
  ::close(pipes[1]);
  errno = saved;
  return moved;
}

int AlgEfuseKey(size_t len, unsigned char* out) {
  if (!IsEmulated()) {
    errno = ENOTSUP;
    return -1;
  }
  // Cleared so that a value left by an earlier call cannot pass for this failure's cause; a
  // failure that sets none becomes EIO.
  errno = 0;
  if (emu::KeyStoreKey(emu::kEngineEfuseKeyGroup, len, out) != 0) {
    if (errno == 0) errno = EIO;
    return -1;
  }
  return 0;
}

}  // namespace platform
}  // namespace zn

// The die's own files and folders: who may read them, how they are made and
// locked. Every file of the die holds what the system put in the device
// (device memory, block tables, registers, e-fuse bits), so it is readable by
// the users of its root only: mode 0600 and folders 0700, or 0660 and 0770 in
// a root its owner shares with a group (one its group may write). A file
// is never opened through a link, never waited on as a FIFO or a device, and
// a temporary file is always a new one. No lock of the die waits without
// bound.
#ifndef ZN_EMULATOR_SRC_DIE_FILES_H_
#define ZN_EMULATOR_SRC_DIE_FILES_H_

#include <sys/types.h>

#include <string>

namespace zn {
namespace emu {
namespace internal {

// Modes of the die's files and folders in one root.
struct DieModes {
  mode_t file = 0600;
  mode_t dir = 0700;
};
// The modes that a root folder of this mode gives: 0660 and 0770 when its
// group may write it (its owner shares the die with that group), 0600 and
// 0700 otherwise; never anything for other users.
DieModes ModesFromRootMode(mode_t root_mode);
// The modes of a root (as the die's start-up found its folder), and of the
// current root; the private ones before that.
DieModes ModesOfRoot(const std::string& root);
DieModes CurrentDieModes();
// Remembers the modes of a root, once its folder passed its checks.
void SetRootModes(const std::string& root, const DieModes& modes);

// Makes a folder of the die (its parent exists) with mode dir, or takes the
// folder that is there: a link or anything other than a folder is refused
// (ENOTDIR). A folder of this user with more rights than dir loses them. 0,
// or -1 with errno.
int MakeDieDir(const std::string& path, mode_t dir);
// MakeDieDir for every folder of rel ("/a/b/c": a, a/b and a/b/c) under
// root, which exists.
int MakeDieDirs(const std::string& root, const std::string& rel, mode_t dir);

// Opens a file of the die: flags are open's (O_CREAT makes it with mode when
// missing, exactly that mode whatever the umask); never through a link
// (ELOOP), never waiting on a FIFO or a device (anything that is not a regular
// file is refused with EINVAL). With O_CREAT, an existing file of this user
// with more rights than mode loses them. The descriptor (close-on-exec), or
// -1 with errno.
int OpenDieFile(const std::string& path, int flags, mode_t mode);

// A fresh name beside path for a new file or link that is then renamed over
// path: "<path>.tmp.<pid>.<16 hex>", the hex part random. Empty, with errno,
// when no random bytes could be had.
std::string NewTempName(const std::string& path);
// A new file beside path, for writing a whole file and renaming it over path:
// created with O_EXCL|O_NOFOLLOW under a name of this process and a random
// part ("<path>.tmp.<pid>.<hex>"), so nothing that was at such a name is
// reused or followed. The descriptor with *tmp its name, or -1 with errno.
int NewTempFile(const std::string& path, mode_t mode, std::string* tmp);
// Writes data to path whole: a reader never sees half, and a link at path is
// replaced, never followed. 0, or -1 with errno.
int WriteDieFileAtomic(const std::string& path, const std::string& data, mode_t mode);

// Opens a record file a user named (appended to line by line): made with mode
// when missing, never through a link, never a FIFO or a device, and never
// another user's file. The descriptor (O_APPEND, close-on-exec), or -1 with
// errno and *why (when given) the reason, for a line that names path.
int OpenRecordFile(const std::string& path, mode_t mode, std::string* why);

// How long a lock of the die is waited for before the caller gives up.
inline constexpr int kDieLockWaitMs = 5000;
// flock(fd, op) (LOCK_SH or LOCK_EX) that waits at most kDieLockWaitMs: a
// process that holds a lock of the die (path, for the line) for longer ends
// the wait with a line on stderr that names the file, and the call fails with
// EBUSY. 0, or -1 with errno.
int LockDieFile(int fd, int op, const std::string& path);

}  // namespace internal
}  // namespace emu
}  // namespace zn

#endif  // ZN_EMULATOR_SRC_DIE_FILES_H_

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

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace zn {
namespace emu {
namespace internal {

// Modes of the die's files and folders in one root.
struct DieModes {
  mode_t file = 0600;
  mode_t dir = 0700;
  // The group a shared root's owner shares the die with (the root folder's),
  // whose members' files and folders the die uses; kNoGroup in a private root.
  static constexpr gid_t kNoGroup = static_cast<gid_t>(-1);
  gid_t group = kNoGroup;
};
// The modes that a root folder of this mode and group gives: 0660 and 0770
// when its group may write it (its owner shares the die with that group),
// 0600 and 0700 otherwise; never anything for other users.
DieModes ModesFromRootMode(mode_t root_mode, gid_t root_group);
// The modes of a root (as the die's start-up found its folder), and of the
// current root; the private ones before that.
DieModes ModesOfRoot(const std::string& root);
DieModes CurrentDieModes();
// Remembers the modes of a root, once its folder passed its checks.
void SetRootModes(const std::string& root, const DieModes& modes);

// Prints a line that refuses a root or a file of the die on stderr. The
// first of a process is printed once more as it ends (exit): the lines a
// program prints about the board it then misses ("Cannot open file
// /dev/znmem", a failed pool) come after it, and the line that says what to
// do should also be the last one read. A program that stops on the refusal
// (StartDie) does not repeat it.
void ReportRefusal(const std::string& line);
// The refusals and give-ups this process printed so far (ReportRefusal and
// LockDieFile's line): a failure that raised none has not been told.
unsigned LinesSaid();
// The first refusal is not printed again at exit: the program stops on it,
// so it is the last line already.
void KeepRefusalLast();

// Whether a file or folder of the die that is there (st its status) may be
// used: it is this user's, or in a root shared with a group that group's, and
// nobody else may read or write it (a folder of this user that others may
// reach is closed to them by MakeDieDir first). Otherwise the die never takes
// it: one line on stderr says why (once per path and process) and the call
// fails with EACCES. 0, or -1.
int CheckDieEntry(const std::string& path, const struct stat& st);

// "owner uid U, mode M" (M in octal, four digits), for the lines that
// refuse a root or a file of the die.
std::string OwnerAndMode(uid_t owner, mode_t mode);

// Makes a folder of the die (its parent exists) with mode dir, or takes the
// folder that is there: a link or anything other than a folder is refused
// (ENOTDIR), and so is one that CheckDieEntry refuses. A folder of this user
// with more rights than dir loses them. 0, or -1 with errno.
int MakeDieDir(const std::string& path, mode_t dir);
// MakeDieDir for every folder of rel ("/a/b/c": a, a/b and a/b/c) under
// root, which exists.
int MakeDieDirs(const std::string& root, const std::string& rel, mode_t dir);

// Opens a file of the die: flags are open's (O_CREAT makes it with mode when
// missing, exactly that mode whatever the umask); never through a link
// (ELOOP), never waiting on a FIFO or a device (anything that is not a regular
// file is refused with EINVAL), never one that CheckDieEntry refuses (another
// user's, or one that others may read or write: EACCES). With O_CREAT, an
// existing file of this user with more rights than mode (execute bits) loses
// them. The descriptor (close-on-exec), or -1 with errno.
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
// when missing, never through a link, never a FIFO or a device, never another
// user's file and never a second name of a file (a hard link: what the record
// would be appended to is another file's). The descriptor (O_APPEND,
// close-on-exec), or -1 with errno and *why (when given) the reason, for a
// line that names path.
int OpenRecordFile(const std::string& path, mode_t mode, std::string* why);

// How long a lock of the die is waited for before the caller gives up.
inline constexpr int kDieLockWaitMs = 5000;
// flock(fd, op) (LOCK_SH or LOCK_EX) that waits at most kDieLockWaitMs: a
// process that holds a lock of the die (path, for the line) for longer ends
// the wait with a line on stderr that names the file, the holder where the
// system shows it and what to do, and the call fails with EBUSY. Once this
// process gave up on a lock, its next waits for it within the bound (the
// other steps of the same request) fail at once, without another line, while
// the lock is still held. 0, or -1 with errno.
int LockDieFile(int fd, int op, const std::string& path);

}  // namespace internal
}  // namespace emu
}  // namespace zn

#endif  // ZN_EMULATOR_SRC_DIE_FILES_H_

// Whole-file reads and writes of the die's files through the platform seam
// (paths are placed as MapPath places them), and of the files a user names
// (used as given).
#ifndef ZN_PLATFORM_FILES_H_
#define ZN_PLATFORM_FILES_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace zn {
namespace platform {

// Reads at most limit bytes from the start of the file into *out (a caller
// that must refuse bigger files passes its maximum + 1 and checks the size).
// 0, or -1 with errno when the file cannot be opened or read.
int ReadFileUpTo(const std::string& path, size_t limit, std::string* out);

// Reads at most limit bytes of a file that anyone may have placed at path
// (a shared folder such as the die's /dev/shm) as ReadFileUpTo does, but
// never through a link at path and never waiting on a FIFO or device there.
// *age_ns receives how long ago the file that was read was last modified
// (negative for a time stamp ahead): the file system stamps files with the
// machine's wall clock, so the age is taken on that clock, and a wall-clock
// setting stored for the emulated die moves neither side. 0, or -1 with errno.
int ReadSharedFileUpTo(const std::string& path, size_t limit, std::string* out, long long* age_ns);

// Reads at most limit bytes of a file of the die (placed as MapPath places
// it) as ReadSharedFileUpTo does: never through a link at path (ELOOP) and
// never waiting on a FIFO or device there (EINVAL for anything that is not a
// regular file, a folder included), with *st the status of the file
// that was read (its owner and mode, for a caller that takes only a file
// private to its user, such as a settings file holding a password). 0, or -1
// with errno.
int ReadDieFileUpTo(const std::string& path, size_t limit, std::string* out, struct stat* st);

// Opens a file a user named for reading, as given: never MapPath'ed (an IV
// under /dev is the user's file, not the emulated die's) and never waiting (a
// FIFO with no writer would block the open, and one with a writer the reads,
// for ever). The descriptor (blocking reads again, close-on-exec), or -1 with
// errno: EISDIR for a folder, EINVAL for anything else that is not a regular
// file (a FIFO, a device, a socket), or the open's own error.
int OpenRegularFile(const std::string& path);

// Opens a file a program appends to under a name of its own (a log, a table
// of rows, in the working folder or one it was given), creating it with mode
// when missing. Only the program's own file is appended to: never through a
// link at path (ELOOP), never waiting: a FIFO, a device or a socket there is
// refused (EINVAL), a folder too (EISDIR), and so is a regular file that
// another user owns or that has a second name (EEXIST: another user who may
// write the folder could have planted it, or linked a file of this user's
// there). The descriptor (O_APPEND, blocking writes, close-on-exec), or -1
// with errno; UserFileError words it.
int OpenAppendFile(const std::string& path, mode_t mode = 0600);

// OpenAppendFile for a log a program writes under a name of its own: what
// OpenAppendFile refuses as not the program's own (a link, another user's
// file, also one this user may not open, a file with a second name) is
// replaced by a new empty log, made under a fresh hidden name beside path
// (O_EXCL) and renamed over path, so that nothing planted there is followed,
// written or emptied; a FIFO, a device, a socket or a folder is still
// refused, and where the folder keeps what is there from being replaced (a
// sticky folder and another user's file) the rename's error (EPERM) is given.
// truncate empties the file once it is open; readable opens it for reading
// too (O_RDWR), for a log that copies itself through its descriptor.
int OpenLogFile(const std::string& path, bool truncate = false, mode_t mode = 0600, bool readable = false);

// Whether the process may make files in the folder dir, found out without a
// file at a fixed name: an unnamed file (O_TMPFILE) is made and dropped, or,
// where the file system has none, a new file under a fresh hidden name
// (O_EXCL: nothing planted is followed, emptied or waited on) is made and
// removed. 0, or -1 with errno.
int ProbeWritableFolder(const std::string& dir);

// Copies the whole of the regular file open for reading at fd (from its
// start, whatever its offset) to path as WriteFileReplacing writes: a new file
// beside path renamed over it (a link there is replaced, never followed), with
// mode. For a file that cannot be renamed into path's folder (another file
// system). 0, or -1 with errno (path untouched then).
int CopyFileReplacing(int fd, const std::string& path, mode_t mode = 0600);

// Writes all n bytes to fd (a short write goes on where it stopped, an
// interrupted one again). 0, or -1 with errno (EIO for a write that took
// nothing); *written (when given) receives the bytes written.
int WriteAll(int fd, const void* data, size_t n, size_t* written = nullptr);

// Reads at most limit bytes from the start of a file a user named, opened as
// OpenRegularFile opens it. 0, or -1 with errno as OpenRegularFile sets it or
// the read's error.
int ReadRegularFileUpTo(const std::string& path, size_t limit, std::string* out);

// The reason for an errno value that OpenRegularFile, ReadRegularFileUpTo or
// OpenAppendFile set, for a message: strerror's text, except that EINVAL from
// them says "not a regular file" and EEXIST (OpenAppendFile's refusal of a
// file that is not the program's own) "another user's file or a second name
// of a file".
std::string RegularFileErrorText(int err);

// "PATH: REASON" for an errno value that OpenRegularFile or
// ReadRegularFileUpTo set: the one form in which every program names a file
// it was given and could not take (PATH as PrintableFileName gives it).
std::string UserFileError(const std::string& path, int err);

// A file name a user gave, for a line of a message: control characters
// C-style escaped ("\n", "\t", "\r", "\x1b"), and so the backslash ("\\"),
// so that a name cannot break a refusal into lines nor forge one, nor move
// the cursor of a terminal; every other byte as it is.
std::string PrintableFileName(const std::string& path);

// Reads the whole of a file a user named (an argument, an option's value, a
// configuration file in the working folder), opened as OpenRegularFile opens
// it, when it holds at most max_bytes bytes. At most max_bytes + 1 bytes are
// read whatever size the file claims, so a sparse file or a growing one costs
// no more. True, or false with *error as UserFileError gives it, or
// "PATH: larger than N bytes" for a longer file.
// *st (when given) receives the status of the file that was read, taken from
// the descriptor it was read through (its owner, for a caller that refuses
// another user's file).
bool ReadUserFile(const std::string& path, size_t max_bytes, std::string* out, std::string* error,
                  struct stat* st = nullptr);

// Who else may change what is in a folder, for a caller that takes a file or
// folder found there only when no other user could have put it there. Root's
// entries are nobody else's: root may replace any file anyway. A folder's
// group write bit is its owner's choice to share it with the group, and is
// not counted.
// Whether the entry whose status st holds belongs to a user other than the one
// the process runs as (and not to root).
bool OwnedByAnotherUser(const struct stat& st);
// Whether another user may make entries in the folder whose status is folder:
// it is another user's, or anyone may write it (sticky or not).
bool OthersMayWrite(const struct stat& folder);
// Whether another user may also rename or remove this user's entries there:
// OthersMayWrite, except that a sticky folder keeps each user's entries to
// their owner.
bool OthersMayTakeEntries(const struct stat& folder);

// The IV files a user names (an encrypted model's, the file programs'): a
// regular file of kIvBytes to kMaxIvFileBytes bytes whose first kIvBytes are
// the IV. Bytes after them are not used; a far longer file (a sparse file, a
// wrong path) is no IV file, and a shorter one padded out would give an IV
// nobody chose (all zero for an empty file).
constexpr size_t kIvBytes = 16;
constexpr size_t kMaxIvFileBytes = 4096;

enum class IvFileStatus {
  kOk,
  kUnreadable,  // errno as ReadRegularFileUpTo sets it
  kTooLarge,    // more than kMaxIvFileBytes
  kTooShort,    // fewer than kIvBytes; *size says how many
};

// Reads the IV of the file at path (opened as OpenRegularFile opens it) into
// iv; each caller words the failure in its own message. *size (when given)
// receives the bytes read.
IvFileStatus ReadIvFile(const std::string& path, unsigned char iv[kIvBytes], size_t* size = nullptr);

// Writes bytes to path (placed as MapPath places it) as a PrivateFileWriter
// does, but readable by all (mode 0644): a reader never meets a half-written
// file, and a link at path or planted beside it is never followed. 0, or -1
// with errno; *written (when given) receives the bytes written before a
// failure.
int WriteFileReplacing(const std::string& path, const std::string& bytes, size_t* written = nullptr);

// A file only its owner may read, written whole or not at all. The bytes go to
// a new unnamed file in path's folder (O_TMPFILE, mode 0600), so a process
// killed before Commit leaves nothing behind; Commit flushes it to disk and
// links it at path where nothing is there (one step: a kill leaves no file or
// the whole one). Where something is at path, Commit links the file under a
// fresh hidden name beside path and renames that over path, so a link at path
// is replaced, never followed; a kill between the two steps leaves path as it
// was and the complete new file under its hidden name. A reader never meets a
// partial file. Where the file system has no unnamed files, the temporary file
// is a hidden one beside path from the start, created with O_EXCL|O_NOFOLLOW
// (nothing planted there is followed or reused). Until Commit succeeds, path is
// untouched and the destructor removes any temporary name. The path is the
// caller's own file, used as given (not MapPath'ed). Create the writer only
// once the input is read: the fallback's hidden file exists from then on.
class PrivateFileWriter {
 public:
  // mode: the file's mode once created (0600 unless the caller's file is
  // meant for everyone to read).
  explicit PrivateFileWriter(const std::string& path, mode_t mode = 0600);
  ~PrivateFileWriter();
  PrivateFileWriter(const PrivateFileWriter&) = delete;
  PrivateFileWriter& operator=(const PrivateFileWriter&) = delete;

  // False when the temporary file could not be created (error() says why).
  bool ok() const { return fd_ >= 0; }
  // Appends n bytes. After a failed write every later Write and the Commit
  // fail with the first error.
  bool Write(const void* data, size_t n);
  // 0 once the file is in place; -1 with errno otherwise (the temporary
  // file is removed).
  int Commit();
  // The first error seen (an errno value), 0 when none.
  int error() const { return err_; }
  // Bytes written to the temporary file so far.
  size_t written() const { return written_; }

 private:
  std::string path_;
  // The hidden name's stem beside path: the folder, ".", the file's name and
  // "." (a random suffix follows).
  std::string stem_;
  // The temporary file's name while it has one (always in the fallback; for
  // an unnamed file, from its hidden link on).
  std::string tmp_;
  bool unnamed_ = false;
  int fd_ = -1;
  int err_ = 0;
  size_t written_ = 0;
};

}  // namespace platform
}  // namespace zn

#endif  // ZN_PLATFORM_FILES_H_

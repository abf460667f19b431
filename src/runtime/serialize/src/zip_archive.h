// Minimal zip (PKWARE APPNOTE with zip64) writer and reader under the model
// file container. The writer emits entries strictly in order through a
// positioned output callback; the reader trusts nothing it reads: every
// offset, size and count is checked against the archive length before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zn {
namespace serialize {
namespace detail {

enum class ZipError {
  kNone = 0,
  kUndefined,
  kTooManyFiles,
  kFileTooLarge,
  kUnsupportedMethod,
  kUnsupportedEncryption,
  kUnsupportedFeature,
  kFailedFindingCentralDir,
  kNotAnArchive,
  kInvalidHeaderOrCorrupted,
  kUnsupportedMultidisk,
  kDecompressionFailed,
  kCompressionFailed,
  kUnexpectedDecompressedSize,
  kCrcCheckFailed,
  kUnsupportedCdirSize,
  kAllocFailed,
  kFileReadFailed,
  kFileWriteFailed,
  kInvalidParameter,
  kInvalidFilename,
  kInternalError,
  kFileNotFound,
  kArchiveTooLarge,
  kWriteCallbackFailed,
};

const char* ZipErrorString(ZipError err);

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kZip64LocatorSize = 20;
constexpr uint64_t kZip32Max = 0xFFFFFFFFull;

// Size of the zip64 extended-information field the writer puts into a local
// header for an entry of `size` bytes whose header starts at `header_offset`
// (0 when the field is not needed).
size_t Zip64LocalFieldSize(uint64_t header_offset, uint64_t size);

class ZipWriter {
 public:
  // Called with the archive offset to write at, the bytes and their count;
  // returns the number of bytes accepted.
  using WriteFn = std::function<size_t(uint64_t, const void*, size_t)>;

  explicit ZipWriter(WriteFn write);

  // Adds one entry. level 0 stores the data, 1..9 deflates it. The local
  // extra bytes follow the zip64 field (if any) in the local header only.
  bool AddMem(const std::string& name, const void* data, size_t size, int level, const void* local_extra,
              uint16_t local_extra_len);
  // Writes the central directory, the zip64 end record and locator and the
  // classic end record.
  bool Finalize();

  uint64_t ArchiveSize() const { return archive_size_; }
  ZipError TakeLastError() {
    ZipError e = last_error_;
    last_error_ = ZipError::kNone;
    return e;
  }

 private:
  struct Entry {
    std::string name;
    uint32_t crc;
    uint64_t comp_size;
    uint64_t uncomp_size;
    uint16_t method;
    uint16_t flags;
    uint16_t version_needed;
    uint64_t local_header_ofs;
  };
  bool Write(const void* data, size_t n);

  WriteFn write_;
  uint64_t archive_size_ = 0;
  bool finalized_ = false;
  ZipError last_error_ = ZipError::kNone;
  std::vector<Entry> entries_;
};

struct ZipStat {
  uint32_t index;
  std::string name;
  uint16_t method;
  uint16_t flags;
  uint32_t crc;
  uint64_t comp_size;
  uint64_t uncomp_size;
  uint64_t local_header_ofs;
};

class ZipReader {
 public:
  // Copies up to n bytes from archive offset pos into buf, returns the count.
  using ReadFn = std::function<size_t(uint64_t, void*, size_t)>;

  ZipReader(ReadFn read, uint64_t archive_size);

  // Reads and validates the end records and the central directory.
  bool Init();
  bool initialized() const { return initialized_; }
  size_t NumFiles() const { return entries_.size(); }
  bool GetFilename(size_t index, std::string* name);
  // Index of the entry named exactly `name`, -1 (error kFileNotFound) if none.
  int64_t Locate(const std::string& name);
  bool Stat(int64_t index, ZipStat* stat);
  // False (with the error set) when entry `index` cannot be extracted at all:
  // encrypted, or stored with a method other than store and deflate. Callers
  // ask before they allocate the entry's declared size, which is only bounded
  // by the archive for the two methods this reader knows.
  bool CheckExtractable(int64_t index);
  // Extracts entry `index` into buf of buf_size bytes (exactly its size),
  // checking the CRC-32.
  bool Extract(int64_t index, void* buf, size_t buf_size);
  void SetError(ZipError e) { last_error_ = e; }
  ZipError TakeLastError() {
    ZipError e = last_error_;
    last_error_ = ZipError::kNone;
    return e;
  }

 private:
  bool ReadExact(uint64_t pos, void* buf, size_t n);
  bool ReadCentral(uint64_t cd_ofs, uint64_t cd_size, uint64_t count);

  ReadFn read_;
  uint64_t archive_size_;
  bool initialized_ = false;
  ZipError last_error_ = ZipError::kNone;
  std::vector<ZipStat> entries_;
};

}  // namespace detail
}  // namespace serialize
}  // namespace zn

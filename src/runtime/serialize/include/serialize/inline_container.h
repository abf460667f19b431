// The model file container: a zip archive whose entries all lie in one top
// directory (the archive name), whose record data start at 64-byte aligned
// offsets, and which always holds the version record ".data/version".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <istream>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zn {
namespace platform {
class PrivateFileWriter;
}  // namespace platform
namespace serialize {

namespace detail {
class ZipWriter;
class ZipReader;
struct ZipStat;

// Fills padding_buf with the alignment extra field ("FB", 16-bit length,
// that many "Z" bytes) that puts the data of an entry whose local header
// starts at `cursor` on a 64-byte boundary; returns the field's length.
size_t getPadding(size_t cursor, size_t filename_size, size_t size, std::string& padding_buf);
}  // namespace detail

constexpr uint64_t kFieldAlignment = 64;

// Abstract byte source of the reader.
class ReadAdapterInterface {
 public:
  virtual size_t size() const = 0;
  virtual size_t read(uint64_t pos, void* buf, size_t n, const char* what = "") const = 0;
  virtual ~ReadAdapterInterface();
  // False when the source could not be opened or measured.
  virtual bool ok() const { return true; }
};

class FileAdapter final : public ReadAdapterInterface {
 public:
  explicit FileAdapter(const std::string& file_name);
  size_t size() const override;
  size_t read(uint64_t pos, void* buf, size_t n, const char* what = "") const override;
  bool ok() const override { return ok_; }
  ~FileAdapter() override;

 private:
  struct RAIIFile {
    FILE* fp_ = nullptr;
    explicit RAIIFile(const std::string& file_name);
    ~RAIIFile();
  };
  RAIIFile file_;
  uint64_t size_ = 0;
  bool ok_ = false;
};

class IStreamAdapter final : public ReadAdapterInterface {
 public:
  explicit IStreamAdapter(std::istream* istream);
  size_t size() const override;
  size_t read(uint64_t pos, void* buf, size_t n, const char* what = "") const override;
  bool ok() const override { return ok_; }
  ~IStreamAdapter() override;

 private:
  bool validate(const char* what) const;
  std::istream* istream_;
  size_t size_ = 0;
  bool ok_ = false;
};

// Reads from a caller's buffer, never past its length.
class BufferAdapter final : public ReadAdapterInterface {
 public:
  BufferAdapter(const void* data, size_t size);
  size_t size() const override;
  size_t read(uint64_t pos, void* buf, size_t n, const char* what = "") const override;
  ~BufferAdapter() override;

 private:
  const char* data_;
  size_t size_;
};

class StreamWriter {
 public:
  explicit StreamWriter(const std::string& path);
  explicit StreamWriter(const std::function<size_t(const void*, size_t)>& writer);
  // The archive named as StreamWriter(path) would name it, its bytes handed
  // to writer (a caller that writes the file its own way, e.g. privately
  // beside path and renamed into place).
  StreamWriter(const std::string& path, const std::function<size_t(const void*, size_t)>& writer);
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  void writeRecord(const std::string& name, const void* data, size_t size, bool compress = false);
  void setMinVersion(uint64_t version);
  const std::set<std::string>& getAllWrittenRecords() const { return files_written_; }
  void writeEndOfFile();
  const std::string& archiveName() const { return archive_name_; }

 private:
  void setup(const std::string& file_name);
  void valid(const char* what, const char* info = "");
  size_t write(uint64_t pos, const void* data, size_t n);

  uint64_t current_pos_ = 0;
  std::set<std::string> files_written_;
  std::unique_ptr<detail::ZipWriter> ar_;
  std::string archive_name_;
  std::string archive_name_plus_slash_;
  std::string padding_;
  // The output file of a writer built from a path (null otherwise): a new
  // file beside the path, put in place whole by writeEndOfFile.
  std::unique_ptr<platform::PrivateFileWriter> file_stream_;
  std::function<size_t(const void*, size_t)> writer_func_;
  uint64_t version_ = 0;
  bool finalized_ = false;
  bool err_seen_ = false;
};

class StreamReader {
 public:
  using Alloc = std::function<void*(size_t)>;
  using Deleter = std::function<bool(void*)>;

  explicit StreamReader(const std::string& file_name);
  explicit StreamReader(std::istream* in);
  StreamReader(const void* data, size_t size);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  bool Status() const { return status_; }

  // Extracts a record into a new buffer that belongs to the caller: free()
  // it, or hand it back through freeRecord(name), never both.
  std::pair<void*, size_t> getRecord(const std::string& name);
  std::pair<void*, size_t> getRecord(const std::string& name, const Alloc& alloc, const Deleter& deleter);
  // Extracts a record into *out, read in place for a stored record (whose
  // size the archive bounds). False, with the reason logged and *out empty,
  // when the record is missing or cannot be read (its CRC-32 included).
  bool getRecord(const std::string& name, std::string* out);
  // The same for a record that holds a document (a graph document or a
  // configuration, not weights): one that would inflate past
  // zn::MaxInflatedDocumentBytes of the bytes it is kept in is refused
  // before it is inflated. *stored: those bytes (its size when stored).
  bool getDocumentRecord(const std::string& name, std::string* out, size_t* stored);
  bool freeRecord(const std::string& name);
  bool hasRecord(const std::string& name);
  size_t getRecordID(const std::string& name);
  size_t getRecordOffset(const std::string& name);
  std::vector<std::string> getAllRecords();
  size_t read(uint64_t pos, char* buf, size_t n);
  uint64_t version() const { return version_; }
  const std::string& archiveName() const { return archive_name_; }

 private:
  // Finds a record and its archive entry; false (the reason recorded) when
  // there is none.
  bool locateRecord(const std::string& name, int64_t* idx, detail::ZipStat* st);
  // Extracts the record at idx, of size bytes, into *out (emptied on failure).
  bool extractInto(int64_t idx, uint64_t size, const std::string& name, std::string* out);
  struct CachedRecord {
    void* data;
    size_t size;
    Deleter deleter;
  };
  bool init();
  bool valid(const char* what, const char* info = "");

  std::unique_ptr<detail::ZipReader> ar_;
  std::unique_ptr<ReadAdapterInterface> in_;
  std::unordered_map<std::string, CachedRecord> records_;
  std::string archive_name_;
  std::string archive_name_plus_slash_;
  uint64_t version_ = 0;
  bool status_ = false;
  void* version_buf_ = nullptr;
};

}  // namespace serialize
}  // namespace zn

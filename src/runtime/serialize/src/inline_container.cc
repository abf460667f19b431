// StreamWriter and StreamReader: model files as zip archives with one top
// directory, 64-byte aligned record data and a version record.
#include "serialize/inline_container.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/json_depth.h"
#include "platform/files.h"
#include "serialize/diagnosis.h"
#include "zip_archive.h"

namespace zn {
namespace serialize {

using detail::ZipError;
using detail::ZipErrorString;

namespace {
const char kVersionRecord[] = ".data/version";
// getAllRecords reads names into a buffer of this size (names are cut to it).
constexpr size_t kMaxNameBuffer = 512;

std::string ArchiveNameFromPath(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  if (dot != std::string::npos && dot >= base) return path.substr(base, dot - base);
  return path.substr(base);
}
}  // namespace

namespace detail {
size_t getPadding(size_t cursor, size_t filename_size, size_t size, std::string& padding_buf) {
  const size_t start = cursor + kLocalHeaderSize + filename_size + Zip64LocalFieldSize(cursor, size) + 4;
  const size_t mod = start % kFieldAlignment;
  const size_t padding_size = (kFieldAlignment - mod) % kFieldAlignment;
  const size_t field_size = 4 + padding_size;
  if (padding_buf.size() < field_size) padding_buf.resize(field_size, 'Z');
  padding_buf[0] = 'F';
  padding_buf[1] = 'B';
  padding_buf[2] = static_cast<char>(padding_size & 0xFF);
  padding_buf[3] = static_cast<char>(padding_size >> 8);
  return field_size;
}
}  // namespace detail

// ---------------------------------------------------------------- writer

StreamWriter::StreamWriter(const std::string& path) : archive_name_(ArchiveNameFromPath(path)) { setup(path); }

StreamWriter::StreamWriter(const std::function<size_t(const void*, size_t)>& writer)
    : archive_name_("archive"), writer_func_(writer) {
  setup(archive_name_);
}

StreamWriter::StreamWriter(const std::string& path, const std::function<size_t(const void*, size_t)>& writer)
    : archive_name_(ArchiveNameFromPath(path)), writer_func_(writer) {
  setup(path);
}

StreamWriter::~StreamWriter() {
  if (!finalized_) writeEndOfFile();
  // A file not put in place (a failed step) is removed with its writer.
  file_stream_.reset();
}

void StreamWriter::setup(const std::string& file_name) {
  archive_name_plus_slash_ = archive_name_ + "/";
  if (archive_name_.empty()) {
    ZNS_FATAL() << "invalid file name: " << file_name;
  }
  if (!writer_func_) {
    // A model file is written whole or not at all: into a new file beside
    // the name (mode 0644, for every reader of models) that writeEndOfFile
    // renames over it. A link at the name is replaced, never followed, and a
    // writer killed or failing midway leaves the old file as it was.
    file_stream_ = std::make_unique<platform::PrivateFileWriter>(file_name, 0644);
    if (!file_stream_->ok()) file_stream_.reset();
    valid("opening archive ", file_name.c_str());
    ZNS_CHECK(file_stream_) << "File " << file_name << " cannot be opened.";
    writer_func_ = [this](const void* buf, size_t nbytes) -> size_t {
      return file_stream_ && file_stream_->Write(buf, nbytes) ? nbytes : 0;
    };
  }
  ar_ = std::make_unique<detail::ZipWriter>(
      [this](uint64_t pos, const void* buf, size_t n) { return write(pos, buf, n); });
  valid("initializing archive ", file_name.c_str());
}

size_t StreamWriter::write(uint64_t pos, const void* data, size_t n) {
  if (pos != current_pos_) {
    ZNS_FATAL() << "unexpected pos " << current_pos_ << " vs " << pos;
  }
  const size_t ret = writer_func_(data, n);
  if (ret != n) err_seen_ = true;
  current_pos_ += ret;
  return ret;
}

void StreamWriter::valid(const char* what, const char* info) {
  const ZipError err = ar_ ? ar_->TakeLastError() : ZipError::kNone;
  if (err != ZipError::kNone) {
    ZNS_FATAL() << "StreamWriter failed " << what << info << ": " << ZipErrorString(err);
  }
  if (err_seen_) {
    ZNS_FATAL() << "StreamWriter failed " << what << info << ".";
  }
}

void StreamWriter::writeRecord(const std::string& name, const void* data, size_t size, bool compress) {
  ZNS_CHECK(!finalized_);
  ZNS_CHECK(!archive_name_plus_slash_.empty());
  ZNS_CHECK(files_written_.count(name) == 0) << "Tried to serialize file twice: " << name;
  const std::string full_name = archive_name_plus_slash_ + name;
  const size_t padding_size = detail::getPadding(ar_->ArchiveSize(), full_name.size(), size, padding_);
  ar_->AddMem(full_name, data, size, compress ? 9 : 0, padding_.data(), static_cast<uint16_t>(padding_size));
  valid("writing file ", name.c_str());
  files_written_.insert(name);
}

void StreamWriter::setMinVersion(uint64_t version) { version_ = std::max(version, version_); }

void StreamWriter::writeEndOfFile() {
  if (files_written_.count(kVersionRecord) == 0) {
    const std::string version = std::to_string(version_) + "\n";
    writeRecord(kVersionRecord, version.c_str(), version.size());
  }
  ZNS_CHECK(!finalized_);
  finalized_ = true;
  ar_->Finalize();
  valid("writing central directory for archive ", archive_name_.c_str());
  if (file_stream_) {
    // Flushed to disk and put in place; a failure there is a failed write of
    // the archive's end, not a model file reported written.
    if (file_stream_->Commit() != 0) err_seen_ = true;
    file_stream_.reset();
    valid("writing central directory for archive ", archive_name_.c_str());
  }
}

// ---------------------------------------------------------------- reader

StreamReader::StreamReader(const std::string& file_name) : in_(std::make_unique<FileAdapter>(file_name)) {
  status_ = init();
}

StreamReader::StreamReader(std::istream* in) : in_(std::make_unique<IStreamAdapter>(in)) { status_ = init(); }

StreamReader::StreamReader(const void* data, size_t size) : in_(std::make_unique<BufferAdapter>(data, size)) {
  status_ = init();
}

StreamReader::~StreamReader() {
  if (ar_) ar_->TakeLastError();
  std::free(version_buf_);
  // Buffers handed out by getRecord belong to their callers.
}

bool StreamReader::valid(const char* what, const char* info) {
  const ZipError err = ar_->TakeLastError();
  if (err != ZipError::kNone) {
    ZNS_ERROR_LINE() << "StreamReader failed " << what << info << ": " << ZipErrorString(err);
    return false;
  }
  return true;
}

bool StreamReader::init() {
  const uint64_t size = in_->ok() ? in_->size() : 0;
  ar_ = std::make_unique<detail::ZipReader>(
      [this](uint64_t pos, void* buf, size_t n) { return in_->read(pos, buf, n, "reading file"); }, size);
  if (!in_->ok()) return false;  // the adapter has said why
  ar_->Init();
  if (!valid("reading zip archive")) return false;
  if (ar_->NumFiles() == 0) {
    ZNS_ERROR_LINE() << "archive does not contain any files";
    return false;
  }
  std::string first;
  ar_->GetFilename(0, &first);
  if (!valid("getting filename")) return false;
  const size_t slash = first.find('/');
  if (slash == std::string::npos) {
    ZNS_ERROR_LINE() << "file in archive is not in a subdirectory: " << first;
    return false;
  }
  archive_name_ = first.substr(0, slash);
  archive_name_plus_slash_ = archive_name_ + "/";

  // The version record belongs to the reader and is not in the record cache.
  const int64_t idx = ar_->Locate(archive_name_plus_slash_ + kVersionRecord);
  valid("locating file ", kVersionRecord);
  detail::ZipStat st;
  if (idx < 0 || !ar_->Stat(idx, &st)) {
    valid("retrieving file meta-data for ", kVersionRecord);
    ZNS_ERROR_LINE() << "archive " << archive_name_ << " has no " << kVersionRecord << " record";
    return false;
  }
  if (!ar_->CheckExtractable(idx)) {
    valid("reading file ", kVersionRecord);
    return false;
  }
  version_buf_ = std::malloc(st.uncomp_size ? st.uncomp_size : 1);
  if (version_buf_ == nullptr || !ar_->Extract(idx, version_buf_, st.uncomp_size)) {
    valid("reading file ", kVersionRecord);
    return false;
  }
  const std::string text(static_cast<const char*>(version_buf_), st.uncomp_size);
  try {
    version_ = std::stoull(text);
  } catch (const std::exception& e) {
    ZNS_ERROR_LINE() << "archive " << archive_name_ << " has an unreadable " << kVersionRecord << " record: "
                     << e.what();
    return false;
  }
  return true;
}

std::pair<void*, size_t> StreamReader::getRecord(const std::string& name) {
  return getRecord(
      name, [](size_t n) { return std::malloc(n); },
      [](void* p) {
        if (p) std::free(p);
        return true;
      });
}

std::pair<void*, size_t> StreamReader::getRecord(const std::string& name, const Alloc& alloc,
                                                 const Deleter& deleter) {
  // Every call extracts anew: a buffer handed out earlier may already have
  // been released by its owner, so it is never handed out a second time.
  const int64_t idx = ar_->Locate(archive_name_plus_slash_ + name);
  valid("locating file ", name.c_str());
  detail::ZipStat st;
  if (!ar_->Stat(idx, &st)) {
    valid("retrieving file meta-data for ", name.c_str());
    return {nullptr, 0};
  }
  // The declared size of an entry this reader cannot extract is bounded by
  // nothing: refuse it before allocating.
  if (!ar_->CheckExtractable(idx)) {
    valid("reading file ", name.c_str());
    return {nullptr, 0};
  }
  void* buf = alloc(st.uncomp_size);
  if (buf == nullptr && st.uncomp_size > 0) {
    ar_->SetError(ZipError::kAllocFailed);
    valid("reading file ", name.c_str());
    return {nullptr, 0};
  }
  if (!ar_->Extract(idx, buf, st.uncomp_size)) {
    valid("reading file ", name.c_str());
    if (buf) deleter(buf);
    return {nullptr, 0};
  }
  records_[name] = CachedRecord{buf, st.uncomp_size, deleter};
  return {buf, st.uncomp_size};
}

bool StreamReader::locateRecord(const std::string& name, int64_t* idx, detail::ZipStat* st) {
  *idx = ar_->Locate(archive_name_plus_slash_ + name);
  valid("locating file ", name.c_str());
  if (!ar_->Stat(*idx, st)) {
    valid("retrieving file meta-data for ", name.c_str());
    return false;
  }
  return true;
}

bool StreamReader::getRecord(const std::string& name, std::string* out) {
  out->clear();
  int64_t idx = 0;
  detail::ZipStat st;
  if (!locateRecord(name, &idx, &st)) return false;
  if (!ar_->CheckExtractable(idx)) {
    valid("reading file ", name.c_str());
    return false;
  }
  if (st.method != 0) {
    // A deflated record's size is the archive's claim, up to the deflate
    // ratio above its compressed bytes, until it has been inflated: it goes
    // to a buffer that is written only as far as it inflates.
    const auto rec = getRecord(name);
    if (rec.first == nullptr) return false;
    out->assign(static_cast<const char*>(rec.first), rec.second);
    freeRecord(name);
    return true;
  }
  // At most the archive's size, which holds the record.
  return extractInto(idx, st.uncomp_size, name, out);
}

bool StreamReader::extractInto(int64_t idx, uint64_t size, const std::string& name, std::string* out) {
  try {
    out->resize(size);
  } catch (const std::exception&) {
    ar_->SetError(ZipError::kAllocFailed);
    valid("reading file ", name.c_str());
    return false;
  }
  if (!ar_->Extract(idx, out->empty() ? nullptr : &(*out)[0], size)) {
    valid("reading file ", name.c_str());
    std::string().swap(*out);
    return false;
  }
  return true;
}

bool StreamReader::getDocumentRecord(const std::string& name, std::string* out, size_t* stored) {
  out->clear();
  int64_t idx = 0;
  detail::ZipStat st;
  if (!locateRecord(name, &idx, &st)) return false;
  const uint64_t most = MaxInflatedDocumentBytes(st.comp_size);
  if (st.uncomp_size > most) {
    ZNS_ERROR_LINE() << "StreamReader failed reading file " << name << ": its " << st.comp_size
                     << " bytes would inflate to " << st.uncomp_size << ", more than a document may (" << most
                     << ")";
    return false;
  }
  if (!ar_->CheckExtractable(idx)) {
    valid("reading file ", name.c_str());
    return false;
  }
  *stored = static_cast<size_t>(st.comp_size);
  // The size is bounded now: the record inflates straight into *out.
  return extractInto(idx, st.uncomp_size, name, out);
}

bool StreamReader::freeRecord(const std::string& name) {
  auto it = records_.find(name);
  if (it == records_.end()) return true;
  CachedRecord rec = std::move(it->second);
  records_.erase(it);
  return rec.deleter(rec.data);
}

bool StreamReader::hasRecord(const std::string& name) {
  if (!ar_->initialized()) return false;
  ar_->Locate(archive_name_plus_slash_ + name);
  const ZipError err = ar_->TakeLastError();
  if (err == ZipError::kNone) return true;
  if (err == ZipError::kFileNotFound) return false;
  ZNS_FATAL() << "should not reach here";
  return false;
}

size_t StreamReader::getRecordID(const std::string& name) {
  const int64_t idx = ar_->Locate(archive_name_plus_slash_ + name);
  valid("locating file ", name.c_str());
  return static_cast<size_t>(idx);
}

size_t StreamReader::getRecordOffset(const std::string& name) {
  const int64_t idx = ar_->Locate(archive_name_plus_slash_ + name);
  detail::ZipStat st;
  ar_->TakeLastError();
  if (!ar_->Stat(idx, &st)) {
    valid("retrieving file meta-data for ", name.c_str());
    return 0;
  }
  unsigned char header[detail::kLocalHeaderSize];
  if (in_->read(st.local_header_ofs, header, sizeof(header), "reading file header") != sizeof(header)) {
    ZNS_ERROR_LINE() << "StreamReader failed reading file header " << name << ": "
                     << ZipErrorString(ZipError::kFileReadFailed);
    return 0;
  }
  const size_t name_len = header[26] | (header[27] << 8);
  const size_t extra_len = header[28] | (header[29] << 8);
  return st.local_header_ofs + detail::kLocalHeaderSize + name_len + extra_len;
}

std::vector<std::string> StreamReader::getAllRecords() {
  std::vector<std::string> out;
  if (!ar_->initialized()) return out;
  for (size_t i = 0; i < ar_->NumFiles(); ++i) {
    std::string name;
    ar_->GetFilename(i, &name);
    if (name.size() >= kMaxNameBuffer) name.resize(kMaxNameBuffer - 1);
    if (name.compare(0, archive_name_plus_slash_.size(), archive_name_plus_slash_) != 0) {
      // A foreign entry is left out rather than ending the process.
      ZNS_ERROR_LINE() << "file in archive is not in a subdirectory " << archive_name_plus_slash_ << ": " << name;
      continue;
    }
    out.push_back(name.substr(archive_name_plus_slash_.size()));
  }
  return out;
}

size_t StreamReader::read(uint64_t pos, char* buf, size_t n) { return in_->read(pos, buf, n, "reading file"); }

}  // namespace serialize
}  // namespace zn

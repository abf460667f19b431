// Zip writer and reader over zlib (crc32, raw deflate). See zip_archive.h.
#include "zip_archive.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace zn {
namespace serialize {
namespace detail {
namespace {

// Deflate cannot expand data by more than about 1032:1, so a declared
// uncompressed size beyond this ratio is a forged header, refused before any
// buffer of that size is allocated.
constexpr uint64_t kMaxDeflateRatio = 1032;
// Size of the deflate output buffer and the inflate input buffer, 64 KiB. It fits zlib's uInt
// counters, which the casts further down depend on.
constexpr size_t kIoChunk = 1 << 16;
// zlib counts avail_in and avail_out in uInt, so a size_t length has to be cut into pieces. 1 GiB
// fits a 32-bit uInt, and Write caps its callback calls at the same size.
constexpr uInt kZlibChunkMax = 1u << 30;

// Zip fields are little-endian. Shifting bytes out makes the result independent of the host's byte
// order: 0x1234 becomes 34 12.
void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>(v >> 8));
}
void Put32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Put64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const unsigned char* p) {
  // The casts come before the shifts because an unsigned char promotes to int, and a top byte of
  // 0x80 or more shifted by 24 would not fit a signed 32-bit int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Get64(const unsigned char* p) {
  return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}

// crc is the running value, 0 to start. crc32_z takes a size_t length, so large buffers need no
// chunking here, unlike the deflate and inflate calls.
uint32_t Crc32(uint32_t crc, const void* data, size_t n) {
  return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), n));
}

bool HasNonAscii(const std::string& s) {
  // The cast matters where char is signed: the byte 0xC3 would otherwise compare as -61 and count
  // as ASCII.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// a + b <= limit without overflow.
bool FitsWithin(uint64_t a, uint64_t b, uint64_t limit) { return a <= limit && b <= limit - a; }

}  // namespace

const char* ZipErrorString(ZipError err) {
  // There is no default label, so a compiler can warn about an enumerator left out; a value
  // outside the enum falls through to the final return.
  switch (err) {
    case ZipError::kNone: return "no error";
    case ZipError::kUndefined: return "undefined error";
    case ZipError::kTooManyFiles: return "too many files";
    case ZipError::kFileTooLarge: return "file too large";
    case ZipError::kUnsupportedMethod: return "unsupported method";
    case ZipError::kUnsupportedEncryption: return "unsupported encryption";
    case ZipError::kUnsupportedFeature: return "unsupported feature";
    case ZipError::kFailedFindingCentralDir: return "failed finding central directory";
    case ZipError::kNotAnArchive: return "not a ZIP archive";
    case ZipError::kInvalidHeaderOrCorrupted: return "invalid header or archive is corrupted";
    case ZipError::kUnsupportedMultidisk: return "unsupported multidisk archive";
    case ZipError::kDecompressionFailed: return "decompression failed or archive is corrupted";
    case ZipError::kCompressionFailed: return "compression failed";
    case ZipError::kUnexpectedDecompressedSize: return "unexpected decompressed size";
    case ZipError::kCrcCheckFailed: return "CRC-32 check failed";
    case ZipError::kUnsupportedCdirSize: return "unsupported central directory size";
    case ZipError::kAllocFailed: return "allocation failed";
    case ZipError::kFileReadFailed: return "file read failed";
    case ZipError::kFileWriteFailed: return "file write failed";
    case ZipError::kInvalidParameter: return "invalid parameter";
    case ZipError::kInvalidFilename: return "invalid filename";
    case ZipError::kInternalError: return "internal error";
    case ZipError::kFileNotFound: return "file not found";
    case ZipError::kArchiveTooLarge: return "archive is too large";
    case ZipError::kWriteCallbackFailed: return "write calledback failed";
  }
  return "unknown error";
}

// 0xFFFFFFFF itself counts as too big, because in a 32-bit field it means that the real value is
// in the zip64 field. The result includes 4 bytes of id and length: 20 for a big size, 12 for a
// big offset, 28 for both. It depends on the uncompressed size and not on the compressed one, so
// it can be computed before AddMem runs.
size_t Zip64LocalFieldSize(uint64_t header_offset, uint64_t size) {
  const bool big_size = size >= kZip32Max;
  const bool big_ofs = header_offset >= kZip32Max;
  if (!big_size && !big_ofs) return 0;
  return 4 + (big_size ? 16 : 0) + (big_ofs ? 8 : 0);
}

// ---------------------------------------------------------------- writer

ZipWriter::ZipWriter(WriteFn write) : write_(std::move(write)) {}

// Hands the bytes to the callback in pieces and advances archive_size_, which doubles as the
// offset of the next write. A zero length succeeds without calling the callback.
bool ZipWriter::Write(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const size_t chunk = std::min(n, static_cast<size_t>(kZlibChunkMax));
    const size_t done = write_(archive_size_, p, chunk);
    // Accepted bytes are counted even when the write falls short, so archive_size_ keeps matching
    // what the callback reported. Any count other than the one requested is a failure.
    archive_size_ += done;
    if (done != chunk) {
      last_error_ = ZipError::kFileWriteFailed;
      return false;
    }
    p += chunk;
    n -= chunk;
  }
  return true;
}

// Builds the entry in memory first and then writes header and data in one forward pass. CRC and
// compressed size are known before the header goes out, so nothing has to be patched afterwards.
// Parameter, compression and size failures return before any output; only a failing Write can
// leave part of an entry behind.
bool ZipWriter::AddMem(const std::string& name, const void* data, size_t size, int level, const void* local_extra,
                       uint16_t local_extra_len) {
  if (finalized_ || level < 0 || level > 9 || (data == nullptr && size > 0)) {
    last_error_ = ZipError::kInvalidParameter;
    return false;
  }
  // The header stores the name length in 16 bits, so 65535 bytes is the longest name.
  if (name.empty() || name.size() > 0xFFFF) {
    last_error_ = ZipError::kInvalidFilename;
    return false;
  }
  if (entries_.size() >= 0xFFFFFFFFu) {
    last_error_ = ZipError::kTooManyFiles;
    return false;
  }
  // The CRC-32 of no bytes is 0, so an empty entry gets by without touching data, which may be
  // null.
  const uint32_t crc = size ? Crc32(0, data, size) : 0;
  const uint64_t header_ofs = archive_size_;

  std::string deflated;
  uint16_t method = 0;
  if (level > 0) {
    z_stream zs{};
    // Negative window bits select raw deflate without the zlib header and trailer, the form a zip
    // entry holds. Extract passes the same value to inflateInit2.
    if (deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
      last_error_ = ZipError::kCompressionFailed;
      return false;
    }
    const Bytef* in = static_cast<const Bytef*>(data);
    size_t remaining = size;
    std::unique_ptr<Bytef[]> out(new Bytef[kIoChunk]);
    int rc = Z_OK;
    // The loop body runs at least once, so an empty input still reaches deflate with Z_FINISH and
    // yields a valid, non-empty stream.
    do {
      const uInt take = static_cast<uInt>(std::min(remaining, static_cast<size_t>(kZlibChunkMax)));
      zs.next_in = const_cast<Bytef*>(in);
      zs.avail_in = take;
      in += take;
      remaining -= take;
      // Z_FINISH goes with the last piece; sending it earlier would end the stream before the rest
      // of the input is in. With 2.5 GiB the pieces are 1, 1 and 0.5 GiB, and the third one
      // finishes.
      const int flush = remaining == 0 ? Z_FINISH : Z_NO_FLUSH;
      // A completely filled output buffer may mean that deflate has more to give, so it is called
      // again until it leaves room. Only then has it taken the whole piece, and next_in can move
      // on.
      do {
        zs.next_out = out.get();
        zs.avail_out = kIoChunk;
        rc = deflate(&zs, flush);
        if (rc == Z_STREAM_ERROR) break;
        deflated.append(reinterpret_cast<char*>(out.get()), kIoChunk - zs.avail_out);
      } while (zs.avail_out == 0);
    } while (remaining > 0 && rc != Z_STREAM_ERROR);
    deflateEnd(&zs);
    // Anything short of Z_STREAM_END means an incomplete stream, which must not be written.
    // deflateEnd has already run, so this return leaks no zlib state.
    if (rc != Z_STREAM_END) {
      last_error_ = ZipError::kCompressionFailed;
      return false;
    }
    method = 8;
  }
  const size_t zip64_size = Zip64LocalFieldSize(header_ofs, size);
  const uint64_t comp_size = method ? deflated.size() : size;
  // A field of 20 or 28 bytes has slots for both sizes; 0 or 12 bytes means it has none.
  if (comp_size >= kZip32Max && zip64_size < 20) {
    // The zip64 field was sized from the uncompressed length; a deflate stream
    // that outgrew 32 bits has no room for its size there.
    last_error_ = ZipError::kFileTooLarge;
    return false;
  }
  // Both parts share one 16-bit length in the header. A local_extra_len of 65535 fits alone but
  // not beside a 28-byte zip64 field.
  if (zip64_size + local_extra_len > 0xFFFF) {
    last_error_ = ZipError::kInvalidParameter;
    return false;
  }
  const bool big_size = size >= kZip32Max;
  const bool big_ofs = header_ofs >= kZip32Max;
  const uint16_t version_needed = zip64_size ? 45 : 20;
  // Bit 11 declares the name to be UTF-8. The bytes are passed through as given, so the caller has
  // to supply UTF-8 for non-ASCII names.
  const uint16_t flags = HasNonAscii(name) ? 0x0800 : 0;

  std::string header;
  Put32(&header, kLocalHeaderSig);
  Put16(&header, version_needed);
  Put16(&header, flags);
  Put16(&header, method);
  Put16(&header, 0);  // time: the archive carries no times
  Put16(&header, 0);  // date
  Put32(&header, crc);
  // Both sizes switch to the all-ones marker together, even if the compressed size would fit,
  // because the zip64 field below then carries the pair.
  Put32(&header, big_size ? 0xFFFFFFFFu : static_cast<uint32_t>(comp_size));
  Put32(&header, big_size ? 0xFFFFFFFFu : static_cast<uint32_t>(size));
  Put16(&header, static_cast<uint16_t>(name.size()));
  Put16(&header, static_cast<uint16_t>(zip64_size + local_extra_len));
  header += name;
  if (zip64_size) {
    Put16(&header, 0x0001);
    // The length excludes the id and itself: a 28-byte field records 24. What is appended next
    // must add up to exactly this, under the same conditions as in Zip64LocalFieldSize.
    Put16(&header, static_cast<uint16_t>(zip64_size - 4));
    if (big_size) {
      Put64(&header, size);
      Put64(&header, comp_size);
    }
    if (big_ofs) Put64(&header, header_ofs);
  }
  if (local_extra_len) header.append(static_cast<const char*>(local_extra), local_extra_len);
  if (!Write(header.data(), header.size())) return false;
  if (method ? !Write(deflated.data(), deflated.size()) : !Write(data, size)) return false;

  // The entry is recorded after both writes succeed, so the central directory does not list one
  // whose data failed to go out. header_ofs was taken before the writes, since archive_size_ has
  // moved on by now.
  entries_.push_back(Entry{name, crc, comp_size, size, method, flags, version_needed, header_ofs});
  return true;
}

// Builds the directory from entries_ in the order they were added, followed by the three end
// records. It works once: AddMem and a second Finalize are refused afterwards.
bool ZipWriter::Finalize() {
  if (finalized_) {
    last_error_ = ZipError::kInvalidParameter;
    return false;
  }
  // Set before any output, so a Finalize that fails while writing cannot be repeated and append a
  // second directory.
  finalized_ = true;
  const uint64_t cd_ofs = archive_size_;
  std::string cd;
  for (const Entry& e : entries_) {
    // One big size moves both into the zip64 field. Both 32-bit fields must then hold all ones,
    // because a reader takes 64-bit values just for the fields so marked.
    const bool big_sizes = e.uncomp_size >= kZip32Max || e.comp_size >= kZip32Max;
    const bool big_ofs = e.local_header_ofs >= kZip32Max;
    std::string extra;
    if (big_sizes || big_ofs) {
      Put16(&extra, 0x0001);
      Put16(&extra, static_cast<uint16_t>((big_sizes ? 16 : 0) + (big_ofs ? 8 : 0)));
      if (big_sizes) {
        Put64(&extra, e.uncomp_size);
        Put64(&extra, e.comp_size);
      }
      if (big_ofs) Put64(&extra, e.local_header_ofs);
    }
    const uint16_t version = extra.empty() ? e.version_needed : 45;
    Put32(&cd, kCentralHeaderSig);
    Put16(&cd, version);  // made by: MS-DOS attributes, this version
    Put16(&cd, version);
    Put16(&cd, e.flags);
    Put16(&cd, e.method);
    Put16(&cd, 0);
    Put16(&cd, 0);
    Put32(&cd, e.crc);
    Put32(&cd, big_sizes ? 0xFFFFFFFFu : static_cast<uint32_t>(e.comp_size));
    Put32(&cd, big_sizes ? 0xFFFFFFFFu : static_cast<uint32_t>(e.uncomp_size));
    Put16(&cd, static_cast<uint16_t>(e.name.size()));
    Put16(&cd, static_cast<uint16_t>(extra.size()));
    Put16(&cd, 0);  // comment
    Put16(&cd, 0);  // disk
    Put16(&cd, 0);  // internal attributes
    Put32(&cd, 0);  // external attributes
    Put32(&cd, big_ofs ? 0xFFFFFFFFu : static_cast<uint32_t>(e.local_header_ofs));
    cd += e.name;
    cd += extra;
  }
  const uint64_t cd_size = cd.size();
  // The zip64 end record directly follows the directory, so its offset is known before anything is
  // written. The locator below stores it.
  const uint64_t zip64_end_ofs = cd_ofs + cd_size;
  const uint64_t n = entries_.size();
  std::string end;
  Put32(&end, kZip64EndSig);
  // The record's size field leaves out the 4-byte signature and the 8 bytes of the size itself: 56
  // - 12 = 44.
  Put64(&end, kZip64EndSize - 12);
  Put16(&end, 45);
  Put16(&end, 45);
  Put32(&end, 0);
  Put32(&end, 0);
  Put64(&end, n);
  Put64(&end, n);
  Put64(&end, cd_size);
  Put64(&end, cd_ofs);
  // The locator has to sit directly before the classic end record, since Init looks for it exactly
  // 20 bytes ahead of that record.
  Put32(&end, kZip64LocatorSig);
  Put32(&end, 0);
  Put64(&end, zip64_end_ofs);
  Put32(&end, 1);
  Put32(&end, kEndSig);
  Put16(&end, 0);
  Put16(&end, 0);
  // The classic record saturates instead of truncating: 70000 entries are stored as 65535, while
  // the zip64 record above keeps the true count. That record is written for small archives too.
  Put16(&end, static_cast<uint16_t>(std::min<uint64_t>(n, 0xFFFF)));
  Put16(&end, static_cast<uint16_t>(std::min<uint64_t>(n, 0xFFFF)));
  Put32(&end, static_cast<uint32_t>(std::min<uint64_t>(cd_size, kZip32Max)));
  Put32(&end, static_cast<uint32_t>(std::min<uint64_t>(cd_ofs, kZip32Max)));
  Put16(&end, 0);
  return Write(cd.data(), cd.size()) && Write(end.data(), end.size());
}

// ---------------------------------------------------------------- reader

ZipReader::ZipReader(ReadFn read, uint64_t archive_size) : read_(std::move(read)), archive_size_(archive_size) {}

// Reads exactly n bytes or fails. The range is checked against the archive size first, so the
// callback is not asked for bytes beyond the end. Short reads are continued from where they
// stopped.
bool ZipReader::ReadExact(uint64_t pos, void* buf, size_t n) {
  if (!FitsWithin(pos, n, archive_size_)) {
    last_error_ = ZipError::kInvalidHeaderOrCorrupted;
    return false;
  }
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    const size_t got = read_(pos, p, n);
    // A count of 0 would loop forever, and one above n would wrap n around in the subtraction
    // below.
    if (got == 0 || got > n) {
      last_error_ = ZipError::kFileReadFailed;
      return false;
    }
    pos += got;
    p += got;
    n -= got;
  }
  return true;
}

// Finds the end record, lets a zip64 record override it, checks the directory's range and then
// parses it. It may be called again, as it drops earlier entries first. initialized_ turns true
// only at the end, and GetFilename, Locate and Stat refuse to work until then.
bool ZipReader::Init() {
  entries_.clear();
  initialized_ = false;
  if (archive_size_ < kEndSize) {
    last_error_ = ZipError::kNotAnArchive;
    return false;
  }
  // The end record sits in the last 22 bytes plus up to 65535 bytes of comment.
  const uint64_t tail_len = std::min<uint64_t>(archive_size_, kEndSize + 0xFFFF);
  const uint64_t tail_ofs = archive_size_ - tail_len;
  std::vector<unsigned char> tail(tail_len);
  if (!ReadExact(tail_ofs, tail.data(), tail.size())) {
    last_error_ = ZipError::kFileReadFailed;
    return false;
  }
  // The index is signed so that the downward loop can end below 0. Starting at tail_len - 22
  // leaves room for a whole end record at each position tried, and going backwards picks the
  // signature nearest the end of the archive.
  int64_t found = -1;
  for (int64_t i = static_cast<int64_t>(tail_len - kEndSize); i >= 0; --i) {
    if (Get32(&tail[i]) == kEndSig) {
      found = i;
      break;
    }
  }
  if (found < 0) {
    last_error_ = ZipError::kFailedFindingCentralDir;
    return false;
  }
  const unsigned char* e = &tail[found];
  // found is relative to the tail buffer; the checks below need the position in the archive.
  const uint64_t end_ofs = tail_ofs + found;
  uint32_t disk = Get16(e + 4);
  uint32_t cd_disk = Get16(e + 6);
  uint64_t n_disk = Get16(e + 8);
  uint64_t n_total = Get16(e + 10);
  uint64_t cd_size = Get32(e + 12);
  uint64_t cd_ofs = Get32(e + 16);

  // With fewer than 20 bytes ahead of the end record there is no room for a locator, and the
  // subtraction would wrap around.
  if (end_ofs >= kZip64LocatorSize) {
    unsigned char loc[kZip64LocatorSize];
    if (!ReadExact(end_ofs - kZip64LocatorSize, loc, sizeof(loc))) return false;
    if (Get32(loc) == kZip64LocatorSig) {
      const uint64_t z64_ofs = Get64(loc + 8);
      if (Get32(loc + 4) != 0 || Get32(loc + 16) > 1) {
        last_error_ = ZipError::kUnsupportedMultidisk;
        return false;
      }
      // The zip64 end record has to end at or before the locator; this also keeps the fixed-size
      // read below inside the archive.
      if (!FitsWithin(z64_ofs, kZip64EndSize, end_ofs - kZip64LocatorSize)) {
        last_error_ = ZipError::kInvalidHeaderOrCorrupted;
        return false;
      }
      unsigned char z[kZip64EndSize];
      if (!ReadExact(z64_ofs, z, sizeof(z))) return false;
      if (Get32(z) != kZip64EndSig) {
        last_error_ = ZipError::kInvalidHeaderOrCorrupted;
        return false;
      }
      // Once a zip64 record is found its values replace all six classic ones, whether or not those
      // were saturated.
      disk = Get32(z + 16);
      cd_disk = Get32(z + 20);
      n_disk = Get64(z + 24);
      n_total = Get64(z + 32);
      cd_size = Get64(z + 40);
      cd_ofs = Get64(z + 48);
    }
  }
  if (disk != 0 || cd_disk != 0 || n_disk != n_total) {
    last_error_ = ZipError::kUnsupportedMultidisk;
    return false;
  }
  // A directory record takes at least 46 bytes, which bounds the count before ReadCentral reserves
  // space for it. A directory of 100 bytes can hold 2 entries at most, so a claim of 3 is refused.
  if (!FitsWithin(cd_ofs, cd_size, archive_size_) || n_total > cd_size / kCentralHeaderSize) {
    last_error_ = ZipError::kInvalidHeaderOrCorrupted;
    return false;
  }
  if (!ReadCentral(cd_ofs, cd_size, n_total)) return false;
  initialized_ = true;
  return true;
}

// Loads the whole directory into memory and turns count records into entries_. Init has already
// checked that the range lies in the archive. Failing midway leaves the entries parsed so far in
// entries_, with initialized_ still false.
bool ZipReader::ReadCentral(uint64_t cd_ofs, uint64_t cd_size, uint64_t count) {
  std::vector<unsigned char> cd;
  try {
    cd.resize(cd_size);
  } catch (const std::bad_alloc&) {
    last_error_ = ZipError::kAllocFailed;
    return false;
  }
  if (cd_size && !ReadExact(cd_ofs, cd.data(), cd.size())) return false;
  entries_.reserve(count);
  uint64_t p = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // The range test must come first: it guards the signature read and the fixed-offset reads that
    // follow.
    if (!FitsWithin(p, kCentralHeaderSize, cd_size) || Get32(&cd[p]) != kCentralHeaderSig) {
      last_error_ = ZipError::kInvalidHeaderOrCorrupted;
      return false;
    }
    const unsigned char* h = &cd[p];
    ZipStat st;
    st.index = static_cast<uint32_t>(i);
    st.flags = Get16(h + 8);
    st.method = Get16(h + 10);
    st.crc = Get32(h + 16);
    st.comp_size = Get32(h + 20);
    st.uncomp_size = Get32(h + 24);
    const uint16_t name_len = Get16(h + 28);
    const uint16_t extra_len = Get16(h + 30);
    const uint16_t comment_len = Get16(h + 32);
    const uint16_t disk_start = Get16(h + 34);
    st.local_header_ofs = Get32(h + 42);
    // The three lengths are 16-bit, so the sum stays far below any overflow. Until the next check
    // passes, name and extra bytes may lie outside cd and must not be touched.
    const uint64_t rec_len = kCentralHeaderSize + name_len + extra_len + comment_len;
    if (!FitsWithin(p, rec_len, cd_size) || disk_start != 0) {
      last_error_ = disk_start != 0 ? ZipError::kUnsupportedMultidisk : ZipError::kInvalidHeaderOrCorrupted;
      return false;
    }
    st.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_len);
    // Walk the extra fields; the zip64 one replaces the 32-bit values that
    // are all ones, in the order uncompressed size, compressed size, offset.
    const unsigned char* x = h + kCentralHeaderSize + name_len;
    size_t xo = 0;
    // An extra field starts with 4 bytes of id and length; a remainder shorter than that is
    // ignored.
    while (xo + 4 <= extra_len) {
      const uint16_t id = Get16(x + xo);
      const uint16_t len = Get16(x + xo + 2);
      if (xo + 4 + len > extra_len) {
        last_error_ = ZipError::kInvalidHeaderOrCorrupted;
        return false;
      }
      if (id == 0x0001) {
        const unsigned char* f = x + xo + 4;
        size_t fo = 0;
        // Consumes 8 bytes for a value marked with all ones and leaves others alone, so fo
        // advances only past slots that are present. If just the offset is marked, the field's
        // first 8 bytes are the offset. A marked value without 8 bytes left is an error.
        auto take = [&](uint64_t* v) {
          if (*v != kZip32Max) return true;
          if (fo + 8 > len) return false;
          *v = Get64(f + fo);
          fo += 8;
          return true;
        };
        if (!take(&st.uncomp_size) || !take(&st.comp_size) || !take(&st.local_header_ofs)) {
          last_error_ = ZipError::kInvalidHeaderOrCorrupted;
          return false;
        }
      }
      xo += 4 + len;
    }
    // Every entry must lie inside the archive; a stored entry's two sizes
    // agree; a deflated one cannot claim more than deflate can expand to.
    if (!FitsWithin(st.local_header_ofs, kLocalHeaderSize, archive_size_) ||
        !FitsWithin(st.local_header_ofs + kLocalHeaderSize, st.comp_size, archive_size_) ||
        (st.method == 0 && st.comp_size != st.uncomp_size) ||
        (st.method == 8 && st.uncomp_size / kMaxDeflateRatio > st.comp_size)) {
      // The ratio test divides rather than multiplies, so a huge declared size cannot overflow it.
      // Rounding down gives a little slack: 10 compressed bytes pass with up to 11351 declared
      // bytes, and 11352 is refused.
      last_error_ = ZipError::kInvalidHeaderOrCorrupted;
      return false;
    }
    // Entries are appended in directory order, so st.index equals the position in entries_. Locate
    // returns that index and Stat uses it as a subscript.
    entries_.push_back(std::move(st));
    p += rec_len;
  }
  return true;
}

bool ZipReader::GetFilename(size_t index, std::string* name) {
  if (!initialized_ || index >= entries_.size()) {
    last_error_ = ZipError::kInvalidParameter;
    return false;
  }
  *name = entries_[index].name;
  return true;
}

// Linear search with an exact byte comparison. If a name occurs twice, the first one in the
// directory wins.
int64_t ZipReader::Locate(const std::string& name) {
  if (!initialized_) {
    last_error_ = ZipError::kInvalidParameter;
    return -1;
  }
  for (const ZipStat& st : entries_) {
    if (st.name == name) return st.index;
  }
  last_error_ = ZipError::kFileNotFound;
  return -1;
}

bool ZipReader::Stat(int64_t index, ZipStat* stat) {
  // The sign test precedes the cast, so the -1 that Locate returns on failure can be passed on and
  // is refused here.
  if (!initialized_ || index < 0 || static_cast<uint64_t>(index) >= entries_.size()) {
    last_error_ = ZipError::kInvalidParameter;
    return false;
  }
  *stat = entries_[index];
  return true;
}

bool ZipReader::CheckExtractable(int64_t index) {
  ZipStat st;
  if (!Stat(index, &st)) return false;
  // Bit 0 of the flags marks an encrypted entry.
  if (st.flags & 1) {
    last_error_ = ZipError::kUnsupportedEncryption;
    return false;
  }
  if (st.method != 0 && st.method != 8) {
    last_error_ = ZipError::kUnsupportedMethod;
    return false;
  }
  return true;
}

// Sizes, method and CRC come from the central directory; the local header serves just to find the
// data. On failure buf may already hold part of the output, so its content counts only after a
// true result.
bool ZipReader::Extract(int64_t index, void* buf, size_t buf_size) {
  if (!CheckExtractable(index)) return false;
  ZipStat st;
  if (!Stat(index, &st)) return false;
  if (buf_size != st.uncomp_size || (buf == nullptr && buf_size > 0)) {
    last_error_ = ZipError::kInvalidParameter;
    return false;
  }
  unsigned char lh[kLocalHeaderSize];
  if (!ReadExact(st.local_header_ofs, lh, sizeof(lh))) return false;
  if (Get32(lh) != kLocalHeaderSig) {
    last_error_ = ZipError::kInvalidHeaderOrCorrupted;
    return false;
  }
  // Name and extra lengths are read from the local header because its extra field can differ from
  // the directory's: AddMem puts local_extra in the local one alone. A header at 0 with a 6-byte
  // name and 10 extra bytes puts the data at 30 + 6 + 10 = 46.
  const uint64_t data_ofs = st.local_header_ofs + kLocalHeaderSize + Get16(lh + 26) + Get16(lh + 28);
  // ReadCentral checked the entry without these two lengths, so the range is checked again with
  // them included.
  if (!FitsWithin(data_ofs, st.comp_size, archive_size_)) {
    last_error_ = ZipError::kInvalidHeaderOrCorrupted;
    return false;
  }
  if (st.method == 0) {
    if (st.uncomp_size && !ReadExact(data_ofs, buf, st.uncomp_size)) return false;
  } else {
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
      last_error_ = ZipError::kDecompressionFailed;
      return false;
    }
    std::unique_ptr<unsigned char[]> in(new unsigned char[kIoChunk]);
    uint64_t in_left = st.comp_size;
    uint64_t in_pos = data_ofs;
    unsigned char* out = static_cast<unsigned char*>(buf);
    uint64_t out_left = st.uncomp_size;
    int rc = Z_OK;
    unsigned char spare = 0;  // lets inflate show that the stream has more than declared
    while (rc != Z_STREAM_END) {
      // New input is read once inflate has used up the previous piece. If none is left before the
      // stream ends, the loop stops with rc short of Z_STREAM_END, and the entry is reported as
      // failed.
      if (zs.avail_in == 0) {
        if (in_left == 0) break;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(in_left, kIoChunk));
        if (!ReadExact(in_pos, in.get(), take)) {
          inflateEnd(&zs);
          return false;
        }
        in_pos += take;
        in_left -= take;
        zs.next_in = in.get();
        zs.avail_in = static_cast<uInt>(take);
      }
      // A full output buffer does not mean that inflate has seen the end of the stream, and it
      // needs some output room to go on. This also covers a deflated entry of declared size 0.
      const bool to_spare = out_left == 0;
      const uInt room = to_spare ? 1 : static_cast<uInt>(std::min<uint64_t>(out_left, kZlibChunkMax));
      zs.next_out = to_spare ? &spare : out;
      zs.avail_out = room;
      rc = inflate(&zs, Z_NO_FLUSH);
      // Z_BUF_ERROR only says that this call could make no progress, so it is not treated as
      // corrupt data here.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
      const uInt produced = room - zs.avail_out;
      if (to_spare && produced) {
        // Overrides rc because this same call may have returned Z_STREAM_END, which would pass the
        // check after the loop. With 5 bytes declared and 6 in the stream, the sixth lands in
        // spare and ends up here.
        rc = Z_DATA_ERROR;
        last_error_ = ZipError::kUnexpectedDecompressedSize;
        break;
      }
      out += produced;
      out_left -= produced;
      if (rc == Z_BUF_ERROR && zs.avail_in == 0 && in_left == 0) break;
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) {
      // Keeps the more specific size error set in the loop.
      if (last_error_ == ZipError::kNone) last_error_ = ZipError::kDecompressionFailed;
      return false;
    }
    // The stream ended properly but gave fewer bytes than declared, so the end of buf was not
    // filled.
    if (out_left != 0) {
      last_error_ = ZipError::kUnexpectedDecompressedSize;
      return false;
    }
  }
  // Covers stored and deflated entries alike, over the uncompressed bytes, matching what AddMem
  // computes before compression.
  if (Crc32(0, buf, st.uncomp_size) != st.crc) {
    last_error_ = ZipError::kCrcCheckFailed;
    return false;
  }
  return true;
}

}  // namespace detail
}  // namespace serialize
}  // namespace zn

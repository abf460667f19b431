// .npy reader and writer.
#include "npy.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>

#include "platform/files.h"

namespace {

struct TypeRow {
  HX_DataType dtype;
  const char* descr;
  const char* name;
  long size;
};

// Used in both directions, by ReadNpy from descr to type and by WriteNpy from type to descr. '<'
// means little-endian and '|' that byte order does not matter. Big-endian files match no row and
// are refused, since the data bytes are copied without swapping.
constexpr TypeRow kTypes[] = {
    {HX_Bool, "|b1", "bool", 1},        {HX_Int8, "|i1", "int8", 1},        {HX_Uint8, "|u1", "uint8", 1},
    {HX_Int16, "<i2", "int16", 2},      {HX_Uint16, "<u2", "uint16", 2},    {HX_Int32, "<i4", "int32", 4},
    {HX_Uint32, "<u4", "uint32", 4},    {HX_Int64, "<i8", "int64", 8},      {HX_Uint64, "<u8", "uint64", 8},
    {HX_Float32, "<f4", "float32", 4},  {HX_Float64, "<f8", "float64", 8},
};

// Upper bound of one array read from a file (bytes): far above any test or
// benchmark input, low enough that a corrupt header cannot ask for more.
constexpr long kMaxArrayBytes = 1L << 34;
// numpy's own headers are a few hundred bytes.
constexpr size_t kMaxHeaderBytes = size_t{1} << 20;

// The result is always false, so a caller can store the message and leave in one statement. error
// must not be null.
bool Fail(std::string* error, const std::string& text) {
  *error = text;
  return false;
}

// The quoted or bare value that follows 'key': in a header dictionary.
bool FindValue(const std::string& header, const std::string& key, std::string* value) {
  // The quotes are part of the search, so a key is not found inside a longer word.
  const std::string quoted = "'" + key + "'";
  size_t pos = header.find(quoted);
  if (pos == std::string::npos) return false;
  pos = header.find(':', pos + quoted.size());
  if (pos == std::string::npos) return false;
  ++pos;
  while (pos < header.size() && header[pos] == ' ') ++pos;
  if (pos >= header.size()) return false;
  if (header[pos] == '\'') {
    const size_t end = header.find('\'', pos + 1);
    if (end == std::string::npos) return false;
    *value = header.substr(pos + 1, end - pos - 1);
    return true;
  }
  // A tuple is cut at its closing parenthesis because it contains commas, where the bare case
  // below would stop. "(2, 3)" gives "2, 3".
  if (header[pos] == '(') {
    const size_t end = header.find(')', pos);
    if (end == std::string::npos) return false;
    *value = header.substr(pos + 1, end - pos - 1);
    return true;
  }
  // A bare value such as False runs up to the next comma or closing brace, without trailing
  // blanks.
  size_t end = pos;
  while (end < header.size() && header[end] != ',' && header[end] != '}') ++end;
  *value = header.substr(pos, end - pos);
  while (!value->empty() && value->back() == ' ') value->pop_back();
  return true;
}

// "2, 3" gives {2, 3} and "4," gives {4}. Empty text gives an empty shape, which stands for a
// single element. A minus sign is not a digit, so negative sizes are refused, and an L after the
// digits is skipped.
bool ParseShape(const std::string& text, std::vector<long>* shape) {
  shape->clear();
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == ',')) ++pos;
    if (pos >= text.size()) break;
    // The cast matters because isdigit is undefined for negative char values other than EOF.
    if (!std::isdigit(static_cast<unsigned char>(text[pos]))) return false;
    long dim = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      if (__builtin_mul_overflow(dim, 10L, &dim) || __builtin_add_overflow(dim, long(text[pos] - '0'), &dim)) {
        return false;
      }
      ++pos;
    }
    while (pos < text.size() && text[pos] == 'L') ++pos;
    shape->push_back(dim);
  }
  return true;
}

}  // namespace

std::string NpyDescr(HX_DataType dtype) {
  for (const auto& row : kTypes) {
    if (row.dtype == dtype) return row.descr;
  }
  return "";
}

HX_DataType NpyTypeFromName(const std::string& name) {
  for (const auto& row : kTypes) {
    if (name == row.name) return row.dtype;
  }
  return HX_Unknown;
}

long NpyElementSize(HX_DataType dtype) {
  for (const auto& row : kTypes) {
    if (row.dtype == dtype) return row.size;
  }
  // No row has size 0, so 0 marks a type that the table does not know.
  return 0;
}

bool ReadNpy(const std::string& path, NpyArray* array, std::string* error) {
  // The header is read first and the data only as far as the shape says: a
  // file's size is never taken as the amount to read (a sparse file, a device
  // behind a link).
  const int fd = zn::platform::OpenRegularFile(path);
  if (fd < 0) return Fail(error, "cannot open " + zn::platform::UserFileError(path, errno));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(fdopen(fd, "rb"), &std::fclose);
  // When fdopen fails, the pointer is null and its deleter does not run, so the descriptor must be
  // closed by hand. Otherwise fclose closes it on every way out.
  if (in == nullptr) {
    ::close(fd);
    return Fail(error, "cannot open " + path);
  }
  // Replaces the content of out, shrunk to the bytes that were read. Reaching the end of the file
  // early counts as success, so callers have to check the size; only a read error gives false.
  auto read_up_to = [&](size_t n, std::string* out) {
    out->resize(n);
    const size_t got = n == 0 ? 0 : std::fread(out->data(), 1, n, in.get());
    out->resize(got);
    return !std::ferror(in.get());
  };
  std::string bytes;
  // Twelve bytes cover the longer prefix of versions 2 and 3. In version 1 the header starts at
  // byte 10, so the last two bytes already belong to it.
  if (!read_up_to(12, &bytes)) return Fail(error, path + ": cannot be read");
  if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0) return Fail(error, path + ": not a .npy file");
  const unsigned major = static_cast<unsigned char>(bytes[6]);
  size_t header_len = 0;
  size_t header_start = 0;
  if (major == 1) {
    header_len = static_cast<unsigned char>(bytes[8]) | (static_cast<size_t>(static_cast<unsigned char>(bytes[9])) << 8);
    header_start = 10;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < 12) return Fail(error, path + ": truncated header");
    // The length is stored with its lowest byte first, so the loop starts at the highest. Bytes
    // 118, 0, 0, 0 give 118.
    for (int i = 3; i >= 0; --i) header_len = (header_len << 8) | static_cast<unsigned char>(bytes[8 + i]);
    header_start = 12;
  } else {
    return Fail(error, path + ": unsupported .npy version");
  }
  // Checked before the next read, which sizes its buffer from this number.
  if (header_len > kMaxHeaderBytes) return Fail(error, path + ": malformed header");
  std::string rest;
  // Asks only for the part not yet read: a version 1 header of 118 bytes ends at 128, and 12 are
  // present, so 116 remain. The min keeps the unsigned subtraction from wrapping when the header
  // is shorter than what was read.
  if (!read_up_to(header_start + header_len - std::min(bytes.size(), header_start + header_len), &rest)) {
    return Fail(error, path + ": cannot be read");
  }
  bytes += rest;
  // The earlier size checks guarantee at least header_start bytes, so this subtraction cannot
  // wrap.
  if (header_len > bytes.size() - header_start) return Fail(error, path + ": truncated header");
  const std::string header = bytes.substr(header_start, header_len);
  std::string descr, fortran, shape_text;
  if (!FindValue(header, "descr", &descr) || !FindValue(header, "fortran_order", &fortran) ||
      !FindValue(header, "shape", &shape_text)) {
    return Fail(error, path + ": malformed header");
  }
  if (fortran != "False") return Fail(error, path + ": Fortran order is not supported");
  array->dtype = HX_Unknown;
  for (const auto& row : kTypes) {
    if (descr == row.descr) array->dtype = row.dtype;
  }
  if (array->dtype == HX_Unknown) return Fail(error, path + ": unsupported element type " + descr);
  if (!ParseShape(shape_text, &array->shape)) return Fail(error, path + ": malformed shape");
  // Starting from the element size makes the total a count of bytes: float32 with shape {2, 3}
  // goes 4, 8, 24. A dimension of 0 gives 0, and an empty shape leaves one element.
  long total = NpyElementSize(array->dtype);
  for (long dim : array->shape) {
    if (__builtin_mul_overflow(total, dim, &total) || total > kMaxArrayBytes) {
      return Fail(error, path + ": array too large");
    }
  }
  // One byte past the shape's data tells a longer file.
  const size_t data_start = header_start + header_len;
  std::string data(bytes, std::min(bytes.size(), data_start));
  // For 24 bytes of data it asks for 25. Getting 25 means the file is longer than its shape says
  // and fewer than 24 that it is cut short; both fail the size check below.
  if (!read_up_to(static_cast<size_t>(total) + 1 - std::min(data.size(), static_cast<size_t>(total) + 1), &rest)) {
    return Fail(error, path + ": cannot be read");
  }
  data += rest;
  if (data.size() != static_cast<size_t>(total)) {
    return Fail(error, path + ": data size does not match the shape");
  }
  // The data is replaced only on success, but dtype and shape have been set by then. After a
  // failure the array may therefore hold a mixture and should not be used.
  array->data.assign(data.begin(), data.end());
  return true;
}

bool WriteNpy(const std::string& path, HX_DataType dtype, const std::vector<long>& shape, const void* data,
              std::string* error) {
  const std::string descr = NpyDescr(dtype);
  if (descr.empty()) return Fail(error, "no .npy type for element type " + std::to_string(static_cast<int>(dtype)));
  std::ostringstream dict;
  dict << "{'descr': '" << descr << "', 'fortran_order': False, 'shape': (";
  long count = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    // One dimension needs a trailing comma to be a Python tuple: {4} gives "(4,)", {2, 3} gives
    // "(2, 3)" and an empty shape "()".
    dict << shape[i] << (shape.size() == 1 ? "," : (i + 1 < shape.size() ? ", " : ""));
    count *= shape[i];
  }
  dict << "), }";
  std::string header = dict.str();
  // Magic, version and length take 10 bytes; the header ends with a newline
  // and pads the data start to a multiple of 64.
  const size_t unpadded = 10 + header.size() + 1;
  // For float32 and shape {2, 3} the dictionary has 59 characters, so unpadded is 70 and 58 blanks
  // are added; with the newline the data starts at 128. The outer remainder adds nothing when
  // unpadded is already a multiple of 64.
  header.append((64 - unpadded % 64) % 64, ' ');
  header.push_back('\n');
  // The platform's writer: a new file (mode 0644) renamed over path once
  // whole, so a link there is replaced, never followed, and a failed run
  // leaves the old output as it was.
  zn::platform::PrivateFileWriter out(path, 0644);
  if (!out.ok()) return Fail(error, "cannot create " + path);
  const char prefix[8] = {'\x93', 'N', 'U', 'M', 'P', 'Y', 1, 0};
  // Taken after padding, so it includes the blanks and the newline. Version 1 stores it in two
  // bytes, low byte first, which is how ReadNpy puts it together again.
  const uint16_t len = static_cast<uint16_t>(header.size());
  const char len_bytes[2] = {static_cast<char>(len & 0xff), static_cast<char>(len >> 8)};
  // A dimension of 0 leaves no data bytes, and data is then not touched.
  const size_t data_bytes = count > 0 ? static_cast<size_t>(count) * static_cast<size_t>(NpyElementSize(dtype)) : 0;
  // The order is the file layout, and evaluation stops at the first failure. Commit is therefore
  // reached only when every write has succeeded.
  if (!out.Write(prefix, 8) || !out.Write(len_bytes, 2) || !out.Write(header.data(), header.size()) ||
      (data_bytes > 0 && !out.Write(data, data_bytes)) || out.Commit() != 0) {
    return Fail(error, "cannot write " + path);
  }
  return true;
}

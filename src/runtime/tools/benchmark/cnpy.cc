// .npy reader and writer (see cnpy.h).
#include "cnpy.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "platform/files.h"

namespace cnpy111 {

namespace {

// Converts between .npy files and arrays in memory. Loading runs from npy_load_named through
// npy_load to load_the_npy_file, where ParseHeader leaves the stream at the first data byte, so
// the data can only be read after it. The sizes it returns are checked before NpyArray allocates
// and the bytes are read in. Saving runs from the npy_save overloads into SaveBytes, which puts
// the output of create_npy_header in front of the raw data. Failures travel as exceptions, and the
// calls share no state.
struct FileCloser {
  void operator()(FILE* fp) const {
    if (fp) std::fclose(fp);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

// Position of the first non-blank character after the ':' that follows the
// key at pos; npos when there is none.
size_t ValueStart(std::string_view header, size_t key_pos, size_t key_len) {
  // The search starts behind the key. Callers pass a length that includes the closing quote, so
  // for 'fortran_order': False it begins right at the colon.
  size_t p = header.find(':', key_pos + key_len);
  if (p == std::string_view::npos) return p;
  ++p;
  while (p < header.size() && header[p] == ' ') ++p;
  // Only blanks after the colon also give npos, so any other result is a valid index into header.
  return p < header.size() ? p : std::string_view::npos;
}

// Bytes left between the current position and the end of the file; -1 when
// the file cannot be measured.
int64_t BytesLeft(FILE* fp) {
  // Measures by seeking to the end and back. The position must be restored because the caller
  // reads the data from here next.
  const off_t here = ftello(fp);
  if (here < 0 || fseeko(fp, 0, SEEK_END) != 0) return -1;
  const off_t end = ftello(fp);
  if (end < 0 || fseeko(fp, here, SEEK_SET) != 0) return -1;
  return static_cast<int64_t>(end - here);
}

void SaveBytes(const std::string& fname, const void* data, const std::vector<uint64_t>& shape, char kind,
               uint64_t word_size, const std::string& mode) {
  if (mode != "w") throw std::invalid_argument("npy_save: only mode \"w\" is supported");
  // Starting at 1 makes an empty shape a single value, while a zero dimension makes the count 0.
  // Shape {2, 3} with word_size 4 gives count 6 and nbytes 24.
  uint64_t count = 1;
  for (uint64_t d : shape) {
    if (__builtin_mul_overflow(count, d, &count)) Fail("npy_save: shape too large for " + fname);
  }
  uint64_t nbytes = 0;
  if (__builtin_mul_overflow(count, word_size, &nbytes)) Fail("npy_save: shape too large for " + fname);
  const std::vector<char> header = create_npy_header(shape, kind, word_size);
  // The names are the tool's own (a folder and a sample's label): the array
  // goes to a new file beside the name and is renamed over it, so a link
  // there is replaced, never followed, a FIFO there never waited on, and a
  // reader never meets half an array.
  zn::platform::PrivateFileWriter file(fname, 0644);
  if (!file.ok()) Fail("npy_save: Unable to open file " + fname + ": " + std::strerror(file.error()));
  // An array without values is written as a header alone, and data is not touched then.
  if (!file.Write(header.data(), header.size()) || (nbytes > 0 && !file.Write(data, nbytes))) {
    Fail("npy_save: failed fwrite " + fname + ": " + std::strerror(file.error()));
  }
  if (file.Commit() != 0) Fail("npy_save: Unable to write file " + fname + ": " + std::strerror(errno));
}

template <typename T>
void Save(const std::string& fname, const T* data, const std::vector<uint64_t>& shape, const std::string& mode) {
  SaveBytes(fname, data, shape, map_type(typeid(T)), sizeof(T), mode);
}

}  // namespace

// An empty shape gives one value. The products are not checked here, so the caller must have
// bounded them, as load_the_npy_file does before constructing. The buffer starts zeroed.
NpyArray::NpyArray(const std::vector<uint64_t>& s, uint64_t w, bool f)
    : shape(s), word_size(w), fortran_order(f) {
  value_count = 1;
  for (uint64_t d : shape) value_count *= d;
  data = std::make_shared<std::vector<char>>(value_count * word_size);
}

std::string NpyArray::descr() const {
  if (kind == 0) return "?";
  return std::string(1, byte_order) + kind + std::to_string(word_size);
}

// Looks at the lowest-addressed byte of the integer 1: it is 1 on a little-endian host, giving
// '<', and 0 on a big-endian one, giving '>'.
char BigEndianTest() {
  const int x = 1;
  return (reinterpret_cast<const char*>(&x))[0] ? '<' : '>';
}

// Yields only the kind letter; the width comes separately from sizeof, so float and double both
// map to 'f'. A type outside these lists gives '?'.
char map_type(const std::type_info& t) {
  if (t == typeid(float) || t == typeid(double) || t == typeid(long double)) return 'f';
  if (t == typeid(int) || t == typeid(char) || t == typeid(signed char) || t == typeid(short) ||
      t == typeid(long) || t == typeid(long long)) {
    return 'i';
  }
  if (t == typeid(unsigned char) || t == typeid(unsigned short) || t == typeid(unsigned int) ||
      t == typeid(unsigned long) || t == typeid(unsigned long long)) {
    return 'u';
  }
  if (t == typeid(bool)) return 'b';
  if (t == typeid(std::complex<float>) || t == typeid(std::complex<double>) ||
      t == typeid(std::complex<long double>)) {
    return 'c';
  }
  return '?';
}

std::vector<char>& operator+=(std::vector<char>& lhs, const std::string& rhs) {
  lhs.insert(lhs.end(), rhs.begin(), rhs.end());
  return lhs;
}

// Appends up to the terminating NUL, which is not copied, so the header text gets no stray zero
// bytes.
std::vector<char>& operator+=(std::vector<char>& lhs, const char* rhs) {
  lhs.insert(lhs.end(), rhs, rhs + std::strlen(rhs));
  return lhs;
}

namespace {

// Finds each key by text search, so the order of the dictionary entries does not matter. The
// outputs are filled in along the way, so after an exception they may be partly set.
void ParseHeader(FILE* fp, uint64_t& word_size, std::vector<uint64_t>& shape, bool& fortran_order, char& byte_order,
                 char& kind) {
  shape.clear();
  // The fixed preamble: one magic byte, the five letters NUMPY, two version bytes and two length
  // bytes.
  unsigned char pre[10];
  if (std::fread(pre, 1, sizeof pre, fp) != sizeof pre) Fail("parse_npy_header: failed fread");
  if (pre[0] != 0x93 || std::memcmp(pre + 1, "NUMPY", 5) != 0) Fail("parse_npy_header: not an npy file");
  if (pre[6] != 1) {
    Fail("parse_npy_header: unsupported format version " + std::to_string(pre[6]) + "." +
         std::to_string(pre[7]));
  }
  // Version 1.x stores the header length as a 16-bit little-endian number, so
  // the header text is bounded by 65535 bytes.
  const size_t header_len = static_cast<size_t>(pre[8]) | (static_cast<size_t>(pre[9]) << 8);
  std::string text(header_len, '\0');
  if (header_len > 0 && std::fread(text.data(), 1, header_len, fp) != header_len) {
    Fail("parse_npy_header: failed fread");
  }
  const std::string_view header(text);

  const size_t fo = header.find("fortran_order");
  if (fo == std::string_view::npos) Fail("parse_npy_header: failed to find header keyword: 'fortran_order'");
  const size_t fo_val = ValueStart(header, fo, std::strlen("fortran_order'"));
  if (fo_val != std::string_view::npos && header.substr(fo_val, 4) == "True") {
    fortran_order = true;
  } else if (fo_val != std::string_view::npos && header.substr(fo_val, 5) == "False") {
    fortran_order = false;
  } else {
    Fail("parse_npy_header: bad value of header keyword: 'fortran_order'");
  }

  const size_t shape_key = header.find("shape");
  const size_t open = header.find('(', shape_key == std::string_view::npos ? 0 : shape_key);
  const size_t close = open == std::string_view::npos ? open : header.find(')', open);
  if (open == std::string_view::npos || close == std::string_view::npos) {
    Fail("parse_npy_header: failed to find header keyword: '(' or ')'");
  }
  // Anything that is neither a digit nor a minus sign separates numbers: "(2, 3)" gives {2, 3},
  // "(3,)" gives {3}, and "()" leaves the shape empty, which counts as one value.
  for (size_t i = open + 1; i < close;) {
    // The shape holds sizes: a minus sign would otherwise be skipped and
    // (-1, 4) read as (1, 4).
    if (header[i] == '-') Fail("parse_npy_header: negative dimension in header keyword: 'shape'");
    if (header[i] < '0' || header[i] > '9') {
      ++i;
      continue;
    }
    uint64_t v = 0;
    for (; i < close && header[i] >= '0' && header[i] <= '9'; ++i) {
      v = v * 10 + static_cast<uint64_t>(header[i] - '0');
      // Tested after every digit, so v is rejected long before the 64-bit multiplication could
      // wrap, however many digits follow.
      if (v > static_cast<uint64_t>(INT32_MAX)) throw std::out_of_range("parse_npy_header: dimension out of range");
    }
    if (shape.size() >= static_cast<size_t>(kMaxDims)) Fail("parse_npy_header: too many dimensions");
    shape.push_back(v);
  }

  const size_t descr = header.find("descr");
  if (descr == std::string_view::npos) Fail("parse_npy_header: failed to find header keyword: 'descr'");
  const size_t q = ValueStart(header, descr, std::strlen("descr'"));
  // Either quote style is accepted, and the closing quote must match the opening one. A descriptor
  // that is a list instead of a string fails here.
  if (q == std::string_view::npos || (header[q] != '\'' && header[q] != '"')) {
    Fail("parse_npy_header: bad value of header keyword: 'descr'");
  }
  const size_t q_end = header.find(header[q], q + 1);
  if (q_end == std::string_view::npos) Fail("parse_npy_header: bad value of header keyword: 'descr'");
  // The type descriptor: byte-order character, type character, decimal size.
  const std::string_view type = header.substr(q + 1, q_end - q - 1);
  // strchr also matches the terminating NUL of its set, so a zero byte is ruled out first. The
  // upper length of 8 leaves at most six digits, so w below cannot overflow.
  if (type.size() < 3 || type.size() > 8 || type[0] == '\0' || std::strchr("<>|=", type[0]) == nullptr) {
    Fail("parse_npy_header: bad value of header keyword: 'descr'");
  }
  uint64_t w = 0;
  for (size_t i = 2; i < type.size(); ++i) {
    if (type[i] < '0' || type[i] > '9') Fail("parse_npy_header: bad value of header keyword: 'descr'");
    w = w * 10 + static_cast<uint64_t>(type[i] - '0');
  }
  // For "<f4" the loop gives w = 4. A size of 0 would make every array look empty.
  if (w == 0 || w > kMaxWordSize) Fail("parse_npy_header: bad word size in header keyword: 'descr'");
  word_size = w;
  byte_order = type[0];
  kind = type[1];
}

}  // namespace

void parse_npy_header(FILE* fp, uint64_t& word_size, std::vector<uint64_t>& shape, bool& fortran_order) {
  char byte_order = 0, kind = 0;
  ParseHeader(fp, word_size, shape, fortran_order, byte_order, kind);
}

NpyArray load_the_npy_file(FILE* fp) {
  std::vector<uint64_t> shape;
  uint64_t word_size = 0;
  bool fortran_order = false;
  char byte_order = 0, kind = 0;
  ParseHeader(fp, word_size, shape, fortran_order, byte_order, kind);

  uint64_t count = 1;
  uint64_t nbytes = 0;
  for (uint64_t d : shape) {
    if (__builtin_mul_overflow(count, d, &count)) Fail("load_the_npy_file: array size overflows");
  }
  if (__builtin_mul_overflow(count, word_size, &nbytes)) Fail("load_the_npy_file: array size overflows");
  // The sizes come from the file: compare them with what the file holds
  // before allocating anything.
  const int64_t left = BytesLeft(fp);
  // The negative result is tested first because the cast would turn it into a huge size. Bytes
  // beyond nbytes are tolerated and left unread.
  if (left < 0 || static_cast<uint64_t>(left) < nbytes) Fail("load_the_npy_file: failed fread");
  // A separate bound, because a file that really is this large passes the comparison above.
  if (nbytes > kMaxArrayBytes) {
    Fail("load_the_npy_file: an array of " + std::to_string(nbytes) + " bytes, more than the " +
         std::to_string(kMaxArrayBytes) + " one array may hold");
  }

  NpyArray arr(shape, word_size, fortran_order);
  arr.byte_order = byte_order;
  arr.kind = kind;
  if (nbytes > 0 && std::fread(arr.data->data(), 1, nbytes, fp) != nbytes) {
    Fail("load_the_npy_file: failed fread");
  }
  return arr;
}

NpyArray npy_load(const std::string& fname) {
  // A sample is a regular file: a FIFO, a device or a folder in its place is
  // refused at once with the platform's reason, never waited on or read.
  const int fd = zn::platform::OpenRegularFile(fname);
  if (fd < 0) {
    throw NpyOpenError("npy_load: Unable to open file " + zn::platform::UserFileError(fname, errno));
  }
  // From here the stream owns the descriptor, and closing the stream closes both.
  FilePtr fp(::fdopen(fd, "rb"));
  if (!fp) {
    // Saved before close, which may change errno. When fdopen fails the descriptor still belongs
    // to this function.
    const int err = errno;
    ::close(fd);
    throw NpyOpenError("npy_load: Unable to open file " + zn::platform::UserFileError(fname, err));
  }
  return load_the_npy_file(fp.get());
}

NpyArray npy_load_named(const std::string& fname) {
  // NpyOpenError is itself a std::exception, so its handler must come first or the file name would
  // appear twice. Other errors, std::out_of_range included, leave as std::runtime_error.
  try {
    return npy_load(fname);
  } catch (const NpyOpenError&) {
    throw;  // its text names the file already
  } catch (const std::exception& e) {
    // The reader's reasons do not say which file they are about.
    throw std::runtime_error(fname + ": " + e.what());
  }
}

std::vector<char> create_npy_header(const std::vector<uint64_t>& shape, char kind, uint64_t word_size) {
  std::vector<char> dict;
  dict += "{'descr': '";
  // The data are written as they lie in memory, so the mark has to be the host's own byte order.
  dict.push_back(BigEndianTest());
  dict.push_back(kind);
  dict += std::to_string(word_size);
  dict += "', 'fortran_order': False, 'shape': (";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) dict += ", ";
    dict += std::to_string(shape[i]);
  }
  // Python reads "(3)" as a plain number; the comma in "(3,)" keeps a one-dimensional shape a
  // tuple.
  if (shape.size() == 1) dict += ",";
  dict += "), }";
  // Pad with 1 to 16 spaces so that the data start on a 16-byte boundary; the
  // header ends with a line feed.
  const size_t pad = 16 - (10 + dict.size()) % 16;
  dict.insert(dict.end(), pad, ' ');
  dict.back() = '\n';

  std::vector<char> header;
  header.push_back(static_cast<char>(0x93));
  header += "NUMPY";
  header.push_back(0x01);
  header.push_back(0x00);
  const uint16_t len = static_cast<uint16_t>(dict.size());
  header.push_back(static_cast<char>(len & 0xff));
  header.push_back(static_cast<char>(len >> 8));
  header.insert(header.end(), dict.begin(), dict.end());
  return header;
}

template <typename T>
std::vector<char> create_npy_header(const std::vector<uint64_t>& shape) {
  return create_npy_header(shape, map_type(typeid(T)), sizeof(T));
}

// The template's body is in this source file, so other sources can link only against the element
// types instantiated here; a further type needs its own line.
template std::vector<char> create_npy_header<int64_t>(const std::vector<uint64_t>&);
template std::vector<char> create_npy_header<int32_t>(const std::vector<uint64_t>&);
template std::vector<char> create_npy_header<float>(const std::vector<uint64_t>&);
template std::vector<char> create_npy_header<uint8_t>(const std::vector<uint64_t>&);

// data must hold the product of the dimensions times word_size bytes; kind and word_size go into
// the header as given, without being checked against each other.
void npy_save(const std::string& fname, const void* data, const std::vector<uint64_t>& shape, char kind,
              uint64_t word_size, const std::string& mode) {
  SaveBytes(fname, data, shape, kind, word_size, mode);
}
void npy_save(const std::string& fname, const int64_t* data, const std::vector<uint64_t>& shape,
              const std::string& mode) {
  Save(fname, data, shape, mode);
}
void npy_save(const std::string& fname, const int32_t* data, const std::vector<uint64_t>& shape,
              const std::string& mode) {
  Save(fname, data, shape, mode);
}
void npy_save(const std::string& fname, const float* data, const std::vector<uint64_t>& shape,
              const std::string& mode) {
  Save(fname, data, shape, mode);
}
void npy_save(const std::string& fname, const uint8_t* data, const std::vector<uint64_t>& shape,
              const std::string& mode) {
  Save(fname, data, shape, mode);
}

}  // namespace cnpy111

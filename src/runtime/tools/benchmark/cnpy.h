// Reader and writer of NumPy .npy array files (format version 1.0, C order
// data). The reader validates the header and every size it states against the
// file before allocating; errors are std::runtime_error (or std::out_of_range
// for a dimension beyond the signed 32-bit range) with a message naming what
// failed. It records the type descriptor as written (byte order, kind, size)
// and the memory order; whether an array suits a use is the caller's check.
#pragma once

#include <complex>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace cnpy111 {

struct NpyArray {
  NpyArray() = default;
  NpyArray(const std::vector<uint64_t>& shape, uint64_t word_size, bool fortran_order);

  uint64_t num_bytes() const { return data ? data->size() : 0; }

  // Raw bytes in file order, word_size * value_count of them; copies of the
  // record share them.
  std::shared_ptr<std::vector<char>> data;
  std::vector<uint64_t> shape;
  uint64_t word_size = 0;
  bool fortran_order = false;
  uint64_t value_count = 0;
  // The header's type descriptor: byte order ('<', '>', '|' or '=') and kind
  // ('f', 'i', 'u', 'b', ...); word_size is its size. Arrays made in memory
  // leave them 0 until the caller sets them.
  char byte_order = 0;
  char kind = 0;

  // The descriptor as NumPy writes it, for messages ("<f4"; "?" when unset).
  std::string descr() const;
};

// Bounds of what the reader accepts: a header dimension must fit a signed
// 32-bit number and an array may have at most this many dimensions.
constexpr int kMaxDims = 32;
constexpr uint64_t kMaxWordSize = 64;
// An array's data are read whole into memory (and then into device memory):
// a header may state at most this many bytes (1 GiB).
constexpr uint64_t kMaxArrayBytes = uint64_t{1} << 30;

// npy_load's failure to open the file (a missing file, a FIFO, a device or a
// folder in its place, no right to read it); its text names the file and the
// reason.
struct NpyOpenError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

char BigEndianTest();
char map_type(const std::type_info& t);

std::vector<char>& operator+=(std::vector<char>& lhs, const std::string& rhs);
std::vector<char>& operator+=(std::vector<char>& lhs, const char* rhs);

// Reads the preamble and header dictionary; leaves fp at the first data byte.
void parse_npy_header(FILE* fp, uint64_t& word_size, std::vector<uint64_t>& shape, bool& fortran_order);
NpyArray load_the_npy_file(FILE* fp);
// Opens fname as a file a user named (platform/files.h: a regular file,
// never waiting on a FIFO or reading a device) and reads it.
NpyArray npy_load(const std::string& fname);
// npy_load whose every error names the file: the reader's reasons get
// "FNAME: " in front (an NpyOpenError names it already).
NpyArray npy_load_named(const std::string& fname);

template <typename T>
std::vector<char> create_npy_header(const std::vector<uint64_t>& shape);

// Header of an array of the given element kind and size (the descriptor is
// '<', kind, size: little-endian, as the die and this host store data).
std::vector<char> create_npy_header(const std::vector<uint64_t>& shape, char kind, uint64_t word_size);

// Writes the array (mode "w"): value count x word_size bytes from data under
// a header of the given kind, into a new file in fname's folder renamed over
// fname (platform/files.h, PrivateFileWriter, mode 0644): what was at fname,
// a link or a FIFO too, is replaced, never written through; a folder there
// fails the save. Throws std::runtime_error when the file cannot be written.
void npy_save(const std::string& fname, const void* data, const std::vector<uint64_t>& shape, char kind,
              uint64_t word_size, const std::string& mode = "w");

// The typed forms write the descriptor of their element type.
void npy_save(const std::string& fname, const int64_t* data, const std::vector<uint64_t>& shape,
              const std::string& mode = "w");
void npy_save(const std::string& fname, const int32_t* data, const std::vector<uint64_t>& shape,
              const std::string& mode = "w");
void npy_save(const std::string& fname, const float* data, const std::vector<uint64_t>& shape,
              const std::string& mode = "w");
void npy_save(const std::string& fname, const uint8_t* data, const std::vector<uint64_t>& shape,
              const std::string& mode = "w");

}  // namespace cnpy111

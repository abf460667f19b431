// .npy files: golden bytes of a small array, and refusal of malformed files.
#include "npy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// Round-trips small arrays through WriteNpy and ReadNpy, compares one file with expected bytes,
// and feeds ReadNpy files that each break one rule. Header builds the text before the data
// independently of the writer, so the writer is not checked against itself. ReadAll and WriteAll
// move whole files as raw bytes. The files get fixed names in the working directory.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Pads with spaces so that the data starts at a multiple of 64. The int16 dictionary below has 57
// characters: 10 + 57 + 1 = 68, so 60 spaces follow, the stored length is 118 and the data starts
// at byte 128.
std::string Header(const std::string& dict) {
  std::string h = dict;
  const size_t unpadded = 10 + h.size() + 1;
  // The outer remainder turns a padding of 64 into 0 when the text already fits.
  h.append((64 - unpadded % 64) % 64, ' ');
  h.push_back('\n');
  // The explicit length keeps the zero version byte, which would otherwise end the string.
  std::string out("\x93NUMPY\x01\x00", 8);
  out.push_back(static_cast<char>(h.size() & 0xff));
  out.push_back(static_cast<char>(h.size() >> 8));
  return out + h;
}

TEST(Npy, WritesTheBytesNumpyWrites) {
  // The values show sign and byte order: -2 is stored as fe ff, and 258 (0x0102) as 02 01.
  const int16_t data[3] = {1, -2, 258};
  std::string error;
  ASSERT_TRUE(WriteNpy("a.npy", HX_Int16, {3}, data, &error)) << error;
  // np.save of np.array([1, -2, 258], dtype='<i2')
  const std::string expected =
      Header("{'descr': '<i2', 'fortran_order': False, 'shape': (3,), }") + std::string("\x01\x00\xfe\xff\x02\x01", 6);
  EXPECT_EQ(ReadAll("a.npy"), expected);
  NpyArray back;
  ASSERT_TRUE(ReadNpy("a.npy", &back, &error)) << error;
  EXPECT_EQ(back.dtype, HX_Int16);
  EXPECT_EQ(back.shape, std::vector<long>({3}));
  EXPECT_EQ(back.data.size(), 6u);
}

TEST(Npy, ScalarAndEmptyShapesRoundTrip) {
  const double x = 2.5;
  std::string error;
  // No dimensions means one element, not none, hence the 8 bytes expected below.
  ASSERT_TRUE(WriteNpy("s.npy", HX_Float64, {}, &x, &error));
  // A zero dimension leaves no elements, so null data is accepted here.
  ASSERT_TRUE(WriteNpy("e.npy", HX_Float32, {2, 0}, nullptr, &error));
  NpyArray s, e;
  ASSERT_TRUE(ReadNpy("s.npy", &s, &error)) << error;
  ASSERT_TRUE(ReadNpy("e.npy", &e, &error)) << error;
  EXPECT_TRUE(s.shape.empty());
  EXPECT_EQ(s.data.size(), 8u);
  EXPECT_EQ(e.shape, std::vector<long>({2, 0}));
  EXPECT_TRUE(e.data.empty());
}

// op_run's outputs are names its user gives: a link there is replaced by the
// array, never followed, and an old output is replaced by a new file (a
// second name of the old one keeps its bytes), never rewritten in place.
TEST(Npy, OutputReplacesALinkAndTheOldFile) {
  WriteAll("victim.txt", "victim");
  ASSERT_EQ(symlink("victim.txt", "out.npy"), 0);
  const int16_t data[3] = {1, 2, 3};
  std::string error;
  ASSERT_TRUE(WriteNpy("out.npy", HX_Int16, {3}, data, &error)) << error;
  EXPECT_EQ(ReadAll("victim.txt"), "victim");
  struct stat st;
  // lstat looks at the name itself; stat would follow a remaining link and report its target as a
  // regular file.
  ASSERT_EQ(lstat("out.npy", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(link("out.npy", "old.npy"), 0);
  const std::string old = ReadAll("old.npy");
  // One element instead of three, so the new file must differ from the old bytes.
  ASSERT_TRUE(WriteNpy("out.npy", HX_Int16, {1}, data, &error)) << error;
  EXPECT_EQ(ReadAll("old.npy"), old);
  EXPECT_NE(ReadAll("out.npy"), old);
}

struct BadCase {
  const char* what;
  std::string bytes;
};

TEST(Npy, RefusesMalformedFiles) {
  // In "huge shape", 2^62 times 4 is 2^64, which wraps to 0 in 64 bits and would then agree with
  // the absent data. In "header past end", the length bytes ff 7f promise 32767 bytes where two
  // follow.
  const BadCase cases[] = {
      {"not npy", "hello world, this is text"},
      {"fortran", Header("{'descr': '<f4', 'fortran_order': True, 'shape': (1,), }") + std::string(4, '\0')},
      {"big endian", Header("{'descr': '>f4', 'fortran_order': False, 'shape': (1,), }") + std::string(4, '\0')},
      {"short data", Header("{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }") + std::string(4, '\0')},
      {"long data", Header("{'descr': '<f4', 'fortran_order': False, 'shape': (1,), }") + std::string(8, '\0')},
      {"huge shape", Header("{'descr': '<f8', 'fortran_order': False, 'shape': (4611686018427387904, 4), }")},
      {"negative", Header("{'descr': '<f4', 'fortran_order': False, 'shape': (-1,), }")},
      {"no shape", Header("{'descr': '<f4', 'fortran_order': False, }")},
      {"header past end", std::string("\x93NUMPY\x01\x00\xff\x7f{}", 12)},
  };
  for (const auto& c : cases) {
    WriteAll("bad.npy", c.bytes);
    NpyArray a;
    std::string error;
    EXPECT_FALSE(ReadNpy("bad.npy", &a, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

}  // namespace

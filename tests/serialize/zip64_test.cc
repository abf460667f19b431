// Zip64: a record of 4 GiB and more, and records whose headers lie beyond
// 4 GiB, written sparsely (the big record is all zeros) and read back by
// the reader, Python's zipfile and unzip.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "serialize/inline_container.h"
#include "test_util.h"

using zn::serialize::StreamReader;
using zn::serialize::StreamWriter;

namespace {
// Word by word and left out of the thread sanitizer's checks: it records
// every byte a checked read touches (memcmp's too) in shadow memory, several
// times the bytes read, and over the 4 GiB of zero pages that alone made the
// test need 16 GiB.
__attribute__((no_sanitize("thread"))) bool AllZero(const void* data, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (n == 0) return false;
  size_t i = 0;
  for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    if (word != 0) return false;
  }
  for (; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}
}  // namespace

TEST(Zip64Test, LargeRecordAndFarHeaders) {
  const size_t big = (1ull << 32) + 100;
  void* zeros = mmap(nullptr, big, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_POPULATE, -1, 0);
  if (zeros == MAP_FAILED) GTEST_SKIP() << "cannot map 4 GiB of zero pages";
  const int fd = open("big.zno", O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  {
    StreamWriter w([fd](const void* d, size_t n) -> size_t {
      // Zero blocks become holes, so the file takes little room on disk.
      if (n >= 4096 && AllZero(d, n)) return lseek(fd, static_cast<off_t>(n), SEEK_CUR) < 0 ? 0 : n;
      const char* p = static_cast<const char*>(d);
      size_t left = n;
      while (left > 0) {
        const ssize_t k = write(fd, p, left);
        if (k <= 0) return n - left;
        p += k;
        left -= static_cast<size_t>(k);
      }
      return n;
    });
    w.writeRecord("small", "abc", 3);
    w.writeRecord("big", zeros, big);
    w.writeRecord("after", "xyz", 3);
  }
  close(fd);
  munmap(zeros, big);

  StreamReader r("big.zno");
  ASSERT_TRUE(r.Status());
  EXPECT_EQ(r.getAllRecords(), (std::vector<std::string>{"small", "big", "after", ".data/version"}));
  const size_t big_ofs = r.getRecordOffset("big");
  const size_t after_ofs = r.getRecordOffset("after");
  EXPECT_EQ(big_ofs % 64, 0u);
  EXPECT_EQ(after_ofs % 64, 0u);
  EXPECT_GT(after_ofs, big);
  auto [p, n] = r.getRecord("after");
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(std::string(static_cast<char*>(p), n), "xyz");
  std::free(p);
  EXPECT_EQ(r.version(), 0u);

  if (access("/usr/bin/python3", X_OK) == 0) {
    const auto py = zn_test::RunProgram({"/usr/bin/python3", "-c", R"PY(
import sys, zipfile
z = zipfile.ZipFile('big.zno')
i = {x.filename: x for x in z.infolist()}
print(i['archive/big'].file_size, i['archive/after'].header_offset > 2**32, z.read('archive/after'), z.read('archive/small'),
      z.read('archive/.data/version'))
# Local zip64 fields: sizes for the big record, the header offset for the one after it.
with open('big.zno', 'rb') as f:
    for name in ('archive/big', 'archive/after'):
        f.seek(i[name].header_offset); h = f.read(30)
        n = int.from_bytes(h[26:28], 'little'); e = int.from_bytes(h[28:30], 'little')
        f.read(n); x = f.read(e)
        ln = int.from_bytes(x[2:4], 'little')
        vals = [int.from_bytes(x[4 + k:12 + k], 'little') for k in range(0, ln, 8)]
        print(h[18:26].hex(), x[:2].hex(), ln, vals == ([i[name].file_size] * 2 if ln == 16 else [i[name].header_offset]),
              x[4 + ln:6 + ln])
)PY"});
    EXPECT_EQ(py.exit_code, 0) << py.output;
    EXPECT_EQ(py.output,
              "4294967396 True b'xyz' b'abc' b'0\\n'\n"
              "ffffffffffffffff 0100 16 True b'FB'\n"
              "0300000003000000 0100 8 True b'FB'\n");
  }
  if (access("/usr/bin/unzip", X_OK) == 0) {
    const auto t = zn_test::RunProgram({"/usr/bin/unzip", "-t", "big.zno", "archive/after", "archive/small", "archive/.data/version"});
    EXPECT_EQ(t.exit_code, 0) << t.output;
    EXPECT_THAT(t.output, testing::HasSubstr("No errors detected"));
  }
}

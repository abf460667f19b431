// Register descriptor files on real files: parsing and printing, the address
// and coefficient patchers, and the timing helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "imaging_test.h"
#include "zncv/csr_desc.h"

namespace {

using testing::HasSubstr;

// Runs register descriptor text through the parser and then through the patchers that rewrite the
// parsed values in place, checking both the fields and the exact text printed. Load rewrites
// seq.txt on every call and parses it with stdout captured, so a caller that passes no string
// drops the parser's output. GoogleTest allows one stdout capture at a time, so Load has to be
// called outside any other capture. The patcher tests load the text again before a second patch,
// because the first has already changed the values. The timing test stands apart and brackets the
// helpers with readings of the system clock.
std::vector<_CSRDesc> Load(const std::string& text, std::string* printed = nullptr) {
  zn_test::WriteFile("seq.txt", text);
  testing::internal::CaptureStdout();
  auto list = getCSRDescFromFile("seq.txt");
  const std::string out = testing::internal::GetCapturedStdout();
  if (printed != nullptr) *printed = out;
  return list;
}

// Plain vectors have the equality and printing that EXPECT_EQ needs, so a mismatch shows the whole
// list. The order is kind, address, value, extra.
std::vector<std::vector<uint32_t>> Fields(const std::vector<_CSRDesc>& list) {
  std::vector<std::vector<uint32_t>> out;
  for (const _CSRDesc& d : list) out.push_back({d.kind, d.address, d.value, d.extra});
  return out;
}

TEST(CsrDesc, ReadsAndPrintsLines) {
  std::string printed;
  const auto list = Load(
      "write_reg 0x308 0x11111111\n"
      "read_reg 0x10 0x1 0xff\n"
      "\n"
      "write_reg 0xC04 0x5\n"
      "read_reg 0x20 zz 0x3\n"
      "read_reg 0x30 0x100000000 0x3\n"
      "# comment\n"
      "write_reg 0x40",
      &printed);
  EXPECT_EQ(Fields(list), (std::vector<std::vector<uint32_t>>{
                              {0, 0x308, 0x11111111, 0},
                              {1, 0x10, 0x1, 0xff},
                              {1, 0, 0, 0},  // a blank line is a read whose numbers stay 0
                              {0, 0xC04, 0x5, 0},
                              {1, 0x20, 0, 0},  // parsing stops at the first bad number
                              {1, 0x30, 0, 0},  // a number above 32 bits does not parse
                              {1, 0, 0, 0},
                              {0, 0x40, 0, 0},
                          }));
  // A write prints its value padded to eight hex digits and no extra field; a read prints all
  // three numbers unpadded. Addresses come out in lower case, so 0xC04 prints as 0xc04.
  EXPECT_EQ(printed,
            "0 0x308 0x11111111.\n"
            "1 0x10 0x1 0xff.\n"
            "1 0x0 0x0 0x0.\n"
            "0 0xc04 0x00000005.\n"
            "1 0x20 0x0 0x0.\n"
            "1 0x30 0x0 0x0.\n"
            "1 0x0 0x0 0x0.\n"
            "0 0x40 0x00000000.\n");

  testing::internal::CaptureStderr();
  EXPECT_TRUE(getCSRDescFromFile("missing.txt").empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error opening file: missing.txt\n");
}

TEST(CsrDesc, AddressPatchers) {
  const std::string seq =
      "write_reg 0x308 0x11111111\n"
      "write_reg 0x30c 0x11111111\n"
      "write_reg 0x308 0x22222222\n"
      "write_reg 0x30c 0x22222222\n"
      "write_reg 0x340 0x11111111\n"
      "write_reg 0x344 0x11111111\n"
      "write_reg 0x340 0x22222222\n"
      "write_reg 0x308 0x12345678\n"
      "read_reg 0x30c 0x11111111 0x0\n";
  // The six 32-bit halves are the numbers 1 to 6, so a patched value tells which half of which
  // address it came from: first has high half 1 and low half 2.
  const uint64_t first = 0x100000002ull, second = 0x300000004ull, third = 0x500000006ull;
  auto list = Load(seq);
  testing::internal::CaptureStdout();
  hackCSRDMAAddr(list, first, second, third);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "hackCSRDMAAddr start.\nhackCSRDMAAddr end.\n");
  std::vector<uint32_t> values;
  for (const _CSRDesc& d : list) values.push_back(d.value);
  // Placeholders only; the read access is patched like a write.
  EXPECT_EQ(values, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 0x22222222, 0x12345678, 2}));

  // The first patcher changed the list in place and its placeholders are gone, so the same text is
  // parsed again.
  list = Load(seq);
  testing::internal::CaptureStdout();
  hackCSRDMAAddr2(list, first, second);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "hackCSRDMAAddr2 start.\nhackCSRDMAAddr2 end.\n");
  values.clear();
  for (const _CSRDesc& d : list) values.push_back(d.value);
  // This patcher goes by register address alone: 0x308 and 0x30c take the high and low half of the
  // first address, 0x340 and 0x344 those of the second. Even 0x12345678 is replaced, by 1.
  EXPECT_EQ(values, (std::vector<uint32_t>{1, 2, 1, 2, 3, 4, 3, 1, 2}));
}

TEST(CsrDesc, CoefficientsInRegisterOrder) {
  // 0xC08 before 0xC04: index 0 waits for 0xC04, so that first 0xC08 stays.
  auto list = Load(
      "write_reg 0xc08 0x0\n"
      "write_reg 0xc04 0x0\n"
      "write_reg 0x100 0x7\n"
      "write_reg 0xc08 0x0\n"
      "write_reg 0xc0c 0x0\n"
      "write_reg 0xc04 0x0\n");
  testing::internal::CaptureStdout();
  // The calculation prints its twelve words itself, so it gets a capture of its own, apart from
  // the patcher's messages.
  const std::vector<int> coefficients = calcCoefMatric(2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "0x12a0\n0x0\n0x1989\n0xf21168\n0x12a0\n0xfff9be\n0xfff2fe\n0x877cf\n0x12a0\n0x204a\n0x0\n0xeeb127\n");
  testing::internal::CaptureStdout();
  hackCSRCoeff(list, coefficients);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "hackCSRCoeff start.\n"
            "current addr 0xc04 value set to 0x12a0.\n"
            "current addr 0xc08 value set to 0x0.\n"
            "current addr 0xc0c value set to 0x1989.\n"
            "hackCSRCoeff end.\n");
  std::vector<uint32_t> values;
  for (const _CSRDesc& d : list) values.push_back(d.value);
  // Coefficient i waits for register 0xC04 + 4 * i. The second entry takes index 0, the fourth
  // index 1 and the fifth index 2; the last 0xC04 stays 0 because index 3 is then awaited.
  EXPECT_EQ(values, (std::vector<uint32_t>{0, 0x12a0, 7, 0, 0x1989, 0}));

  // All coefficients placed: later matching registers are left alone.
  list = Load("write_reg 0xc04 0x9\nwrite_reg 0xc08 0x9\n");
  testing::internal::CaptureStdout();
  hackCSRCoeff(list, {0x55});
  // The text is not checked here, but the capture must be ended before the next one starts.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(list[0].value, 0x55u);
  EXPECT_EQ(list[1].value, 9u);

  // An unknown matrix code gives an empty list and prints nothing.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(calcCoefMatric(7).empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(CsrDesc, TimingHelpers) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  const auto now_us = [] {
    return static_cast<uint64_t>(
        duration_cast<microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  TimeRecordHelper t;
  EXPECT_EQ(t.start, 0u);
  EXPECT_EQ(t.end, 0u);
  // Read before the start time is set, so that together with the later reading it encloses the
  // measured interval.
  const uint64_t before = now_us();
  t.updateStartTime();
  EXPECT_GE(t.start, before);
  const uint64_t first = t.getDuration();
  EXPECT_EQ(t.start, 0u);
  EXPECT_EQ(t.end, 0u);
  // The start was cleared: the second duration is the time since the epoch.
  const uint64_t second = t.getDuration();
  const uint64_t after = now_us();
  EXPECT_LE(first, after - before);
  // Had getDuration kept the old start, this value would be a few microseconds and far below the
  // clock reading.
  EXPECT_GE(second, before);
  EXPECT_LE(second, after);

  t.updateStartTime();
  t.reset();
  EXPECT_EQ(t.start, 0u);

  // Two readings in a row may be equal, so the second is only required not to be smaller.
  const uint64_t a = get_sys_cnt(), b = get_sys_cnt();
  EXPECT_GT(a, 0u);
  EXPECT_GE(b, a);
}

}  // namespace

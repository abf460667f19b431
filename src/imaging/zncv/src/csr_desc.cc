// Register descriptor files, their patchers and the timing helpers.
#include "zncv/csr_desc.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <istream>
#include <string>

#include "colour_matrix.h"
#include "platform/files.h"

namespace {

// Stored in the kind field and printed by dumpCSRDesc as the first number of a line.
constexpr uint32_t kKindWrite = 0;
constexpr uint32_t kKindRead = 1;

// DMA address registers and their placeholder values in recorded sequences.
constexpr uint32_t kDmaAddrHigh = 0x308;
constexpr uint32_t kDmaAddrLow = 0x30C;
constexpr uint32_t kDmaAddr3High = 0x340;
constexpr uint32_t kDmaAddr3Low = 0x344;
// Whole 32-bit words that hackCSRDMAAddr looks for; the same word stands in both the high and the
// low register, so the register address decides which half of an address goes in.
constexpr uint32_t kPlaceholderFirst = 0x11111111;
constexpr uint32_t kPlaceholderSecond = 0x22222222;
// Coefficient i lives at 0xC04 + 4 * i.
constexpr uint32_t kFirstCoefRegister = 0xC04;

// A DMA address is split over two registers: 0x123456789 gives 0x1 for the high one and 0x23456789
// for the low one.
uint32_t High(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
uint32_t Low(uint64_t v) { return static_cast<uint32_t>(v); }

// Relies on the caller having tested c with isxdigit; any other character would give a meaningless
// number. Both cases work: 'F' becomes 'f', then 5 + 10 = 15.
uint64_t HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint64_t>(c - '0');
  return static_cast<uint64_t>(tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

// Parses a line as `keyword` followed by up to `count` numbers written
// "0x<hex>", whitespace before each. Parsing stops at the first text that is
// not such a 32-bit number; the fields not reached keep their 0.
void ParseLine(const std::string& line, const char* keyword, uint32_t* fields[], int count) {
  const size_t keyword_length = strlen(keyword);
  // A line shorter than the keyword compares unequal here, so pos never starts beyond the end of
  // the line.
  if (line.compare(0, keyword_length, keyword) != 0) return;
  size_t pos = keyword_length;
  for (int i = 0; i < count; ++i) {
    while (pos < line.size() && isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    // At the end of the line this compares an empty text and returns, which is how a line with too
    // few numbers ends. The prefix must be lower case.
    if (line.compare(pos, 2, "0x") != 0) return;
    pos += 2;
    uint64_t value = 0;
    size_t digits = 0;
    while (pos < line.size() && isxdigit(static_cast<unsigned char>(line[pos]))) {
      value = value * 16 + HexDigit(line[pos]);
      // Testing after each digit keeps value below 2^32 before the next multiplication, so the
      // 64-bit arithmetic cannot overflow. Leading zeros do not count against the limit, and
      // numbers already stored for earlier fields stay.
      if (value > UINT32_MAX) return;
      ++pos;
      ++digits;
    }
    // A bare "0x" is not a number, so its field keeps 0 and the rest of the line is ignored.
    if (digits == 0) return;
    *fields[i] = static_cast<uint32_t>(value);
  }
}

// The line "write_reg 0x308 0x11111111" gives kind 0, address 0x308, value 0x11111111 and extra 0.
// The zeroed record is what lets ParseLine give up early without leaving fields undefined.
_CSRDesc ParseCSRLine(const std::string& line) {
  _CSRDesc desc{};
  if (line.compare(0, 9, "write_reg") == 0) {
    desc.kind = kKindWrite;
    uint32_t* fields[] = {&desc.address, &desc.value};
    ParseLine(line, "write_reg", fields, 2);
  } else {
    // The kind is set before the keyword is checked, so a blank or foreign line becomes a read
    // with all numbers 0.
    desc.kind = kKindRead;
    uint32_t* fields[] = {&desc.address, &desc.value, &desc.extra};
    ParseLine(line, "read_reg", fields, 3);
  }
  return desc;
}

uint64_t MicrosSinceEpoch() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

void dumpCSRDesc(const _CSRDesc& desc) {
  if (desc.kind == kKindRead) {
    printf("%d 0x%x 0x%x 0x%x.\n", static_cast<int>(desc.kind), desc.address, desc.value, desc.extra);
  } else {
    // Values of writes are padded to eight digits, so 0x5 prints as 0x00000005; those of reads are
    // not padded.
    printf("%d 0x%x 0x%08x.\n", static_cast<int>(desc.kind), desc.address, desc.value);
  }
}

std::vector<_CSRDesc> getCSRDescFromFile(const char* path) {
  std::vector<_CSRDesc> list;
  // The platform's reader of a user's file: a FIFO or device there is
  // refused at once, never waited on.
  const int fd = path == nullptr ? -1 : zn::platform::OpenRegularFile(path);
  if (fd < 0) {
    std::cerr << "Error opening file: " << (path == nullptr ? "(null)" : path) << std::endl;
    return list;
  }
  __gnu_cxx::stdio_filebuf<char> file(fd, std::ios::in);  // closes fd
  std::istream in(&file);
  std::string line;
  // Each line adds exactly one entry, so entry i of the list belongs to line i of the file,
  // counted from 0.
  while (std::getline(in, line)) {
    list.push_back(ParseCSRLine(line));
    dumpCSRDesc(list.back());
  }
  return list;
}

// Matches on address and value but not on kind, so reads holding a placeholder are patched too.
// Replacing a placeholder normally uses it up, so patching again for another picture needs a fresh
// list or hackCSRDMAAddr2.
void hackCSRDMAAddr(std::vector<_CSRDesc>& list, uint64_t first, uint64_t second, uint64_t third) {
  printf("%s start.\n", "hackCSRDMAAddr");
  for (_CSRDesc& d : list) {
    // The tests must stay one else-if chain: if the high half of first happens to be 0x22222222, a
    // separate later test would take it for the second placeholder and overwrite it.
    if (d.address == kDmaAddrHigh && d.value == kPlaceholderFirst) {
      d.value = High(first);
    } else if (d.address == kDmaAddrLow && d.value == kPlaceholderFirst) {
      d.value = Low(first);
    } else if (d.address == kDmaAddrHigh && d.value == kPlaceholderSecond) {
      d.value = High(second);
    } else if (d.address == kDmaAddrLow && d.value == kPlaceholderSecond) {
      d.value = Low(second);
    } else if (d.address == kDmaAddr3High && d.value == kPlaceholderFirst) {
      d.value = High(third);
    } else if (d.address == kDmaAddr3Low && d.value == kPlaceholderFirst) {
      d.value = Low(third);
    }
  }
  printf("%s end.\n", "hackCSRDMAAddr");
}

// Looks at addresses only, whatever value is there, so the same list can be patched repeatedly.
void hackCSRDMAAddr2(std::vector<_CSRDesc>& list, uint64_t first, uint64_t second) {
  printf("%s start.\n", "hackCSRDMAAddr2");
  for (_CSRDesc& d : list) {
    if (d.address == kDmaAddrHigh) d.value = High(first);
    if (d.address == kDmaAddrLow) d.value = Low(first);
    if (d.address == kDmaAddr3High) d.value = High(second);
    if (d.address == kDmaAddr3Low) d.value = Low(second);
  }
  printf("%s end.\n", "hackCSRDMAAddr2");
}

// One forward pass in which i moves on only after a match. Coefficient 2 waits for 0xC0C, and a
// register that comes before its turn is passed over. If the awaited register never appears, that
// coefficient and all later ones are not placed.
void hackCSRCoeff(std::vector<_CSRDesc>& list, std::vector<int> coefficients) {
  printf("%s start.\n", "hackCSRCoeff");
  size_t i = 0;
  for (_CSRDesc& d : list) {
    // Keeps coefficients[i] in range once all are placed, and also when the vector is empty.
    if (i == coefficients.size()) break;
    if (d.address != kFirstCoefRegister + 4 * i) continue;
    d.value = static_cast<uint32_t>(coefficients[i]);
    printf("current addr 0x%x value set to 0x%x.\n", d.address, d.value);
    ++i;
  }
  printf("%s end.\n", "hackCSRCoeff");
}

std::vector<int> calcCoefMatric(int code) {
  // For code 2 the first word is 1.164 x 4096 = 4767.7, rounded to 0x12a0; the negative -0.391
  // becomes 0xfff9be. These words can go straight to hackCSRCoeff.
  std::vector<int> words = zncv::ColourMatrixWords(zncv::ColourDirection::kYUVToRGB, code);
  for (int w : words) printf("0x%x\n", static_cast<unsigned>(w));
  return words;
}

void TimeRecordHelper::updateStartTime() { start = MicrosSinceEpoch(); }

uint64_t TimeRecordHelper::getDuration() {
  end = MicrosSinceEpoch();
  // Must be taken before reset, which clears both fields.
  const uint64_t duration = end - start;
  reset();
  return duration;
}

void TimeRecordHelper::reset() { start = end = 0; }

uint64_t get_sys_cnt() {
#if defined(__aarch64__)
  uint64_t count;
  // volatile stops the compiler from merging two reads or dropping one, which would spoil a
  // measured difference. The counter ticks at the timer's own frequency, not in nanoseconds.
  asm volatile("mrs %0, cntvct_el0" : "=r"(count));
  return count;
#else
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds are widened to 64 bits before the multiplication, so the product does not overflow a
  // narrower type.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
#endif
}

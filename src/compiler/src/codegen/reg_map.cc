// Register layouts of the two engines and the one field packer both use.
#include "tavcompiler/reg_map.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "tavcompiler/fatal.h"

namespace vorda {
namespace backend {

namespace {

uint32_t WidthMask(int32_t width) { return width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u); }

// Parses "hi:lo hi:lo b" into fields of `word`.
void ParseFields(int32_t word, const char* text, std::vector<RegField>& out) {
  const char* p = text;
  while (*p != '\0') {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    char* end = nullptr;
    const long hi = std::strtol(p, &end, 10);
    long lo = hi;
    p = end;
    if (*p == ':') {
      lo = std::strtol(p + 1, &end, 10);
      p = end;
    }
    if (hi < lo || lo < 0 || hi > 31) throw std::logic_error("bad register layout row");
    RegField f;
    f.word = word;
    f.bit = static_cast<int32_t>(lo);
    f.width = static_cast<int32_t>(hi - lo + 1);
    // The widest fields stop one below the sign bit pattern 0x7FFFFFFF.
    f.max = f.width >= 31 ? 0x7FFFFFFE : static_cast<int32_t>(WidthMask(f.width));
    out.push_back(f);
  }
}

// Tensor engine: word, fields (high to low).
constexpr RegLayout::Row kCeRows[] = {
    {0, 0, "31:24 23:8 0"},
    {1, 1, "31:24 9:8 7 6 5:4 2:1 0"},
    {2, 2, "31 8 7 6 5 4 2 1 0"},
    {3, 5, "31:16 15:0"},
    {6, 6, "6:4 2:0"},
    {7, 7, "29:24 21:16 10:6 4:0"},
    {8, 8, "31:16 15:0"},
    {9, 9, "0"},
    {10, 13, "31:16 15:0"},
    {29, 29, "31:0"},
    {30, 73, "31:16 15:0"},  // data-buffer program
    {74, 74, "31:24 23:16 15:12 11:8 7:4 3:0"},
    {75, 75, "23 22 21 20 19 18 17:16 15 14:12 11:9 8 7:0"},
    {76, 76, "31:16 15:12 11 10:0"},
    {77, 77, "31:16 5:3 2:0"},
    {78, 78, "26:16 10:0"},
    {79, 79, "28:0"},
    {80, 80, "25:16 3:0"},
    // coefficient-buffer program
    {81, 83, "31:16 15:0"},
    {84, 84, "15:0"},
    {85, 86, "31:16 15:0"},
    {87, 87, "15:0"},
    {88, 89, "31:16 15:0"},
    {90, 90, "15:0"},
    {91, 92, "31:16 15:0"},
    {93, 93, "15:0"},
    {94, 95, "31:16 15:0"},
    {96, 96, "15:0"},
    {97, 101, "31:16 15:0"},
    {102, 102, "15:0"},
    {103, 103, "31:16 15:0"},
    {104, 107, "15:0"},
    {108, 109, "23:0"},
    {110, 110, "5:0"},
    {111, 111, "2:1 0"},
    {112, 112, "31:16 15:0"},
    {113, 114, "24:0"},
    {115, 115, "0"},
    {116, 116, "22:20 18:16 14:12 10:8"},
    {117, 117, "30:28 27:25 24:22 21:19 18:16 15:0"},
    {118, 119, "31:16 15:0"},
    {120, 120, "2:0"},
    {121, 122, "23:0"},
    {123, 123, "5:0"},
    {124, 124, "31:16 15:0"},
    {125, 125, "31:0"},
};

// Vector engine.
constexpr RegLayout::Row kPpeRows[] = {
    {0, 1, "31:0"},
    {2, 2, "0 31:1"},
    {3, 3, "7:0 15:8 16 19:17 20 23:21 24 27:25 28 30:29 31"},
    {4, 4, "2:0 3 6:4 7 10:8"},
    {5, 8, "31:0"},
    {9, 60, "15:0 31:16"},  // address generators and RAM blocks
    {61, 61, "0 1 3:2 4 5 6 7 10:8 13:11 15:14 17:16 18 19 20 22:21 23 24 26:25 27 28 29 30 31"},
    {62, 62, "1:0 4:2 7:5 9:8 12:10 13 14 15 16 17 18 19 23:20 26:24 27 28 30:29"},
    {63, 65, "15:0 31:16"},
    {66, 67, "31:0"},
    {68, 68, "15:0 31:16"},
    {69, 69, "23:0 26:24 29:27"},
    {70, 70, "0 3:1 5:4 7:6 10:8"},
    {71, 73, "0 7:1 10:8 11 12"},
    {74, 74, "2:0 3 6:4"},
    {75, 106, "31:0"},
    {107, 107, "0 1 2"},
    {108, 108, "0 1 2 3 4"},
    {123, 123, "7:0 15:8 16 17"},
    {124, 125, "15:0 31:16"},
};

}  // namespace

RegLayout::RegLayout(int32_t nwords, const Row* rows, size_t row_count) : nwords_(nwords) {
  for (size_t r = 0; r < row_count; ++r) {
    for (int32_t w = rows[r].first; w <= rows[r].last; ++w) ParseFields(w, rows[r].fields, fields_);
  }
  std::sort(fields_.begin(), fields_.end(),
            [](const RegField& a, const RegField& b) { return a.word != b.word ? a.word < b.word : a.bit < b.bit; });
  for (size_t i = 0; i < fields_.size(); ++i) {
    const RegField& f = fields_[i];
    if (f.word < 0 || f.word >= nwords_) throw std::logic_error("register layout word out of the image");
    const bool last_of_word = i + 1 == fields_.size() || fields_[i + 1].word != f.word;
    if (!last_of_word && fields_[i + 1].bit < f.bit + f.width) throw std::logic_error("overlapping register fields");
    fields_[i].top = last_of_word;
  }
}

size_t RegLayout::RegisteredWords() const {
  size_t n = 0;
  for (size_t i = 0; i < fields_.size(); ++i) n += (i == 0 || fields_[i - 1].word != fields_[i].word) ? 1 : 0;
  return n;
}

const RegField* RegLayout::Find(RegRef ref) const {
  auto it = std::lower_bound(fields_.begin(), fields_.end(), ref, [](const RegField& f, RegRef r) {
    return f.word != r.word ? f.word < r.word : f.bit < r.bit;
  });
  if (it == fields_.end() || it->word != ref.word || it->bit != ref.bit) return nullptr;
  return &*it;
}

const RegLayout& CeLayout() {
  static const RegLayout layout(208, kCeRows, sizeof(kCeRows) / sizeof(kCeRows[0]));
  return layout;
}

const RegLayout& PpeLayout() {
  static const RegLayout layout(128, kPpeRows, sizeof(kPpeRows) / sizeof(kPpeRows[0]));
  return layout;
}

RegMap::RegMap(const RegLayout& layout)
    : layout_(layout), image_(new uint32_t[static_cast<size_t>(layout.nwords())]()) {}

const RegField& RegMap::FieldAt(RegRef ref) const {
  const RegField* f = layout_.Find(ref);
  if (f == nullptr) VORDA_FATAL("no register field at word %d bit %d", ref.word, ref.bit);
  return *f;
}

void RegMap::Set(RegRef ref, int32_t value) {
  const RegField& f = FieldAt(ref);
  if (f.max < value) {
    VORDA_FATAL("the value:0x%x for bit %d is out of register range(max:%d)", static_cast<unsigned>(value), f.bit,
                f.max);
  }
  if (!image_) return;
  uint32_t& word = image_[f.word];
  if (f.width == 32) {
    word = static_cast<uint32_t>(value);
    return;
  }
  const uint32_t mask = WidthMask(f.width) << f.bit;
  uint32_t bits = static_cast<uint32_t>(value) << f.bit;
  if (value < 0 && !f.top) {
    // Below a neighbour: the two's complement in the field's own bits, which
    // must hold it.
    if (static_cast<int64_t>(value) < -(int64_t{1} << (f.width - 1))) {
      VORDA_FATAL("the value:0x%x for bit %d is out of register range(max:%d)", static_cast<unsigned>(value), f.bit,
                  f.max);
    }
    bits &= mask;
  }
  word = (word & ~mask) | bits;
}

void RegMap::SetWord(int32_t word, uint32_t value) {
  if (word < 0 || word >= layout_.nwords()) VORDA_FATAL("no register word %d", word);
  if (image_) image_[word] = value;
}

uint32_t RegMap::Word(int32_t word) const {
  if (!image_ || word < 0 || word >= layout_.nwords()) return 0;
  return image_[word];
}

uint32_t RegMap::Get(RegRef ref) const {
  const RegField& f = FieldAt(ref);
  return (Word(f.word) >> f.bit) & WidthMask(f.width);
}

HxMemory<unsigned char> RegMap::Release() {
  HxMemory<unsigned char> out;
  if (!image_) return out;
  const size_t bytes = static_cast<size_t>(layout_.nwords()) * 4;
  out.data.reset(new unsigned char[bytes]);
  for (int32_t w = 0; w < layout_.nwords(); ++w) {
    for (int b = 0; b < 4; ++b) out.data[static_cast<size_t>(w) * 4 + b] = static_cast<unsigned char>(image_[w] >> (8 * b));
  }
  out.len = static_cast<int32_t>(bytes);
  image_.reset();
  return out;
}

namespace {
ImageAllocator g_image_allocator = nullptr;
}  // namespace

void SetImageAllocatorForTest(ImageAllocator allocator) { g_image_allocator = allocator; }

void HandOverImage(HxMemory<unsigned char>& image) {
  if (!image.data || image.len <= 0) {
    image.data.reset();
    return;
  }
  const size_t bytes = static_cast<size_t>(image.len);
  void* copy = g_image_allocator != nullptr ? g_image_allocator(bytes) : std::malloc(bytes);
  if (copy == nullptr) {
    const int err = errno;
    image.data.reset();
    VORDA_FATAL("Error: malloc failed - %s", std::strerror(err));
  }
  std::memcpy(copy, image.data.get(), bytes);
  image.addr = reinterpret_cast<uintptr_t>(copy);
  image.allocated = true;
  image.data.reset();
}

}  // namespace backend
}  // namespace vorda

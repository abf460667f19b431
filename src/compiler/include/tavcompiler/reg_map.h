// Special-register images of the two engines as data: a layout (one table of
// fields per engine) and a map that writes named fields of one block image
// through a single range-checked packer. Code names a field by its word and
// lowest bit; the width and maximum come from the layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tavcompiler/tiling_records.h"

namespace vorda {
namespace backend {

// One field: a bit range of one 32-bit word.
struct RegField {
  int32_t word = 0;
  int32_t bit = 0;    // lowest bit
  int32_t width = 0;  // 1..32
  int32_t max = 0;    // 2^width - 1; 0x7FFFFFFE for widths 31 and 32
  bool top = false;   // no other field of the word lies above it
};

// A field reference used by the writers: word and lowest bit.
struct RegRef {
  int32_t word;
  int32_t bit;
};

// The fields of one engine's image, sorted by word and bit.
class RegLayout {
 public:
  // `rows`: {first word, last word, "hi:lo hi:lo b ..."} - every word of the
  // range has the fields listed (a single number is a one-bit field).
  struct Row {
    int32_t first;
    int32_t last;
    const char* fields;
  };
  RegLayout(int32_t nwords, const Row* rows, size_t row_count);

  int32_t nwords() const { return nwords_; }
  const std::vector<RegField>& fields() const { return fields_; }
  size_t RegisteredWords() const;
  // The field starting at (word, bit), or null.
  const RegField* Find(RegRef ref) const;

 private:
  int32_t nwords_;
  std::vector<RegField> fields_;
};

// Tensor engine: 208 words, 111 registered words, 236 fields.
const RegLayout& CeLayout();
// Vector engine: 128 words, 112 registered words, 252 fields.
const RegLayout& PpeLayout();

// One block image under construction. Owns the image until Release.
class RegMap {
 public:
  explicit RegMap(const RegLayout& layout);

  // Writes `value` into the field at `ref`. A value above the field's maximum
  // is refused with the range report. A negative value in a field that is the
  // top of its word fills every bit from the field up (sign bits); below
  // another field it is written as its two's complement in the field's own
  // bits (and refused when it needs more bits than the field has).
  void Set(RegRef ref, int32_t value);
  // Stores a whole word (no field check).
  void SetWord(int32_t word, uint32_t value);
  uint32_t Word(int32_t word) const;
  // Value of the field at `ref` (its own bits).
  uint32_t Get(RegRef ref) const;

  bool HasImage() const { return image_ != nullptr; }
  // Hands the image over as nwords * 4 little-endian bytes ({data, len,
  // addr 0, not allocated}); afterwards the map holds no image and a further
  // call gives an empty record.
  HxMemory<unsigned char> Release();

  const RegLayout& layout() const { return layout_; }

 private:
  const RegField& FieldAt(RegRef ref) const;

  const RegLayout& layout_;
  std::unique_ptr<uint32_t[]> image_;
};

// Register-image hand-off of a code generator: copies `image.data` into a
// malloc'ed block (owned by the command record's receiver, released with
// free), stores its address in `addr`, sets `allocated` and drops the array.
// An empty image stays empty. A failed allocation is a report.
void HandOverImage(HxMemory<unsigned char>& image);

// Test seam: the allocator HandOverImage uses (null restores malloc).
using ImageAllocator = void* (*)(size_t);
void SetImageAllocatorForTest(ImageAllocator allocator);

}  // namespace backend
}  // namespace vorda

// Wire forms of the engine firmware messages: the 56-byte DMA descriptor, the
// tensor-engine and vector-engine block records and the 116-byte
// memory-to-memory record. Little-endian words written back to back, as the
// engine firmware reads them. Header-only: the writers of the messages and the
// emulated firmware that reads them share this one definition.
#ifndef TALVO_COMMON_ENGINE_WIRE_H_
#define TALVO_COMMON_ENGINE_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "talvo_common/engine_records.h"

namespace zndriver {

// One descriptor in its wire form: fourteen 32-bit words.
struct vorda_dma_desc {
  uint32_t words[14];
};
static_assert(sizeof(vorda_dma_desc) == 56, "wire descriptor is 56 bytes");

// One memory-to-memory copy as the firmware reads it (116 bytes, packed).
struct m2m_param {
  uint32_t layer_number;
  vorda_dma_desc input;
  vorda_dma_desc output;
};
static_assert(sizeof(m2m_param) == 116, "copy record is 116 bytes");

namespace wire {

inline constexpr size_t kDescBytes = 56;
inline constexpr size_t kTeHeaderBytes = 24;
inline constexpr size_t kVeHeaderBytes = 12;
inline constexpr size_t kM2MRecordBytes = 116;
inline constexpr int kTeSlots = 10;
inline constexpr int kVeSlots = 6;

inline void PutU16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void PutU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline uint16_t GetU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t GetU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace wire

// Writes the wire form of a valid descriptor; an invalid one writes nothing
// and gives false. data_flag stays on the host; only the low 32 bits of
// addr_step_ travel.
inline bool VORDADmaDesc2vorda_dma_desc(const VORDADmaDesc& d, vorda_dma_desc* out) {
  if (!d.valid_) return false;
  uint32_t* w = out->words;
  w[0] = static_cast<uint32_t>(d.offset_addr_ >> 32);
  w[1] = static_cast<uint32_t>(d.offset_addr_);
  w[2] = static_cast<uint32_t>(d.addr_ >> 32);
  w[3] = static_cast<uint32_t>(d.addr_);
  w[4] = d.len_;
  w[5] = d.loop_;
  w[6] = d.loop3d_;
  w[7] = static_cast<uint32_t>(d.stride_ >> 32);
  w[8] = static_cast<uint32_t>(d.stride_);
  w[9] = static_cast<uint32_t>(d.stride3d_ >> 32);
  w[10] = static_cast<uint32_t>(d.stride3d_);
  w[11] = d.sif_ch_;
  w[12] = static_cast<uint32_t>(d.addr_step_);
  w[13] = 1;
  return true;
}

namespace wire {
// Bytes past its first byte that a descriptor reaches: rows of len_ bytes
// start every stride_ bytes (loop_ + 1 rows), planes every stride3d_ bytes
// (loop3d_ + 1 planes); 0 when len_ is 0. False when the sum overflows.
inline bool DescSpan(const VORDADmaDesc& d, uint64_t* span) {
  *span = 0;
  if (d.len_ == 0) return true;
  uint64_t rows, planes, s;
  if (__builtin_mul_overflow(static_cast<uint64_t>(d.loop_), d.stride_, &rows) ||
      __builtin_mul_overflow(static_cast<uint64_t>(d.loop3d_), d.stride3d_, &planes) ||
      __builtin_add_overflow(rows, planes, &s) || __builtin_add_overflow(s, static_cast<uint64_t>(d.len_), &s)) {
    return false;
  }
  *span = s;
  return true;
}

// Bytes a descriptor moves: loop_ + 1 rows of len_ bytes in each of
// loop3d_ + 1 planes; 0 for an invalid one, UINT64_MAX when the product
// does not fit.
inline uint64_t DescBytes(const VORDADmaDesc& d) {
  if (!d.valid_) return 0;
  uint64_t n;
  if (__builtin_mul_overflow(static_cast<uint64_t>(d.len_), static_cast<uint64_t>(d.loop_) + 1, &n) ||
      __builtin_mul_overflow(n, static_cast<uint64_t>(d.loop3d_) + 1, &n)) {
    return UINT64_MAX;
  }
  return n;
}

// Bytes one memory-to-memory copy writes: the source rows are gathered and
// scattered over the destination rows, as many bytes as the smaller side.
inline uint64_t CopyBytes(const VORDADmaDesc& in, const VORDADmaDesc& out) {
  if (!in.valid_ || !out.valid_) return 0;
  const uint64_t a = DescBytes(in), b = DescBytes(out);
  return a < b ? a : b;
}

// Walks the rows of a descriptor (planes outer, rows inner) until `total`
// bytes were visited, calling f(offset of the row from the descriptor's
// first byte, bytes visited before it, bytes of the row); the last row may
// be cut short. f returns false to stop the walk.
template <typename F>
void ForEachRow(const VORDADmaDesc& d, uint64_t total, F f) {
  uint64_t done = 0;
  for (uint64_t z = 0; z <= d.loop3d_ && done < total; ++z) {
    for (uint64_t y = 0; y <= d.loop_ && done < total; ++y) {
      const uint64_t n = d.len_ < total - done ? d.len_ : total - done;
      if (!f(z * d.stride3d_ + y * d.stride_, done, n)) return;
      done += n;
    }
  }
}
}  // namespace wire

// Reads a wire descriptor from 56 bytes at p (any alignment).
inline VORDADmaDesc ReadWireDesc(const uint8_t* p) {
  uint32_t w[14];
  std::memcpy(w, p, sizeof w);
  VORDADmaDesc d;
  d.offset_addr_ = (static_cast<uint64_t>(w[0]) << 32) | w[1];
  d.addr_ = (static_cast<uint64_t>(w[2]) << 32) | w[3];
  d.len_ = w[4];
  d.loop_ = w[5];
  d.loop3d_ = w[6];
  d.stride_ = (static_cast<uint64_t>(w[7]) << 32) | w[8];
  d.stride3d_ = (static_cast<uint64_t>(w[9]) << 32) | w[10];
  d.sif_ch_ = w[11];
  d.addr_step_ = w[12];
  d.valid_ = w[13] != 0;
  return d;
}

namespace wire {

// Slot order of the block records: bit i of a record's slot mask is slot i.
inline const VORDADmaDesc* TeSlot(const VORDATensorEngineParam& b, int i) {
  const VORDADmaDesc* slots[kTeSlots] = {&b.input_info_, &b.coeff_info_,      &b.bias_info_,
                                         &b.output_info_, &b.elmw_info_,      &b.sreg_info_,
                                         &b.freg_info_,   &b.extra_input_info_, &b.third_input_info_,
                                         &b.lut_info_};
  return slots[i];
}
inline const VORDADmaDesc* VeSlot(const VORDAVectorEngineParam& b, int i) {
  const VORDADmaDesc* slots[kVeSlots] = {&b.input_info_,  &b.coeff_info_, &b.extra_coeff_info_,
                                         &b.output_info_, &b.sreg_info_,  &b.extra_input_info_};
  return slots[i];
}

inline uint16_t TeFlags(const VORDATensorEngineParam& b) {
  return static_cast<uint16_t>((b.last_block_preloaded_ ? 1u : 0u) | (b.preload_next_block_ ? 2u : 0u) |
                               (b.coeff_too_large_ ? 4u : 0u) | (b.elmw_too_large_ ? 8u : 0u) |
                               (b.is_bilinear_ ? 16u : 0u) | (b.load_coef_repeated_ ? 32u : 0u) |
                               (b.load_input_first_ ? 64u : 0u) | (b.output_at_last_ ? 128u : 0u));
}

// Bytes one tensor-engine block record takes: header and present descriptors.
inline size_t TeRecordBytes(const VORDATensorEngineParam& b) {
  size_t n = 0;
  for (int i = 0; i < kTeSlots; ++i) n += TeSlot(b, i)->valid_ ? 1 : 0;
  return kTeHeaderBytes + kDescBytes * n;
}
inline size_t VeRecordBytes(const VORDAVectorEngineParam& b) {
  size_t n = 0;
  for (int i = 0; i < kVeSlots; ++i) n += VeSlot(b, i)->valid_ ? 1 : 0;
  return kVeHeaderBytes + kDescBytes * n;
}

// Writes the present descriptors of slots 0..count-1 from out + pos on;
// gives the slot mask and advances pos.
template <typename Block, typename Slot>
uint32_t WriteSlots(const Block& b, Slot slot, int count, uint8_t* out, size_t* pos) {
  uint32_t mask = 0;
  for (int i = 0; i < count; ++i) {
    vorda_dma_desc w;
    if (!VORDADmaDesc2vorda_dma_desc(*slot(b, i), &w)) continue;
    mask |= 1u << i;
    std::memcpy(out + *pos, &w, kDescBytes);
    *pos += kDescBytes;
  }
  return mask;
}

// Writes one tensor-engine block record at out; returns its length.
inline size_t WriteTeRecord(const VORDATensorEngineParam& b, uint8_t* out) {
  size_t pos = kTeHeaderBytes;
  PutU32(out, WriteSlots(b, TeSlot, kTeSlots, out, &pos));
  PutU16(out + 4, static_cast<uint16_t>(pos));
  PutU16(out + 6, TeFlags(b));
  PutU32(out + 8, b.pf_loop_cnt_);
  PutU32(out + 12, b.coeff_repeated_times_);
  PutU32(out + 16, b.module_en_);
  PutU32(out + 20, b.layer_num_);
  return pos;
}

// Writes one vector-engine block record at out; returns its length.
inline size_t WriteVeRecord(const VORDAVectorEngineParam& b, uint8_t* out) {
  size_t pos = kVeHeaderBytes;
  PutU16(out, static_cast<uint16_t>(WriteSlots(b, VeSlot, kVeSlots, out, &pos)));
  PutU16(out + 2, static_cast<uint16_t>(pos));
  PutU32(out + 4, b.module_en_);
  PutU32(out + 8, b.layer_num_);
  return pos;
}

// The firmware record of one copy: zero-filled, then layer, input, output.
inline m2m_param MakeM2MRecord(int32_t layer, const VORDAMem2MemParam& p) {
  m2m_param r;
  std::memset(&r, 0, sizeof r);
  r.layer_number = static_cast<uint32_t>(layer);
  VORDADmaDesc2vorda_dma_desc(p.input_info_, &r.input);
  VORDADmaDesc2vorda_dma_desc(p.output_info_, &r.output);
  return r;
}

}  // namespace wire
}  // namespace zndriver

#endif  // TALVO_COMMON_ENGINE_WIRE_H_

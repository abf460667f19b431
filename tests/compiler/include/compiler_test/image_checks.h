// Table checks of a register image: rows of (word, bit range, value) and
// the one runner that reports every mismatching row by its word and bits.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "compiler_test/image_words.h"
#include "compiler_test/tensor_op.h"

namespace compiler_test {

// Bits hi..lo of word `word` hold `value`.
struct BitsAre {
  int word;
  int hi;
  int lo;
  uint32_t value;
};

// The whole word `word` holds `value`.
constexpr BitsAre WordIs(int word, uint32_t value) { return {word, 31, 0, value}; }

inline void ExpectImage(const vorda::backend::HxMemory<unsigned char>& image, const std::vector<BitsAre>& rows) {
  ASSERT_NE(image.data, nullptr);
  for (const BitsAre& r : rows) {
    EXPECT_EQ(ImageBits(image, r.word, r.hi, r.lo), r.value) << "word " << r.word << " bits " << r.hi << ":" << r.lo;
  }
}

// An op of record class P from `in` to `out` with the tensor engine's
// bound P_in and output parallelism pf; RAM enough for any block.
template <typename P>
RecordOp<P> MakeEngineOp(vorda::backend::HxShape in, vorda::backend::HxShape out, int32_t P_in, int32_t pf,
                         uint32_t dtype = 1) {
  auto op = MakeRecordOp<P>(in, out, dtype, 1u << 20);
  op.engine.pf_in = P_in;
  op.engine.pf_out = pf;
  return op;
}

// An image of builder `Config` (over register map `Map`) for one op: its
// record, engine record and transfers.
template <typename Config, typename Map, typename Param, typename Engine>
vorda::backend::HxMemory<unsigned char> BuildImage(const Param& param, Engine& engine,
                                                   const vorda::backend::IOData& io) {
  Config config(std::make_shared<Map>());
  return config.GetSreg(&param, &engine, io);
}

}  // namespace compiler_test

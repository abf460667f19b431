// The code generators of the vector-engine ops and the lookup table through
// DynCompiler: node type, records numbered in block order, register images
// the caller releases with free(), and empty nodes for rejected cases (with
// nothing left allocated).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "compiler_test/capture.h"
#include "compiler_test/host_layers.h"
#include "compiler_test/node_images.h"
#include "tavcompiler/dyn_compiler.h"
#include "tavcompiler/dyn_front.h"
#include "tavcompiler/reg_map.h"

namespace {

using compiler_test::MakeHostLayer;
using compiler_test::OwnedNode;
using vorda::backend::LayerList;
using zndriver::HXSimType;

struct EntryCase {
  const char* what;
  int32_t type, code;
  std::vector<int32_t> in_shape, out_shape;
  HXSimType in_type, out_type;
  int32_t const0_len, const1_len, const2_len;
  int32_t node_type;
  size_t records;
  uint32_t image_bytes;
};

zndriver::VORDADynamicParam Param(const EntryCase& c) {
  zndriver::VORDADynamicParam p;
  p.type_ = c.type;
  p.shape_derive_type_ = c.code;
  auto& d = p.shape_derive_data_;
  d.const0_addr_ = 0x7000;
  d.const0_len_ = c.const0_len;
  d.const1_len_ = c.const1_len;
  d.const2_len_ = c.const2_len;
  d.layer = 5;
  return p;
}

OwnedNode Compile(const EntryCase& c, compiler_test::Printed* printed = nullptr) {
  const LayerList in{MakeHostLayer("x", c.in_shape, c.in_type, 0x100000)};
  const LayerList out{MakeHostLayer("y", c.out_shape, c.out_type, 0x900000)};
  zndriver::VORDADeviceNode node;
  const auto p = compiler_test::CapturePrinted([&] { node = DynCompiler(Param(c), in, out); });
  if (printed != nullptr) *printed = p;
  return OwnedNode(std::move(node));
}

constexpr HXSimType kF = zndriver::SIM_FLOAT;
constexpr HXSimType kU8 = zndriver::SIM_UNSIGNED_CHAR;
constexpr HXSimType kU16 = zndriver::SIM_UNSIGNED_SHORT;

TEST(CodegenEntry, EachOpCompilesThroughItsRow) {
  const EntryCase cases[] = {
      {"bilinear", 2, 2, {1, 4, 4, 32}, {1, 8, 8, 32}, kF, kF, 0, 0, 0, 2, 1, 512},
      {"alu", 2, 3, {1, 2, 4, 32}, {1, 2, 4, 32}, kF, kF, 0, 0, -1, 2, 1, 512},
      {"cast u8 to float", 2, 4, {1, 2, 4, 32}, {1, 2, 4, 32}, kU8, kF, 0, 0, 0, 2, 1, 512},
      {"cast float to u8", 2, 5, {1, 2, 4, 32}, {1, 2, 4, 32}, kF, kU8, 0, 0, 0, 2, 1, 512},
      {"cast u16 to float", 2, 6, {1, 2, 4, 32}, {1, 2, 4, 32}, kU16, kF, 0, 0, 0, 2, 1, 512},
      {"cast float to u16", 2, 7, {1, 2, 4, 32}, {1, 2, 4, 32}, kF, kU16, 0, 0, 0, 2, 1, 512},
      {"reduce over C", 2, 15, {1, 2, 4, 32}, {1, 2, 4, 1}, kF, kF, -1, 0, 0, 2, 1, 512},
      {"softmax over W", 2, 16, {1, 2, 4, 32}, {1, 2, 4, 32}, kF, kF, 2, 4, 0, 2, 2, 512},
      {"lookup table", 1, 17, {1, 2, 4, 32}, {1, 2, 4, 32}, kU8, kU8, 256, 0, 0, 1, 1, 832},
      // 1 MiB of floats against 256 KiB of input RAM: several blocks.
      {"alu in blocks", 2, 3, {1, 4, 1024, 64}, {1, 4, 1024, 64}, kF, kF, 0, 0, -1, 2, 4, 512},
  };
  for (const auto& c : cases) {
    compiler_test::Printed printed;
    OwnedNode node = Compile(c, &printed);
    EXPECT_EQ(printed.out, "") << c.what;
    EXPECT_EQ(node->type_, c.node_type) << c.what;
    std::vector<const zndriver::VORDADmaDesc*> images;
    std::vector<uint32_t> numbers;
    for (const auto& r : node->ve_params_) {
      images.push_back(&r.sreg_info_);
      numbers.push_back(r.block_num_);
      EXPECT_EQ(r.layer_num_, 5u) << c.what;
    }
    for (const auto& r : node->te_params_) {
      images.push_back(&r.sreg_info_);
      numbers.push_back(r.block_num_);
      EXPECT_EQ(r.layer_num_, 5u) << c.what;
    }
    ASSERT_EQ(images.size(), c.records) << c.what;
    for (size_t i = 0; i < images.size(); ++i) {
      EXPECT_EQ(numbers[i], i) << c.what;
      EXPECT_TRUE(images[i]->valid_) << c.what;
      EXPECT_NE(images[i]->addr_, 0u) << c.what;
      EXPECT_EQ(images[i]->len_, c.image_bytes) << c.what;
    }
  }
}

TEST(CodegenEntry, RejectedCasesGiveAnEmptyNode) {
  const EntryCase cases[] = {
      // Softmax over an axis code that names no direction.
      {"softmax axis", 2, 16, {1, 2, 4, 32}, {1, 2, 4, 32}, kF, kF, 0, 4, 0, 0, 0, 0},
      // Softmax whose reduction length gives a lane divisor beyond 16 bits.
      {"softmax length", 2, 16, {1, 2, 4, 32}, {1, 2, 4, 32}, kF, kF, 2, 65536, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    compiler_test::Printed printed;
    OwnedNode node = Compile(c, &printed);
    EXPECT_EQ(node->type_, 0) << c.what;
    EXPECT_TRUE(node->ve_params_.empty()) << c.what;
    EXPECT_NE(printed.out.find("[ERROR]"), std::string::npos) << c.what << ": " << printed.out;
  }
}

int g_allocations_left = 0;
void* FailingAfter(size_t bytes) { return g_allocations_left-- > 0 ? std::malloc(bytes) : nullptr; }

TEST(CodegenEntry, AnImageCopyThatFailsLeavesNothingAllocated) {
  // The third block's copy fails: the copies of the first two are released
  // (the leak checker of the sanitizer build sees to it).
  const EntryCase c{"alu in blocks", 2, 3, {1, 4, 1024, 64}, {1, 4, 1024, 64}, kF, kF, 0, 0, -1, 0, 0, 0};
  g_allocations_left = 2;
  vorda::backend::SetImageAllocatorForTest(FailingAfter);
  compiler_test::Printed printed;
  OwnedNode node = Compile(c, &printed);
  vorda::backend::SetImageAllocatorForTest(nullptr);
  EXPECT_EQ(node->type_, 0);
  EXPECT_TRUE(node->ve_params_.empty());
  EXPECT_NE(printed.out.find("Error: malloc failed"), std::string::npos) << printed.out;
}

}  // namespace

// Register images of compiled nodes as a test reads them: the words of the
// image a record points at (an image's own words: image_words.h), and a node
// holder that releases every image copy with free(), as the compiler's
// caller does.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "compiler_test/image_words.h"
#include "talvo_common/engine_records.h"
#include "tavcompiler/tiling_records.h"

namespace compiler_test {

// Word `word` of the image a record's sreg_info_ points at.
inline uint32_t RecordWord(const zndriver::VORDADmaDesc& sreg, int word) {
  uint32_t v = 0;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(static_cast<uintptr_t>(sreg.addr_)) + word * 4, 4);
  return v;
}

// Owns a compiled node's image copies.
class OwnedNode {
 public:
  explicit OwnedNode(zndriver::VORDADeviceNode node) : node_(std::move(node)) {}
  OwnedNode(const OwnedNode&) = delete;
  OwnedNode& operator=(const OwnedNode&) = delete;
  ~OwnedNode() {
    for (auto& r : node_.ve_params_) std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(r.sreg_info_.addr_)));
    for (auto& r : node_.te_params_) std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(r.sreg_info_.addr_)));
  }
  const zndriver::VORDADeviceNode& operator*() const { return node_; }
  const zndriver::VORDADeviceNode* operator->() const { return &node_; }

 private:
  zndriver::VORDADeviceNode node_;
};

}  // namespace compiler_test

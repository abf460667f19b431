// Structural invariants of a MemOperator, checked from its read-only views.
#pragma once

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mem_reuse/DynamicMemOperator.h"

namespace pooltest {

using rts_server_front::Block;
using rts_server_front::MemOperator;

// Returns "" when every invariant holds, otherwise the first violation.
inline std::string CheckInvariants(const MemOperator& pool) {
  const auto& blocks = pool.blocks();
  const uint64_t count = pool.block_count();
  // Checked first, since the loops below index the table by any position under count.
  if (count > blocks.size()) return "block_count beyond table";
  // 0 means not yet classified. The used pass runs first, so a record claimed again by the idle or
  // garbage pass is caught by its nonzero state.
  std::vector<int> state(count, 0);  // 1 used, 2 idle, 3 garbage
  std::set<void*> used_addrs;
  for (void* a : pool.allocation_order()) used_addrs.insert(a);
  uint64_t used_sum = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (blocks[i].block_index_ != static_cast<int64_t>(i)) return "block_index_ mismatch at " + std::to_string(i);
    if (blocks[i].used_) {
      if (!used_addrs.count(blocks[i].data_)) return "used block not in address map: " + std::to_string(i);
      state[i] = 1;
      used_sum += blocks[i].size_;
    }
    if (blocks[i].size_ % 128 != 0) return "size not multiple of 128 at " + std::to_string(i);
  }
  // The set folds equal addresses, so two used records both at address A give 1 address against 2
  // flags and fail here.
  if (used_addrs.size() != static_cast<size_t>(std::count(state.begin(), state.end(), 1)))
    return "address map and used flags disagree";
  for (const auto& kv : pool.idle_blocks()) {
    const int64_t i = kv.second;
    // Range check before the index is used on state and blocks.
    if (i < 0 || static_cast<uint64_t>(i) >= count) return "idle index out of range";
    if (state[i] != 0) return "idle block in two states: " + std::to_string(i);
    if (blocks[i].size_ != kv.first) return "idle key differs from block size";
    state[i] = 2;
  }
  size_t steps = 0;
  for (int64_t g = pool.garbage_head(); g != -1; g = blocks[g].next_index_) {
    // A chain without repeats visits at most count records, so one step more means a cycle.
    if (++steps > count) return "garbage list loops";
    if (state[g] != 0) return "garbage block in two states: " + std::to_string(g);
    if (blocks[g].size_ != 0) return "garbage block with a size";
    state[g] = 3;
  }
  for (uint64_t i = 0; i < count; ++i)
    if (state[i] == 0) return "record in no state: " + std::to_string(i);
  if (used_sum != pool.used_size()) return "used_size_ differs from the sum of used blocks";

  // Every chunk is covered exactly by one list of blocks in address order,
  // without two neighbouring idle blocks.
  uint64_t total = 0;
  size_t listed = 0;
  for (const auto& c : pool.chunks()) {
    total += c.second;
    int64_t head = -1;
    for (uint64_t i = 0; i < count; ++i)
      if (state[i] != 3 && blocks[i].data_ == c.first.phy_addr && blocks[i].pre_index_ == -1) head = i;
    if (head == -1) return "chunk without a first block";
    uint64_t covered = 0;
    char* expect = static_cast<char*>(c.first.phy_addr);
    int64_t prev = -1;
    for (int64_t i = head; i != -1; i = blocks[i].next_index_) {
      // listed runs on across chunks, as the final count needs the sum.
      if (++listed > count) return "block list loops";
      if (state[i] == 3) return "garbage record linked into a chunk";
      if (blocks[i].pre_index_ != prev) return "pre_index_ broken at " + std::to_string(i);
      // Rules out gaps and overlaps: after a first block of 256 bytes, the next must start at the
      // chunk's address plus 256.
      if (blocks[i].data_ != expect) return "block does not start where its predecessor ends";
      // prev restarts at -1 for each chunk, so idle blocks on either side of a chunk border are
      // allowed.
      if (prev != -1 && state[prev] == 2 && state[i] == 2) return "two neighbouring idle blocks";
      covered += blocks[i].size_;
      expect += blocks[i].size_;
      prev = i;
    }
    // The address check alone would miss a list that ends short of the chunk's end or runs past
    // it.
    if (covered != c.second) return "chunk not covered by its blocks";
  }
  // With 10 records, 3 of them garbage, the chunk lists must have visited 7.
  if (listed != count - static_cast<size_t>(std::count(state.begin(), state.end(), 3)))
    return "a live block belongs to no chunk";
  if (total != pool.total_size()) return "total_size_ differs from the chunks";
  return "";
}

}  // namespace pooltest

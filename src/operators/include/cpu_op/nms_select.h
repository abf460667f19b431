// Greedy non-maximum suppression, shared by NMS, AllNMS and NMSRotated: the
// scored candidate, the descending score order and the selection walk. The
// overlap rule (strict or inclusive IoU threshold) is the caller's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace cpu_op {

// One scored box: its position in the box list and its score.
template <typename T>
struct Candidate {
  int32_t index;
  T score;
};

// Descending score; equal scores come in an open order (std::sort).
template <typename T>
void SortCondidate(std::vector<Candidate<T>>& candidates) {
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate<T>& a, const Candidate<T>& b) { return a.score > b.score; });
}

// The candidates whose score passes keep(score), in box order.
template <typename T, typename Keep>
std::vector<Candidate<T>> ScoredCandidates(const T* scores, int64_t n, Keep keep) {
  std::vector<Candidate<T>> candidates;
  candidates.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    if (keep(scores[i])) candidates.push_back({static_cast<int32_t>(i), scores[i]});
  }
  return candidates;
}

// The box indices kept from sorted candidates, best first: a candidate not
// yet suppressed is kept, the walk ends once limit are kept (checked after
// the append, so the first is kept whatever the limit; as an unsigned count,
// so a negative limit sets none), and then suppress_after(i, dropped) sets
// dropped[j] to 1 for every later position j (> i) that the kept candidate
// at position i suppresses (positions in sorted, so a caller may lay its
// boxes out in sorted order once). Whether it tests a j already dropped is
// the caller's choice: marking one again changes nothing.
template <typename T, typename SuppressAfter>
std::vector<int64_t> GreedySelect(const std::vector<Candidate<T>>& sorted, uint64_t limit,
                                  SuppressAfter suppress_after) {
  std::vector<int64_t> kept;
  std::vector<unsigned char> dropped(sorted.size(), 0);
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (dropped[i]) continue;
    kept.push_back(sorted[i].index);
    if (kept.size() >= limit) break;
    suppress_after(i, dropped.data());
  }
  return kept;
}

}  // namespace cpu_op

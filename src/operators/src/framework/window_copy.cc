// Strided block copies of windows, split over the task pool by elements.
#include "cpu_op/window_copy.h"

#include <algorithm>
#include <cstring>

namespace cpu_op {

namespace {

// Drops extents of 1 and merges neighbours that are contiguous in both
// layouts, so that a crop of whole rows or a concatenation along the first
// axis becomes a few long block copies. An empty window keeps an extent 0.
void SimplifyWindow(CopyWindow* w) {
  std::vector<int64_t> ext, ss, ds;
  for (size_t k = 0; k < w->extents.size(); ++k) {
    if (w->extents[k] == 0) {
      w->extents = {0};
      w->src_strides = {1};
      w->dst_strides = {1};
      return;
    }
    if (w->extents[k] == 1) continue;
    if (!ext.empty() && ss.back() == w->src_strides[k] * w->extents[k] &&
        ds.back() == w->dst_strides[k] * w->extents[k]) {
      ext.back() *= w->extents[k];
      ss.back() = w->src_strides[k];
      ds.back() = w->dst_strides[k];
      continue;
    }
    ext.push_back(w->extents[k]);
    ss.push_back(w->src_strides[k]);
    ds.push_back(w->dst_strides[k]);
  }
  if (ext.empty()) {
    ext = {1};
    ss = {1};
    ds = {1};
  }
  w->extents = std::move(ext);
  w->src_strides = std::move(ss);
  w->dst_strides = std::move(ds);
}

template <typename Word>
void CopyStrided(const char* src, int64_t src_step, char* dst, int64_t dst_step, int64_t count) {
  const Word* s = reinterpret_cast<const Word*>(src);
  Word* d = reinterpret_cast<Word*>(dst);
  for (int64_t i = 0; i < count; ++i) {
    std::memcpy(d + i * dst_step, s + i * src_step, sizeof(Word));
  }
}

// count elements of one row; offsets are in elements from the window's base.
void CopyRow(const char* src, int64_t src_step, char* dst, int64_t dst_step, int64_t count, int64_t elem_size) {
  if (src_step == 1 && dst_step == 1) {
    std::memcpy(dst, src, static_cast<size_t>(count * elem_size));
    return;
  }
  switch (elem_size) {
    case 1: CopyStrided<uint8_t>(src, src_step, dst, dst_step, count); break;
    case 2: CopyStrided<uint16_t>(src, src_step, dst, dst_step, count); break;
    case 4: CopyStrided<uint32_t>(src, src_step, dst, dst_step, count); break;
    default: CopyStrided<uint64_t>(src, src_step, dst, dst_step, count); break;
  }
}

// Elements [begin, end) of one simplified window, in row-major order.
void CopyWindowPart(const CopyWindow& w, int64_t elem_size, int64_t begin, int64_t end) {
  const size_t rank = w.extents.size();
  const int64_t row = w.extents[rank - 1];
  std::vector<int64_t> coord(rank, 0);
  int64_t src_off = 0, dst_off = 0;
  int64_t f = begin;
  for (size_t k = rank; k-- > 0;) {
    coord[k] = f % w.extents[k];
    f /= w.extents[k];
    src_off += coord[k] * w.src_strides[k];
    dst_off += coord[k] * w.dst_strides[k];
  }
  const char* src = static_cast<const char*>(w.src);
  char* dst = static_cast<char*>(w.dst);
  const int64_t ss = w.src_strides[rank - 1], ds = w.dst_strides[rank - 1];
  int64_t left = end - begin;
  while (left > 0) {
    const int64_t len = std::min(left, row - coord[rank - 1]);
    CopyRow(src + src_off * elem_size, ss, dst + dst_off * elem_size, ds, len, elem_size);
    left -= len;
    if (left == 0) break;
    // The row is finished (len reached its end): back to its start, then
    // carry into the outer coordinates.
    src_off -= coord[rank - 1] * ss;
    dst_off -= coord[rank - 1] * ds;
    coord[rank - 1] = 0;
    for (size_t k = rank - 1; k-- > 0;) {
      ++coord[k];
      src_off += w.src_strides[k];
      dst_off += w.dst_strides[k];
      if (coord[k] < w.extents[k]) break;
      src_off -= coord[k] * w.src_strides[k];
      dst_off -= coord[k] * w.dst_strides[k];
      coord[k] = 0;
    }
  }
}

}  // namespace

int64_t WindowElements(const CopyWindow& window) {
  int64_t n = 1;
  for (int64_t e : window.extents) n *= e;
  return n;
}

void CopyWindows(int device_id, int64_t elem_size, std::vector<CopyWindow> windows, int64_t threshold) {
  // starts[i]: the position of window i's first element in the sequence.
  std::vector<int64_t> starts;
  starts.reserve(windows.size() + 1);
  int64_t total = 0;
  for (auto& w : windows) {
    SimplifyWindow(&w);
    starts.push_back(total);
    total += WindowElements(w);
  }
  starts.push_back(total);
  RunChunks(
      device_id, total,
      [&](int64_t begin, int64_t end) {
        size_t i = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin()) - 1;
        for (; i < windows.size() && starts[i] < end; ++i) {
          const int64_t b = std::max(begin, starts[i]) - starts[i];
          const int64_t e = std::min(end, starts[i + 1]) - starts[i];
          if (e > b) CopyWindowPart(windows[i], elem_size, b, e);
        }
      },
      threshold);
}

}  // namespace cpu_op

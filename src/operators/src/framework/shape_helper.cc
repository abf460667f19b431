// Broadcast plans, scratch tensors and index helpers.
#include "cpu_op/shape_helper.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "common/element_count.h"

namespace cpu_op {

namespace {
// Works out how two shapes broadcast, makes zero-filled scratch tensors, and converts between flat
// indices and positions. Shapes are aligned at their last dimension, either by padding the shorter
// with leading ones or by offsetting into it. BroadcastOpShape first settles the output shape and
// then derives each operand's repeat factors from it. BroadcastShapeTo and IsBroadcastShape share
// one rule per dimension, so a shape built by the first passes the second; neither tests
// compatibility, which IsBroadcastCompatible does. Strides from ComputeStrides feed both index
// conversions, which undo each other for positions inside the shape.
void ShapeError(size_t i, long x, long y) {
  std::printf("shape error dim[%d], lhs[%d] = %ld, rhs[%d] = %ld!\n", static_cast<int>(i), static_cast<int>(i), x,
              static_cast<int>(i), y);
}
}  // namespace

std::pair<std::vector<long>, std::vector<long>> FillOneByFront(const std::vector<long>& a, const std::vector<long>& b) {
  std::vector<long> pa = a;
  std::vector<long> pb = b;
  // At most one of the two inserts runs, since the first leaves the sizes equal. {3} beside {2, 3}
  // becomes {1, 3}.
  if (pa.size() < pb.size()) pa.insert(pa.begin(), pb.size() - pa.size(), 1);
  if (pb.size() < pa.size()) pb.insert(pb.begin(), pa.size() - pb.size(), 1);
  return {std::move(pa), std::move(pb)};
}

bool IsBroadcastCompatible(const std::vector<long>& lhs, const std::vector<long>& rhs) {
  const size_t common = std::min(lhs.size(), rhs.size());
  // Counts back from the last dimension. Leading dimensions without a counterpart fit anything, so
  // an empty shape is compatible with every shape. A 0 pairs only with 0 or 1.
  for (size_t k = 1; k <= common; ++k) {
    const long x = lhs[lhs.size() - k];
    const long y = rhs[rhs.size() - k];
    if (x != 1 && y != 1 && x != y) return false;
  }
  return true;
}

namespace {

// Dimension i of the broadcast shape of two shapes aligned at their ends:
// the longer shape's, except where it has 1 over a dimension of the shorter.
long BroadcastDim(const std::vector<long>& longer, const std::vector<long>& shorter, size_t i) {
  const size_t pad = longer.size() - shorter.size();
  // The shorter shape is read only when i >= pad, so the unsigned i - pad cannot wrap. With {5, 1,
  // 3} over {2, 3}, pad is 1 and the results are 5, 2 and 3.
  return i < pad || longer[i] != 1 ? longer[i] : shorter[i - pad];
}

}  // namespace

// out needs room for as many entries as the longer shape has. Where two dimensions conflict, the
// longer shape's value is taken without an error.
void BroadcastShapeTo(const std::vector<long>& lhs, const std::vector<long>& rhs, long* out) {
  const std::vector<long>& longer = lhs.size() >= rhs.size() ? lhs : rhs;
  const std::vector<long>& shorter = lhs.size() >= rhs.size() ? rhs : lhs;
  for (size_t i = 0; i < longer.size(); ++i) out[i] = BroadcastDim(longer, shorter, i);
}

std::vector<long> BroadcastShape(const std::vector<long>& lhs, const std::vector<long>& rhs) {
  std::vector<long> out(std::max(lhs.size(), rhs.size()));
  BroadcastShapeTo(lhs, rhs, out.data());
  return out;
}

bool IsBroadcastShape(const std::vector<long>& lhs, const std::vector<long>& rhs, const std::vector<long>& out) {
  const std::vector<long>& longer = lhs.size() >= rhs.size() ? lhs : rhs;
  const std::vector<long>& shorter = lhs.size() >= rhs.size() ? rhs : lhs;
  // The rank must match exactly: {1, 3} is refused as the result of {3} and {3}.
  if (out.size() != longer.size()) return false;
  for (size_t i = 0; i < longer.size(); ++i) {
    if (out[i] != BroadcastDim(longer, shorter, i)) return false;
  }
  return true;
}

BroadcastOpShape::BroadcastOpShape(const std::vector<long>& lhs, const std::vector<long>& rhs) {
  if (lhs == rhs) {
    need_broadcast = false;
    lhs_factors.assign(lhs.size(), 1);
    rhs_factors.assign(rhs.size(), 1);
    out_shape = lhs;
    return;
  }
  need_broadcast = true;
  // {3, 1} against {2, 1, 4} is padded to {1, 3, 1}, which gives the output {2, 3, 4}, left
  // factors {2, 1, 4} and right factors {1, 3, 1}.
  const auto padded = FillOneByFront(lhs, rhs);
  for (size_t i = 0; i < padded.first.size(); ++i) {
    const long x = padded.first[i];
    const long y = padded.second[i];
    if (x == y) {
      out_shape.push_back(x);
    } else if (x == 1) {
      out_shape.push_back(y);
    } else if (y == 1) {
      out_shape.push_back(x);
    } else {
      ShapeError(i, x, y);
    }
  }
  // The factors are measured against the finished output shape, so these calls must follow the
  // loop.
  lhs_factors = fill(lhs, out_shape);
  rhs_factors = fill(rhs, out_shape);
}

// Each factor is how often the operand repeats along that output dimension: 1 where the sizes
// agree, the output's size where the operand has 1.
std::vector<long> BroadcastOpShape::fill(const std::vector<long>& shape, const std::vector<long>& out) {
  const auto padded = FillOneByFront(shape, out);
  std::vector<long> factors;
  for (size_t i = 0; i < padded.first.size(); ++i) {
    const long x = padded.first[i];
    const long o = padded.second[i];
    if (x == o) {
      factors.push_back(1);
    } else if (x == 1) {
      factors.push_back(o);
    } else if (o == 1) {
      factors.push_back(x);
    } else {
      ShapeError(i, x, o);
    }
  }
  return factors;
}

}  // namespace cpu_op

namespace {
long ScratchElementSize(HX_DataType dtype) {
  const long size = HXDataTypeSize(dtype);
  if (size != 0) return size;
  std::printf("Data type(%d) is not support!\n", static_cast<int>(dtype));
  // An unknown type is reported and then counted as one byte per element, so the constructor still
  // gets a nonzero size.
  return 1;
}
}  // namespace

TensorHelper::TensorHelper(const std::vector<long>& shape, HX_DataType dtype) {
  int64_t bytes = 0;
  if (!zn::CheckedShapeBytes(shape, ScratchElementSize(dtype), &bytes)) {
    throw std::length_error("TensorHelper: invalid shape");
  }
  // The buffer takes its final size before the tensor is given its address, because a later resize
  // could move the bytes. A shape of zero bytes allocates nothing and gives the tensor a null
  // pointer.
  if (bytes > 0) buffer.assign(static_cast<size_t>(bytes), 0);
  tensor = Tensor(buffer.empty() ? nullptr : buffer.data(), shape, dtype, 0);
}

std::vector<long> ComputeStrides(const std::vector<long>& shape) {
  std::vector<long> strides(shape.size());
  long p = 1;
  // Testing before decrementing lets the unsigned counter stop at 0. {2, 3, 4} gives {12, 4, 1}; a
  // dimension of 0 makes every stride before it 0.
  for (size_t i = shape.size(); i-- > 0;) {
    strides[i] = p;
    p *= shape[i];
  }
  return strides;
}

long GetIndexFromPosition(const std::vector<long>& position, const std::vector<long>& shape,
                          const std::vector<long>& strides) {
  long index = 0;
  // With strides {12, 4, 1}, position {1, 2, 3} gives 12 + 8 + 3 = 23. The shape supplies only the
  // rank; positions are not checked against it.
  for (size_t i = 0; i < shape.size(); ++i) index += position[i] * strides[i];
  return index;
}

std::vector<long> GetPositionFromIndex(long index, const std::vector<long>& shape, const std::vector<long>& strides) {
  std::vector<long> position(shape.size(), 0);
  for (size_t i = 0; i < shape.size(); ++i) {
    // A zero stride comes from a zero dimension further in; skipping it avoids dividing by zero
    // and leaves the position at 0. Otherwise each step passes on the remainder: 23 becomes 1,
    // then 11 / 4 = 2, then 3.
    if (strides[i] == 0) continue;
    position[i] = index / strides[i];
    index -= position[i] * strides[i];
  }
  return position;
}

void SplitShapeWithAxis(const std::vector<long>& shape, long axis, long& outer, long& inner) {
  const long rank = static_cast<long>(shape.size());
  // A negative axis is not counted from the end; it yields 0 and 0 like one past the rank. For {2,
  // 3, 4}, axis 1 gives outer 2 and inner 4, leaving out the axis itself.
  if (axis < 0 || axis >= rank) {
    outer = 0;
    inner = 0;
    return;
  }
  outer = 1;
  inner = 1;
  for (long i = 0; i < axis; ++i) outer *= shape[i];
  for (long i = axis + 1; i < rank; ++i) inner *= shape[i];
}

std::vector<long> ModePosition(const std::vector<long>& position, const std::vector<long>& shape) {
  if (position.size() != shape.size()) {
    std::cout << "ModePosition need to take two input vector with same size yet position.size = " << position.size()
              << " while shape.size = " << shape.size() << std::endl;
    return position;
  }
  std::vector<long> wrapped(position);
  for (size_t i = 0; i < shape.size(); ++i) {
    // Wrapping maps a broadcast position back into a smaller operand: {3, 5} in shape {1, 4}
    // becomes {0, 1}. A zero dimension keeps its position, as the remainder would divide by zero.
    if (shape[i] != 0) wrapped[i] = position[i] % shape[i];
  }
  return wrapped;
}

void Tensor2Vector(const Tensor& tensor, std::vector<long>& out) {
  const void* data = tensor.VirPtr();
  const long n = tensor.Size();
  // Supported types replace the whole content of out, each element widened to long where needed.
  // Any other type leaves out as it was.
  switch (tensor.Dtype()) {
    case HX_Int16:
      out.assign(static_cast<const int16_t*>(data), static_cast<const int16_t*>(data) + n);
      return;
    case HX_Int32:
      out.assign(static_cast<const int32_t*>(data), static_cast<const int32_t*>(data) + n);
      return;
    case HX_Int64:
      out.assign(static_cast<const int64_t*>(data), static_cast<const int64_t*>(data) + n);
      return;
    default:
      std::cout << "Unsupported datatype in Tensor2Vector, datatype = " << static_cast<int>(tensor.Dtype())
                << std::endl;
      return;
  }
}

// TopK and DynTopK: the k largest or smallest elements of every slice along
// "axis", with their positions in the slice (int32, or int64 when "idx_type"
// is 5). TopK takes k from its attributes, DynTopK from the first element of
// an integer tensor. Each slice is copied into (value, index) records and
// GetTopK moves the k best to the front: a heap-based partial sort when the
// slice holds at least 64·k records, else a selection and, when asked, a sort
// of the k-1 records before the selected one.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "cpu_op/axis_lines.h"
#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {

template <typename T>
class TopKOpPlugin : public ShapeRuleOpPlugin {
 public:
  TopKOpPlugin() : ShapeRuleOpPlugin(1) {}

  struct Data {
    T value;
    int32_t index;
  };

  // Positions [0, k) of data receive k records none worse than any record
  // after them, ordered best first when sorted is true or n >= 64·k. The
  // orders compare values only (ties are not broken by index). 0 <= k <= n.
  static void GetTopK(std::vector<Data>& data, int64_t k, bool largest, bool sorted) {
    if (k <= 0) return;
    if constexpr (std::is_floating_point_v<T>) {
      // A NaN is incomparable with every value, so the value order alone is
      // no strict weak order over a slice that holds one, and the standard
      // algorithms may then step outside the vector. Such slices rank a NaN
      // above every number (as torch.topk does); others keep the plain order.
      const bool has_nan = std::any_of(data.begin(), data.end(), [](const Data& d) { return std::isnan(d.value); });
      if (has_nan) {
        if (largest) {
          Select(data, k, sorted, [](const Data& a, const Data& b) {
            return a.value > b.value || (std::isnan(a.value) && !std::isnan(b.value));
          });
        } else {
          Select(data, k, sorted, [](const Data& a, const Data& b) {
            return a.value < b.value || (!std::isnan(a.value) && std::isnan(b.value));
          });
        }
        return;
      }
    }
    if (largest) {
      Select(data, k, sorted, [](const Data& a, const Data& b) { return a.value > b.value; });
    } else {
      Select(data, k, sorted, [](const Data& a, const Data& b) { return a.value < b.value; });
    }
  }

  // The selection of every slice of input along axis into values and
  // indices (elements of I). The shapes have been checked: the outputs hold
  // the input shape with the axis dim set to k, 0 <= k <= axis length.
  template <typename I>
  static void TopKOp(const Tensor& input, Tensor& values, Tensor& indices, long axis, long k, bool largest,
                     bool sorted, unsigned device_id) {
    const AxisLines g = AxisLinesOf(input.Shape(), axis);
    if (k == 0) return;
    const SliceWriter<I> writer{static_cast<const T*>(input.VirPtr()), static_cast<T*>(values.VirPtr()),
                                static_cast<I*>(indices.VirPtr()), g, k, largest, sorted};
    RunAxisLines(static_cast<int>(device_id), g, [&writer, &g](int64_t ob, int64_t oe, int64_t ib, int64_t ie) {
      if (g.inner == 1) {
        RowSliceTask<I>{writer}(ob, oe);
      } else if (g.outer == 1) {
        ColumnSliceTask<I>{writer}(ib, ie);
      } else {
        BlockSliceTask<I>{writer}(ob, oe);
      }
    });
  }

  bool ShapeDerived(const std::vector<std::vector<long>>& in_shapes,
                    std::vector<std::vector<long>>& out_shapes) override {
    long k = 0;
    if (in_shapes.empty() || !ReadAttribute(attrs_, "k", &k)) return false;
    return DeriveTopKShapes(attrs_, name_, in_shapes[0], k, &out_shapes);
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 1, name_, EXACTLY)) return false;
    long k = 0;
    if (inputs[0].CheckEmpty()) return inputs[0].Size() == 0;
    if (!ReadAttribute(attrs_, "k", &k)) return false;
    return RunTopK(attrs_, name_, inputs[0], k, outputs);
  }

  // What both operators share once k is known. DeriveTopKShapes: the two
  // output shapes (the input's with the axis dim set to k), false for an
  // axis or k out of range. RunTopK: the attributes, the shapes and the
  // outputs checked, then TopKOp.
  static bool DeriveTopKShapes(const std::unordered_map<std::string, Value>& attrs, const std::string& name,
                               const std::vector<long>& in_shape, long k, std::vector<std::vector<long>>* out_shapes,
                               long* axis = nullptr) {
    AxisLines g;
    long count = 0;
    if (!ReadAxisLines(attrs, in_shape, name, &g)) return false;
    if (!ShapeCount(in_shape, &count) || g.length > std::numeric_limits<int32_t>::max()) {
      std::printf("%s : input shape %s is not supported!\n", name.c_str(), ShapeText(in_shape).c_str());
      return false;
    }
    if (k < 0 || k > g.length) {
      std::printf("%s : k %ld is out of range [0, %ld]!\n", name.c_str(), k, static_cast<long>(g.length));
      return false;
    }
    std::vector<long> shape = in_shape;
    shape[static_cast<size_t>(g.axis)] = k;
    out_shapes->assign(2, shape);
    if (axis != nullptr) *axis = g.axis;
    return true;
  }

  static bool ReadOrder(const std::unordered_map<std::string, Value>& attrs, bool* largest, bool* sorted,
                        long* idx_type) {
    return ReadAttribute(attrs, "largest", largest) && ReadAttribute(attrs, "sorted", sorted) &&
           ReadAttribute(attrs, "idx_type", idx_type);
  }

  // RunTopK's attributes (and, for DynTopK, whose shape rule needs k's
  // tensor, the axis too), for the load's kind probe.
  static void ReadRunAttributesOf(const std::unordered_map<std::string, Value>& attrs, bool with_axis) {
    bool largest = true, sorted = true;
    long idx_type = 0, axis = 0;
    static_cast<void>(ReadOrder(attrs, &largest, &sorted, &idx_type));
    if (with_axis) static_cast<void>(ReadLinesAxis(attrs, &axis));
  }

  void ReadRunAttributes() const override { ReadRunAttributesOf(attrs_, false); }

  static bool RunTopK(const std::unordered_map<std::string, Value>& attrs, const std::string& name, const Tensor& in,
                      long k, std::vector<Tensor>& outputs) {
    bool largest = true;
    bool sorted = true;
    long idx_type = 0;
    if (!ReadOrder(attrs, &largest, &sorted, &idx_type)) return false;
    std::vector<std::vector<long>> shapes;
    long axis = 0;
    if (!DeriveTopKShapes(attrs, name, in.Shape(), k, &shapes, &axis)) return false;
    const bool wide = idx_type == HX_Int64;
    const long index_size = wide ? sizeof(int64_t) : sizeof(int32_t);
    if (!CheckElementSize(in, sizeof(T)) || !CheckOutputShape(outputs, 0, shapes[0], sizeof(T), name) ||
        !CheckOutputShape(outputs, 1, shapes[1], index_size, name)) {
      return false;
    }
    const unsigned device = static_cast<unsigned>(in.DeviceId());
    if (wide) {
      TopKOp<int64_t>(in, outputs[0], outputs[1], axis, k, largest, sorted, device);
    } else {
      TopKOp<int32_t>(in, outputs[0], outputs[1], axis, k, largest, sorted, device);
    }
    return true;
  }

 private:
  // The slice step shared by the three slice tasks: slices (o, i) for i in
  // [ib, ie) of one outer index are copied into records, selected and
  // written. Slices along a strided axis are gathered a tile of adjacent
  // inner positions at a time, so that every input row is read contiguously.
  template <typename I>
  struct SliceWriter {
    const T* in;
    T* values;
    I* indices;
    AxisLines g;
    int64_t k;
    bool largest;
    bool sorted;

    // Adjacent inner positions gathered together: one cache line of T.
    static constexpr int64_t kTile = sizeof(T) >= 64 ? 1 : 64 / sizeof(T);

    void Slices(int64_t o, int64_t ib, int64_t ie, std::vector<std::vector<Data>>& records) const {
      const int64_t n = g.length;
      const int64_t inner = g.inner;
      for (int64_t t0 = ib; t0 < ie; t0 += kTile) {
        const int64_t width = std::min(kTile, ie - t0);
        const T* block = in + o * n * inner + t0;
        for (int64_t j = 0; j < n; ++j) {
          const T* row = block + j * inner;
          for (int64_t c = 0; c < width; ++c) records[c][j] = Data{row[c], static_cast<int32_t>(j)};
        }
        for (int64_t c = 0; c < width; ++c) {
          GetTopK(records[c], k, largest, sorted);
          const int64_t base = o * k * inner + t0 + c;
          for (int64_t j = 0; j < k; ++j) {
            values[base + j * inner] = records[c][j].value;
            indices[base + j * inner] = static_cast<I>(records[c][j].index);
          }
        }
      }
    }

    // Records for a call: one vector of n per tile column (one for inner 1),
    // reused for every slice of the call.
    std::vector<std::vector<Data>> Records() const {
      const int64_t columns = std::min(kTile, g.inner);
      return std::vector<std::vector<Data>>(static_cast<size_t>(columns),
                                            std::vector<Data>(static_cast<size_t>(g.length)));
    }
  };

  // Outer indices [start, end), every inner position.
  template <typename I>
  struct BlockSliceTask {
    const SliceWriter<I>& w;
    int operator()(int64_t start, int64_t end) const {
      auto records = w.Records();
      for (int64_t o = start; o < end; ++o) w.Slices(o, 0, w.g.inner, records);
      return 0;
    }
  };

  // Inner positions [start, end) of the one outer slice.
  template <typename I>
  struct ColumnSliceTask {
    const SliceWriter<I>& w;
    int operator()(int64_t start, int64_t end) const {
      auto records = w.Records();
      w.Slices(0, start, end, records);
      return 0;
    }
  };

  // Outer indices [start, end) with inner count 1: slice o is the n
  // consecutive elements from o·n, its results the k from o·k.
  template <typename I>
  struct RowSliceTask {
    const SliceWriter<I>& w;
    int operator()(int64_t start, int64_t end) const {
      auto records = w.Records();
      for (int64_t o = start; o < end; ++o) w.Slices(o, 0, 1, records);
      return 0;
    }
  };

  template <typename Order>
  static void Select(std::vector<Data>& data, int64_t k, bool sorted, Order order) {
    const auto n = static_cast<int64_t>(data.size());
    if (n >= 64 * k) {
      std::partial_sort(data.begin(), data.begin() + k, data.end(), order);
      return;
    }
    std::nth_element(data.begin(), data.begin() + (k - 1), data.end(), order);
    if (sorted) std::sort(data.begin(), data.begin() + (k - 1), order);
  }
};

template <typename T>
class DynTopKOpPlugin : public AttributedOpPlugin {
 public:
  bool ShapeDerived(const std::vector<std::vector<long>>&, std::vector<std::vector<long>>&) override {
    PrintNoStaticShapeRule("param k from tensor and cannot shape derived!");
    return false;
  }

  void ReadRunAttributes() const override { TopKOpPlugin<T>::ReadRunAttributesOf(attrs_, true); }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& out_shapes) override {
    long k = 0;
    if (inputs.size() != 2 || !ReadK(inputs[1], &k)) return false;
    return TopKOpPlugin<T>::DeriveTopKShapes(attrs_, name_, inputs[0].Shape(), k, &out_shapes);
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 2, name_, EXACTLY)) return false;
    if (inputs[0].CheckEmpty()) return inputs[0].Size() == 0;
    long k = 0;
    if (!ReadK(inputs[1], &k)) return false;
    return TopKOpPlugin<T>::RunTopK(attrs_, name_, inputs[0], k, outputs);
  }

 private:
  // k: the first element of an int16, int32 or int64 tensor that has one.
  bool ReadK(const Tensor& tensor, long* k) const {
    std::vector<long> values;
    if (!ReadIntegerTensor(tensor, &values)) return false;
    if (values.empty()) {
      std::printf("%s : the k tensor holds no element!\n", name_.c_str());
      return false;
    }
    *k = values[0];
    return true;
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(TopK, TopKOpPlugin, ZN_TYPES_EIGHT, float)
ZN_REGISTER_OP_FAMILY(DynTopK, DynTopKOpPlugin, ZN_TYPES_EIGHT, float)

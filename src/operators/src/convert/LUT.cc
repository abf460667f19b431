// LUT: output[i] = table[index[i]], indices, table and output all of the
// key's type; an unsigned index is its value, a signed one must not be
// negative. An index outside the table is refused before it is read.
#include <cstdio>
#include <type_traits>

#include "cpu_op/move_op.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {

template <typename T>
class LUTOpPlugin : public SameShapeOpPlugin {
 public:
  // The output is shaped as the indices; the table must have entries.
  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& output_shapes) override {
    if (inputs.size() != 2 || inputs[1].CheckEmpty()) return false;
    return ShapeDerived({inputs[0].Shape()}, output_shapes);
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 2, name_, EXACTLY)) return false;
    const Tensor& idx = inputs[0];
    if (idx.Size() == 0) return true;
    if (idx.VirPtr() == nullptr || !CheckElementSize(idx, sizeof(T))) return false;
    const Tensor& table = inputs[1];
    if (table.CheckEmpty() || !CheckElementSize(table, sizeof(T))) {
      std::printf("%s : the table has no entries!\n", name_.c_str());
      return false;
    }
    if (outputs.empty() || !CheckOutputShape(outputs[0], idx.Shape(), sizeof(T), name_)) return false;
    const T* in = static_cast<const T*>(idx.VirPtr());
    const T* entries = static_cast<const T*>(table.VirPtr());
    T* out = static_cast<T*>(outputs[0].VirPtr());
    const long count = table.Size();
    const long n = idx.Size();
    for (long i = 0; i < n; ++i) {
      // Compared in the index's own signedness, so no value wraps into range.
      const T x = in[i];
      bool inside;
      if constexpr (std::is_signed_v<T>) {
        inside = x >= 0 && static_cast<long>(x) < count;
      } else {
        inside = static_cast<unsigned long>(x) < static_cast<unsigned long>(count);
      }
      if (!inside) {
        std::printf("%s : index %lld at %ld is outside the table of %ld entries!\n", name_.c_str(),
                    static_cast<long long>(x), i, count);
        return false;
      }
      out[i] = entries[static_cast<long>(x)];
    }
    return true;
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(LUT, LUTOpPlugin, ZN_TYPES_INTEGER, unsigned char)

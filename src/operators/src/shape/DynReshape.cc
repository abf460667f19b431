// DynReshape: input 0's bytes under a shape built from the codes of input 1
// (int16, int32 or int64): v > 0 gives v; 0 copies the source dimension; -1
// is inferred from the element count (at most one); -2 copies the remaining
// source dimensions; -3 merges two source dimensions; -4 d0 d1 splits one
// source dimension (one of d0, d1 may be -1); a code below -4 adds nothing.
#include <cstdio>

#include "cpu_op/op_registration.h"
#include "cpu_op/reshape_copy.h"

namespace cpu_op {

// The reshape rule; false (with a line) for a second -1, a split without its
// two values or source, invalid split values, codes that run past the input
// shape, negative results and a shape whose element count differs from the
// input's.
bool DeriveReshape(const std::vector<long>& in, const std::vector<long>& codes, std::vector<long>* result,
                   const std::string& name) {
  const size_t rank = in.size(), n_codes = codes.size();
  std::vector<long> out;
  size_t s = 0;
  long inferred = -1;
  auto past_input = [&](size_t needed) {
    if (s + needed <= rank) return false;
    std::printf("%s : shape codes run past the input shape %s!\n", name.c_str(), ShapeText(in).c_str());
    return true;
  };
  for (size_t i = 0; i < n_codes;) {
    const long v = codes[i];
    if (v > 0) {
      out.push_back(v);
      ++s;
      ++i;
    } else if (v == 0) {
      if (past_input(1)) return false;
      out.push_back(in[s++]);
      ++i;
    } else if (v == -1) {
      if (inferred >= 0) {
        std::printf("Reshape should not get newshape with more than one -1 values!\n");
        return false;
      }
      inferred = static_cast<long>(out.size());
      out.push_back(-1);
      ++s;
      ++i;
    } else if (v == -2) {
      for (; s < rank; ++s) out.push_back(in[s]);
      ++i;
    } else if (v == -3) {
      if (past_input(2)) return false;
      long merged = 0;
      if (__builtin_mul_overflow(in[s], in[s + 1], &merged)) return false;
      out.push_back(merged);
      s += 2;
      ++i;
    } else if (v == -4) {
      if (i + 2 >= n_codes) {
        std::printf("split dont have left dim and right dim!\n");
        return false;
      }
      if (s >= rank) {
        std::printf("src_idx should exceed input rank, src_idx = %lu, in_shape rank = %lu\n", static_cast<unsigned long>(s),
                    static_cast<unsigned long>(rank));
        return false;
      }
      const long m = in[s], d0 = codes[i + 1], d1 = codes[i + 2];
      if ((d0 == -1 && d1 <= 0) || (d0 != -1 && d1 == -1 && d0 <= 0)) {
        std::printf("split dims parameter invalid, d0 = %ld, d1 = %ld\n", d0, d1);
        return false;
      }
      if (d0 == -1) {
        out.push_back(m / d1);
        out.push_back(d1);
      } else if (d1 == -1) {
        out.push_back(d0);
        out.push_back(m / d0);
      } else {
        out.push_back(d0);
        out.push_back(d1);
      }
      ++s;
      i += 3;
    } else {
      ++i;
    }
  }
  long in_count = 0;
  if (!ShapeCount(in, &in_count)) return false;
  if (inferred >= 0) {
    long others = 1;
    for (size_t k = 0; k < out.size(); ++k) {
      if (static_cast<long>(k) != inferred && (out[k] < 0 || __builtin_mul_overflow(others, out[k], &others))) {
        others = -1;
        break;
      }
    }
    out[inferred] = others > 0 ? in_count / others : 0;
  }
  long out_count = 0;
  if (!ShapeCount(out, &out_count) || out_count != in_count) {
    std::printf("%s : shape %s does not hold the %ld elements of input %s!\n", name.c_str(), ShapeText(out).c_str(),
                in_count, ShapeText(in).c_str());
    return false;
  }
  *result = std::move(out);
  return true;
}

class DynReshapeOpPlugin : public DataShapeOpPlugin {
 public:
  DynReshapeOpPlugin() : DataShapeOpPlugin(2, {1}, "DynReshapeOpImpl new_shape from tensor, can't shape derived!") {}

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    std::vector<long> shape;
    return DeriveForRun(inputs, &shape) && CopyReshaped(inputs, outputs, shape, true, name_);
  }

 protected:
  bool DeriveFromData(const std::vector<Tensor>& inputs, std::vector<long>* shape) override {
    std::vector<long> codes;
    return ReadIntegerTensor(inputs[1], &codes) && DeriveReshape(inputs[0].Shape(), codes, shape, name_);
  }
};

ZN_OP_KEY(DynReshapeOpPluginCreator, "DynReshape", DynReshapeOpPlugin)

}  // namespace cpu_op

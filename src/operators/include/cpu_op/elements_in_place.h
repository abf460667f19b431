// The mark of an operator that may write its output over an input in place.
#pragma once

namespace cpu_op {

// Every output element is computed from the input elements at the same place
// alone (the elementwise unary and binary families): an output may lie over
// an input of as many elements of its size, since each element is read before
// it is written and never again. The graph runtime asks for this mark before
// it accepts a memory plan that places an output over an input of its layer.
class ElementsInPlace {
 protected:
  ~ElementsInPlace() = default;
};

}  // namespace cpu_op

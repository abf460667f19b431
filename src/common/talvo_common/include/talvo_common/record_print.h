// One printed line per op of a graph: index, flags, op type and the input and
// output layers with their shapes (and, at stage 1, element types).
#ifndef TALVO_COMMON_RECORD_PRINT_H_
#define TALVO_COMMON_RECORD_PRINT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "talvo_common/engine_records.h"
#include "vesk/desc_types.h"
#include "vesk/shape_derive.h"

namespace zndriver {

// Detail of SimPrintOpLayerInfo: 1 adds each layer's element type name.
enum HXSimStage : int32_t {
  SIM_STAGE_DEFAULT = 0,
  SIM_STAGE_WITH_TYPE = 1,
};

// The printable op type; a custom operator (238) shows its function name as
// "CUSTOM_OPERATOR {name}".
std::string TransHXOpTypeToStr2(int type, std::shared_ptr<HXOpLayer>& op);

// Prints on standard output the line of the op at position index of order.
// A layer name missing from the map is reported as a failed not-null check
// and the op's line is left out (the process goes on).
void SimPrintOpLayerInfo(int index, std::vector<int>& order, LayerMap& layers,
                         std::shared_ptr<HXOpLayer>& op, HXSimStage stage);

}  // namespace zndriver

#endif  // TALVO_COMMON_RECORD_PRINT_H_

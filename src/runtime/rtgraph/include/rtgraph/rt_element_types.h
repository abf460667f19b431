// Element types of CPU layers: what the operator behind a layer's key takes
// and makes, against what the graph document declares for its tensors.
#pragma once

#include <string>

#include "common/hx_error_code.h"
#include "rtgraph/rt_graph_impl.h"

namespace rt_graph {

// HX_SUCCESS when every CPU layer of the graph and of its nested graphs
// declares its inputs and outputs with element types its operator takes and
// makes. The operators read and write their tensors' bytes as the element
// type of their key ("Add_float" reads and writes float32, "EQ_int32_t"
// reads int32 and makes bool, "Cast_float_int32_t" reads float32 and makes
// int32): a tensor declared otherwise would be read as other numbers, or
// reach the caller typed as numbers the layer never wrote. Otherwise logs
// the tensor with both types and gives HX_MODEL_GRAPH_ATTR_ERROR. Every
// operator of the registry has its rule; a layer whose operator has none is
// refused the same way. A bool tensor is one byte 0 or 1: operators that
// compute numbers (arithmetic, sums, interpolation) refuse it, those that
// move, select or compare bytes keep it (all their tensors in T then bool).
HX_ErrorCode CheckElementTypes(const RtGraphConstProperty& property, const std::string& graph_name);

// HX_SUCCESS when no CPU layer of the graph or of its nested graphs gives an
// attribute under another kind than its operator reads it (round_mode as
// F:round_mode=1 where MaxPoolMask reads an I): such a layer would fail its
// first run, or run with the operator's default for the attribute. The
// operators say no kinds of their own; each layer whose inputs all have a
// declared shape with no dimension left open is asked once, by a fresh
// instance of its operator, for its shape rule over those shapes while its
// reads are noted (cpu_op::ProbeAttributeKinds). Otherwise logs the layer
// (its first output), the attribute and both kinds, and gives
// HX_MODEL_GRAPH_ATTR_ERROR.
HX_ErrorCode CheckAttributeKinds(const RtGraphConstProperty& property, const std::string& graph_name);

// Name of a graph document element-type code ("float32", "int32", "bool",
// ...), or "code N" for a code the runtime does not know.
std::string ElementTypeName(int32_t sim_type);

}  // namespace rt_graph

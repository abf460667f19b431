// Bindings of a graph: the names of its inputs and outputs, what its engine and
// copy layers read, what its loops, conditions and subgraphs hand their nested
// graphs and take back, and the shapes its graph outputs reach the caller with.
#pragma once

#include <string>
#include <vector>

#include "common/hx_error_code.h"
#include "rtgraph/rt_io.h"

namespace rt_graph {

struct RtGraphConstProperty;

// HX_SUCCESS when, in the graph and in every graph nested in it:
// - its graph inputs and graph outputs are each named once, and (main graph)
//   no name is both an input and an output;
// - an engine or copy layer names each input once, names every tensor its
//   records read, and reads every tensor it names;
// - a loop, condition, subgraph or batch loop binds as many inputs and
//   outputs as its nested graphs have, each of the nested graph's element
//   type (and a loop's carried outputs those of the inputs they become).
// Otherwise logs the names and gives HX_MODEL_GRAPH_ATTR_ERROR. Linear in the
// model: every graph is visited once, each with maps built once.
HX_ErrorCode CheckBindings(const RtGraphConstProperty& property, const std::string& graph_name);

// Empty when an output's run shape is the shape the caller was given for it
// (dimensions of -1 match any), or comes out empty (an empty input empties
// what follows it; an output with a place of its own fails its layer then);
// otherwise the line that names the output and both shapes.
std::string OutputShapeMismatch(const std::string& output, const std::vector<int64_t>& declared,
                                const std::vector<int64_t>& run_shape);

// HX_SUCCESS when every graph output that stands for another tensor (a
// reshape's view, which reaches the caller as the copy of that tensor) comes
// out of a run that ended with as many elements as that tensor had in the
// run. Otherwise the line naming both and their shapes is in error_text (and
// logged), and the run fails with HX_TENSOR_SHAPE_INVALID: the caller would
// find bytes of its block never written, or fewer than the copy brought.
HX_ErrorCode CheckDeliveredOutputShapes(const RtGraphConstProperty& property, const RtIOMap& run_io,
                                        const std::string& graph_name, std::string& error_text);

}  // namespace rt_graph

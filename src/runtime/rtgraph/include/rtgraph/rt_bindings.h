// Bindings of a graph: the names of its inputs and outputs, what its engine and
// copy layers read, what its loops, conditions and subgraphs hand their nested
// graphs and take back, and the shapes its graph outputs reach the caller with.
#pragma once

#include <string>
#include <vector>

#include "common/hx_error_code.h"
#include "rtgraph/json_helper.h"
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

// The shape a tensor declares when it fixes one: every dimension known (none
// negative) and at least one of them; false for a shape left to the run.
bool DeclaresFixedShape(const RtIOInfo& info);

// What a graph output must come out of a run as.
struct DeclaredOutput {
  std::string name;
  std::vector<int64_t> shape;  // its fixed declared shape; -1 where the run gives the dimension
  bool fixed_place = false;    // static or constant data: never left empty
  std::string stands_for;      // the tensor whose copy a reshape's view is, or empty
};

// The graph outputs of a loaded main graph that declare a fixed shape. A batch
// loop's output that has no static slot takes its first dimension from the
// passes of the run. Linear in the graph: one walk of its layers.
std::vector<DeclaredOutput> DeclaredOutputs(const RtGraphConstProperty& property);

// Empty when a graph output's run shape is the shape it declares (dimensions
// of -1 match any), or comes out empty where it has no fixed place (the
// empty-input rule); otherwise the line that names the output and both shapes.
std::string OutputShapeMismatch(const std::string& output, const std::vector<int64_t>& declared, bool fixed_place,
                                const std::vector<int64_t>& run_shape, int64_t run_bytes);

// HX_SUCCESS when every declared graph output of a run that ended reaches the
// caller with its declared shape, and an output that stands for another
// tensor (a reshape's view) with as many elements as that tensor had in the
// run. Otherwise the line is in error_text (and logged) and the run fails with
// HX_TENSOR_SHAPE_INVALID: the caller sized its block from the declared shape,
// and bytes of it were never written.
HX_ErrorCode CheckDeliveredOutputShapes(const std::vector<DeclaredOutput>& outputs, const RtIOMap& run_io,
                                        const std::string& graph_name, std::string& error_text);

}  // namespace rt_graph

// Empty tensors: which shapes a model file may give, and what a layer skipped
// for an empty input leaves behind.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "common/hx_error_code.h"
#include "rtgraph/rt_graph_impl.h"
#include "rtgraph/rt_io.h"
#include "rtgraph/rt_layer.h"

namespace rt_graph {

// HX_SUCCESS when every tensor whose shape is fixed by the file (constant data;
// static outputs of layers that never derive their shapes at run time), in the
// graph or its nested graphs, has a shape that fits the bytes it holds: a
// constant layer's own data exactly, at most the static slot of any other (a
// slot may be longer: engine transfers are aligned past the end). A negative
// dimension, an element count or byte count past 2^63, a zero dimension for
// bytes (every reader would take the tensor as empty and skip its work), or
// elements the bytes do not match are refused: logs why and gives
// HX_MODEL_GRAPH_ATTR_ERROR.
HX_ErrorCode CheckFixedShapes(const RtGraphConstProperty& property, const std::string& graph_name);

// CheckBindings (rt_bindings.h), CheckLoadedGraph, CheckFixedShapes, then
// CheckElementTypes (rt_element_types.h): what a graph must pass before it
// runs.
HX_ErrorCode CheckGraphForRun(const RtGraphConstProperty& property, const std::string& graph_name);

// An empty value: a tensor whose shape holds no element (a dimension of 0,
// none negative). It needs no memory (a graph input's is not mapped, a CPU
// output's gets none), and the layers reading it have nothing to read: CPU
// operators see it without data, nested graphs take it as an input and run.
bool IsEmptyValue(const RtIOTensor& t);

// True when every name is a tensor of io that a control-flow layer can bind
// to a nested graph: an empty value (IsEmptyValue, with a data record), or
// one CheckInputParams takes (present, bytes, dimensions of at least 1,
// memory). An empty value runs through the nested graph like any other.
bool NestedInputsPresent(const std::vector<std::string>& names, const RtIOMap& io);

// "<op> layer <index> of graph <name>" for the layer of runner that writes
// outputs (a control-flow layer's outputs are its own), for the lines that
// say why a nested graph's value does not fit its place; "a layer of graph
// <name>" when none of the runner's prepared layers writes them.
std::string LayerWritingText(const RtGraph::RtGraphImpl* runner, const std::vector<std::string>& outputs);

// Empty, or why a layer that did nothing for an empty input would leave one
// of outputs unwritten: it has a fixed place and a fixed, non-empty shape
// (static or constant data) in properties.
std::string FixedOutputLeftUnwritten(const std::vector<std::string>& outputs,
                                     const std::unordered_map<std::string, RtIOInfo>& properties);

// A layer that found an input empty did nothing. True when that is sound: each
// output it would have written is then marked empty in io (0 bytes, a shape
// with a zero dimension), so that its readers skip too and a graph output
// reaches the caller as empty. False, with why in unwritten, when an output
// has a fixed, non-empty place and shape (static or constant data): the run
// would report success with that output never written.
bool MarkSkippedOutputsEmpty(const RtLayer& layer, const RtGraphConstProperty& property, RtIOMap& io,
                             std::string& unwritten);

}  // namespace rt_graph

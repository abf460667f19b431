// Empty tensors: which shapes a model file may give, and what a layer skipped
// for an empty input leaves behind.
#pragma once

#include <string>

#include "common/hx_error_code.h"
#include "rtgraph/rt_graph_impl.h"
#include "rtgraph/rt_io.h"
#include "rtgraph/rt_layer.h"

namespace rt_graph {

// HX_SUCCESS when no tensor whose shape is fixed by the file (constant data;
// static outputs of layers that never derive their shapes at run time) has a
// negative dimension, or a zero dimension while it holds bytes, in the graph
// or its nested graphs. Such a shape makes every layer reading the tensor
// take it as empty and skip its work. Otherwise logs why and gives
// HX_MODEL_GRAPH_ATTR_ERROR.
HX_ErrorCode CheckFixedShapes(const RtGraphConstProperty& property, const std::string& graph_name);

// CheckLoadedGraph, then CheckFixedShapes: what a graph must pass before it runs.
HX_ErrorCode CheckGraphForRun(const RtGraphConstProperty& property, const std::string& graph_name);

// A layer that found an input empty did nothing. True when that is sound: each
// output it would have written is then marked empty in io (0 bytes, a shape
// with a zero dimension), so that its readers skip too and a graph output
// reaches the caller as empty. False, with why in unwritten, when an output
// has a fixed, non-empty place and shape (static or constant data): the run
// would report success with that output never written.
bool MarkSkippedOutputsEmpty(const RtLayer& layer, const RtGraphConstProperty& property, RtIOMap& io,
                             std::string& unwritten);

}  // namespace rt_graph

// Model descriptions of CPU-operator graphs: reading and checking the JSON
// description, planning tensor memory, and writing the model file (.zno)
// that the graph runtime loads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zno_build {

// A description that cannot become a model; what() is the message shown.
class DescriptionError : public std::runtime_error {
 public:
  explicit DescriptionError(const std::string& message) : std::runtime_error(message) {}
};

// Element types by the graph document's codes.
struct ElementType {
  const char* name;  // as written in descriptions ("float32", ...)
  int32_t code;      // the graph document's "data_type"
  int64_t size;      // bytes per element
};
// The type named `name`, or null.
const ElementType* FindElementType(const std::string& name);
const ElementType* FindElementType(int32_t code);
// All names, for messages and --help.
std::string ElementTypeNames();

enum class TensorKind { kInput, kConstant, kLayerOutput };

struct Tensor {
  std::string name;
  TensorKind kind = TensorKind::kInput;
  const ElementType* type = nullptr;
  std::vector<int64_t> shape;
  int64_t bytes = 0;
  // Constants: their bytes, little-endian as the die stores them.
  std::string data;
  // Memory: the tensor whose memory this one is (itself unless it is a
  // reshape of another), and for tensors in the static pool their offset.
  std::string root;
  bool is_static = false;
  uint64_t static_offset = 0;
  // Index of the layer that makes it (0 for inputs and constants).
  int32_t producer = 0;
  // An output of a control-flow layer: it takes its memory when the layer
  // runs (its nested graph's output; for a batch loop, a block of the run).
  bool from_control = false;
  // Such an output that is the nested graph's own input handed on: it lies
  // in the memory of the layer's input, whose slot later layers may reuse,
  // so nothing reads it.
  bool hands_on_input = false;
};

struct Model;

struct Layer {
  int32_t index = 0;         // the graph document's "layer_index"
  std::string op;            // operator key as described ("Add", "Reshape", ...)
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::string attr_string;   // CPU operators: the operator's attribute text
  std::vector<int64_t> target_shape;  // Reshape
  // Loop (one body) and Condition (then, else): the nested graphs and the
  // names the graph document files them under.
  std::vector<std::shared_ptr<Model>> bodies;
  std::vector<std::string> body_names;
  // Hardware layers (M2M, TE, VE): the device node of the graph document.
  nlohmann::json hw_node;
};

// A checked description with its memory plan.
struct Model {
  std::string name;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::vector<std::string> constant_names;
  std::map<std::string, Tensor> tensors;
  std::vector<Layer> layers;  // CPU-operator and reshape layers, in run order
  // Index of each constant's layer.
  std::map<std::string, int32_t> constant_layer;
  // Static pool bytes of this graph and of the nested graphs of its layers,
  // which lie after this graph's own slots.
  uint64_t static_pool_size = 0;
  bool nested = false;  // the body of a control-flow layer
  // The graph's constant data (the constants hardware layers read, each at
  // a 128-byte aligned offset) and the hardware temporary memory's bytes.
  std::string const_blob;
  std::map<std::string, uint64_t> const_offset;
  uint64_t hw_temp_bytes = 0;
};

// Byte alignment of every slot of the static pool: the runtime's pool hands
// out blocks in 128-byte units, so slots never share a unit.
constexpr uint64_t kStaticAlignment = 128;
// Largest tensor a description may declare; keeps every size computation far
// from overflow.
constexpr int64_t kMaxTensorBytes = int64_t{1} << 31;
constexpr size_t kMaxRank = 8;
// Deepest nesting of control-flow layers in one description.
constexpr int kMaxNesting = 8;

// Reads and checks a description; throws DescriptionError.
Model ParseDescription(const nlohmann::json& description);
// The graph document ("bins/main_graph") and graph configuration
// ("bins/main_graph_config") of a checked model; nested: the document of a
// control-flow layer's body.
nlohmann::json GraphDocument(const Model& model, bool nested = false);
nlohmann::json GraphConfig(const Model& model);
// The whole model file as bytes.
std::string ModelFileBytes(const Model& model);
// Writes the model file at path (through a temporary file in the same
// folder, renamed into place); throws DescriptionError on failure.
void WriteModelFile(const Model& model, const std::string& path);

// Names of the operators a description may use, for --help.
std::string OperatorNames();

}  // namespace zno_build

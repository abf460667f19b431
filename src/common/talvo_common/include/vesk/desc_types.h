// Value types of a model's graph description: tensors, layer infos, op
// attributes, data layers and op nodes. Shared by the description graph, the
// shape derivation, the model-description archive and the graph runtime.
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "talvo_common/engine_records.h"

namespace zndriver {

// Element type codes. Each signed integer type is its unsigned twin plus 32.
enum HXSimType : int32_t {
  SIM_BOOLEAN = 0,
  SIM_UNSIGNED_CHAR = 1,
  SIM_UNSIGNED_SHORT = 2,
  SIM_FLOAT = 3,
  SIM_UNSIGNED_INT = 4,
  SIM_UNSIGNED_LONG = 8,
  SIM_CHAR = 33,
  SIM_SHORT = 34,
  SIM_DOUBLE = 35,
  SIM_INT = 36,
  SIM_LONG = 40,
};

// Op type codes this library knows by name. Other codes occur in graphs and are
// carried unchanged.
enum HXOpType : int32_t {
  OP_RESHAPE = 69,
  OP_RESHAPE_LIKE = 233,
  CUSTOM_OPERATOR = 238,
  OP_LOOP = 244,
  OP_SUBGRAPH = 245,
  OP_CONDITION = 246,
  OP_CONST = 248,
  OP_NULL = 255,
  OP_RUN_VORDA = 270,
  OP_DATA_CPY = 271,
  OP_BATCHLOOP = 272,
};

// Shape and element type of one tensor, laid out channel-last:
// rank 3 is [B, L, CH], rank 4 [B, H, W, CH], rank 5 [B, -, H, W, CH].
class HXTensor {
 public:
  HXTensor() = default;
  HXTensor(std::vector<int> const& shape, int type);
  HXTensor(HXTensor const& other) = default;
  HXTensor& operator=(HXTensor const& other);

  static HXTensor Create(std::vector<int> shape, HXSimType type);

  // Each gives -1 where the rank has no such dimension.
  int get_B() const;
  int get_H() const;
  int get_W() const;
  int get_L() const;
  int get_CH() const;

  bool operator==(HXTensor const& other) const;

  // "tensor shape: [d0,d1,...], data type: NAME" on standard output, no line end.
  void TensorPrint() const;

  std::vector<int32_t> shape_;
  HXSimType dataType_ = SIM_BOOLEAN;
};

// Static description of one op output: its layer type code and tensor.
struct HXLayerInfo {
  int32_t layerType_ = 1;
  HXTensor tensor_;
};

// Attribute object of an op. The graph runtime's reflection creates and fills
// these same classes by name, so every field keeps its declared order and width.
class HXCommonAttr {
 public:
  HXCommonAttr() = default;
  HXCommonAttr(HXCommonAttr const&) = default;
  HXCommonAttr& operator=(HXCommonAttr const&) = default;
  virtual ~HXCommonAttr();

  // Hooks of the graph runtime's attribute records; none reads or changes a
  // field here.
  virtual std::vector<HXLayerInfo> GetOutputInfo();
  virtual void ParaPrint();
  virtual void SelfParaCheck();

  // One entry per op output, in output order.
  std::vector<HXLayerInfo> outputLayerInfos_;
  // Largest output shapes; stored and copied, never read here.
  std::vector<HXLayerInfo> maxOutputLayerInfos_;
};

// Attribute of a reshape op: the target shape, with the special values
// 0 (copy one), -1 (infer), -2 (copy the rest), -3 (merge two), -4 (split one).
class HXReshapeAttr : public HXCommonAttr {
 public:
  ~HXReshapeAttr() override;
  std::vector<int32_t> targetShape_;
};

// Attribute of a hardware op: its compiled hardware node.
class HXHardwareAttr : public HXCommonAttr {
 public:
  ~HXHardwareAttr() override;
  VORDADeviceNode device_node_;
};

// Attribute of a custom (CPU) operator.
class HXSelfDefAttr : public HXCommonAttr {
 public:
  ~HXSelfDefAttr() override;
  void SelfParaCheck() override;
  std::string func_name;
  std::string lib_name;
  int32_t kind = 0;
  std::vector<int32_t> input_max_list;
  std::vector<int32_t> output_max_list;
};

// One library entry of a graph; never interpreted.
struct HXLib {
  HXLib() = default;
  HXLib(HXLib const& other) = default;
  // The move forms copy: the source stays as it was.
  HXLib(HXLib&& other) : first_(other.first_), second_(other.second_) {}
  HXLib& operator=(HXLib const& other) = default;
  HXLib& operator=(HXLib&& other) {
    first_ = other.first_;
    second_ = other.second_;
    return *this;
  }
  std::string first_;
  std::string second_;
};

// Addresses of a layer's data while a graph runs.
struct DataBuffer {
  uint64_t phyAddr_ = 0;
  void* virAddr_ = nullptr;
};

// A data layer: a named tensor node of a graph.
class HXLayer {
 public:
  HXLayer();
  // Deep copy: nested layers are copied anew, the data buffer is shared,
  // dataSize_ starts at 0 and the edge relations start empty.
  HXLayer(HXLayer const& other);
  // A default layer assigned from other; other is left unchanged.
  HXLayer(HXLayer&& other);
  // Member-wise; nested layers and the data buffer are shared and this
  // layer's own edge relations (consumers_, producer_) are kept.
  HXLayer& operator=(HXLayer const& other);
  HXLayer& operator=(HXLayer&& other);
  ~HXLayer();

  // The address accessors work on the attached DataBuffer; without one the
  // getters give null / 0 and the setters change nothing.
  void* GetVirAddr();
  void SetVirAddr(void* addr);
  uint64_t GetPhyAddr();
  void SetPhyAddr(uint64_t addr);
  std::shared_ptr<DataBuffer> GetDataBufSmartPtr();
  // Zero-fills getDataSize(tensor_) bytes at the buffer's virtual address.
  void InitAddr();

  std::string name_;
  int32_t layerType_ = 1;
  HXTensor tensor_;
  std::shared_ptr<DataBuffer> dataBuf_;
  bool extFlag_ = false;
  std::vector<int64_t> extValues_;
  uint64_t extWord_ = 0;
  std::vector<std::shared_ptr<HXLayer>> subLayers_;
  uint64_t deviceAddr_ = 0;
  int32_t extNumber_ = 1;
  int32_t dataSize_ = 0;  // bytes
  uint64_t extWord2_ = 0;
  uint8_t extBytes_[2] = {0, 0};
  std::set<int32_t> consumers_;  // indexes of the ops reading the layer
  int32_t producer_ = INT_MIN;   // index of the op writing the layer
  HXOpType ownerOpType_ = HXOpType(0);

 private:
  void AssignFrom(HXLayer const& other);
};

// An op node of a graph, naming its input and output data layers.
class HXOpLayer {
 public:
  HXOpLayer() : attr_(std::make_shared<HXCommonAttr>()) {}
  HXOpLayer(HXOpLayer const& other);
  // Takes everything but dynamicFlag_, which stays false; other is unchanged.
  HXOpLayer(HXOpLayer&& other);
  // Take everything but dynamicFlag_, which keeps this op's value.
  HXOpLayer& operator=(HXOpLayer const& other);
  HXOpLayer& operator=(HXOpLayer&& other);
  ~HXOpLayer();

  int32_t opIndex_ = 0;
  HXOpType opType_ = HXOpType(0);
  bool extFlag_ = false;
  bool fusedFlag_ = false;
  bool dynamicFlag_ = false;
  bool extFlag2_ = false;
  int32_t extKind_ = 0;
  std::vector<std::string> subGraphNames_;
  int32_t extNumber_ = 0;
  std::shared_ptr<HXCommonAttr> attr_;
  std::vector<std::string> inputNames_;
  std::vector<std::string> outputNames_;

 private:
  void AssignFrom(HXOpLayer const& other);
};

}  // namespace zndriver

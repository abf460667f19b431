// The application-facing runtime API: model files, graphs, models, inference
// contexts, tensors over device memory, devices and model-file encryption.
// The Python module, the benchmark tool, the simple graph C interface and the
// model encryption tools are its clients. Statuses are HX_ErrorCode values;
// HX_SUCCESS (1040000) is the only success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/hx_error_code.h"
#include "opregister/data_type.h"
#include "tools/ARM/HXDevMem.h"

#define HX_RT_API __attribute__((visibility("default")))

namespace hx_rt {

// ---- Records ----------------------------------------------------------------------

struct HX_RT_API FuncEntryDataStruct {
  std::string func_key;
  std::string func_symbol;
};

struct HX_RT_API ZnoConfigInfo {
  int32_t dev_id = 0;
  std::vector<FuncEntryDataStruct> entry_points;
};

struct HX_RT_API ModelInfo {
  std::string model_name;
  std::string model_md5;
  std::string model_path;
  uint64_t mem_pool_size = 0;
  uint64_t const_data_size = 0;
};

// A dynamic library of a model package; nothing of it is visible to callers.
struct HX_RT_API DynamicLibInfo {
  std::string lib_name;
  std::string lib_path;
};

struct HX_RT_API ZnoInfo {
  std::string entry_func;
  std::map<std::string, ModelInfo> model_map;
  std::map<std::string, DynamicLibInfo> dyn_lib_map;
};

// Parallel lists: element i of input_names, input_types, input_shapes and
// input_bytes describe input i (the same for outputs).
struct HX_RT_API ModelIOInfo {
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::vector<HX_DataType> input_types;
  std::vector<std::vector<int64_t>> input_shapes;
  std::vector<int64_t> input_bytes;
  std::vector<HX_DataType> output_types;
  std::vector<std::vector<int64_t>> output_shapes;
  std::vector<int64_t> output_bytes;
};

// What DeviceManager::GetDeviceInfo reports of one device. The record belongs
// to the runtime; callers copy it and never free it.
struct HX_RT_API DeviceInfo {
  int32_t dev_id = -1;
  std::string zone_name;       // device-memory zone of the device
  uint64_t mem_total = 0;      // bytes
  uint64_t mem_free = 0;       // bytes
  int32_t task_count = 0;      // runs queued or running in this process
  float ce_rate = 0.0f;        // tensor-engine utilisation (Device::UtilizationRate)
  float ppe_rate = 0.0f;       // vector-engine utilisation
};

// ---- Element sizes ----------------------------------------------------------------

// Bytes of one element; 0 for types without a fixed size.
HX_RT_API uint64_t GetDataTypeSize(HX_DataType dtype);
// Bytes of a tensor of that shape and type (0 when a dimension is negative or
// the product overflows).
HX_RT_API uint64_t ComputeMemsize(const std::vector<int64_t>& shape, HX_DataType dtype);

// ---- Tensor -------------------------------------------------------------------------

// A view of one device-memory block with a shape and an element type. A tensor
// never allocates or frees its block; copies and Share() refer to the same
// block (each copy has its own descriptor, shape and type).
class HX_RT_API Tensor {
 public:
  Tensor();
  Tensor(const HX_DeviceMem& mem, const std::vector<int64_t>& shape, HX_DataType dtype);
  Tensor(const Tensor&);
  Tensor(Tensor&&) noexcept;
  Tensor& operator=(const Tensor&);
  Tensor& operator=(Tensor&&) noexcept;
  ~Tensor();

  HX_DeviceMem& DeviceMem();
  const HX_DeviceMem& DeviceMem() const;
  const std::vector<int64_t>& Shape() const;
  HX_DataType Dtype() const;
  uint64_t Size() const;      // element count
  uint64_t ElemSize() const;  // bytes per element
  uint64_t Bytes() const;     // Size() * ElemSize()

  // Which allocation of the block at DeviceMem().phy_address the tensor was
  // made over, in the numbering of the allocator that set it; 0 when none
  // did. An address is handed out again once its block is freed: an
  // allocator that stamps the tensors made over its blocks refuses a tensor
  // whose block is no longer that allocation. Copies and Share() keep it.
  uint64_t BlockGeneration() const;
  void SetBlockGeneration(uint64_t generation);

 private:
  HX_DeviceMem mem_;
  std::vector<int64_t> shape_;
  HX_DataType dtype_;
  uint64_t block_generation_ = 0;
};

// A tensor over the same device memory (and the same allocation) as t.
HX_RT_API Tensor Share(const Tensor& t);

// One group (batch item) per element; one tensor per model input or output.
using TensorGroups = std::vector<std::vector<Tensor>>;

// ---- Value ----------------------------------------------------------------------------

// A dynamically typed value: null, integer, float, text, tensor, array or map
// (keys in byte order). Copies are deep (tensors inside share their memory).
// Accessors of the wrong kind throw std::invalid_argument; a missing key or
// index on a const access throws std::out_of_range.
class HX_RT_API Value {
 public:
  enum class Kind { kNull, kInt, kFloat, kString, kTensor, kArray, kMap };

  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Value(const Tensor& t);                 // NOLINT: a tensor value
  Value& operator=(const Tensor& t);      // makes this a tensor value
  Value& operator=(const std::string& s); // makes this a text value
  Value& operator=(const char* s);

  Kind GetKind() const;
  bool IsNull() const;
  bool IsInt() const;
  bool IsFloat() const;
  bool IsString() const;
  bool IsTensor() const;
  bool IsArray() const;
  bool IsMap() const;

  // Map access: a null value becomes an empty map first; the entry is
  // created (null) when absent. Throws on any other kind.
  Value& operator[](const std::string& key);
  const Value& operator[](const std::string& key) const;
  bool HasKey(const std::string& key) const;  // false for non-maps
  std::map<std::string, Value>& Map();
  const std::map<std::string, Value>& Map() const;

  // Array access.
  Value& operator[](size_t index);
  const Value& operator[](size_t index) const;
  void SetArray(std::vector<Value> items);
  std::vector<Value>& Array();
  const std::vector<Value>& Array() const;
  size_t Size() const;  // elements of an array or map, else 0

  void SetInt(int64_t v);
  int64_t Int() const;
  void SetFloat(double v);
  double Float() const;
  void SetString(std::string s);
  const std::string& String() const;
  Tensor& TensorRef();
  const Tensor& TensorRef() const;

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// The parameter block of Zno::CallFunc and of the simple graph C interface:
// three consecutive values (arguments, result, a third for error texts).
struct HX_RT_API Params {
  Value args;
  Value result;
  Value extra;
};
static_assert(sizeof(Params) == 3 * sizeof(Value), "Params is three consecutive values");

namespace detail {

template <typename T>
struct ValueConverter;

template <>
struct HX_RT_API ValueConverter<ModelIOInfo> {
  static Value From(const ModelIOInfo& info);
  // False (out unchanged) when v does not hold a model description.
  static bool To(const Value& v, ModelIOInfo* out);
};

// Groups become an array of arrays of tensor values, and back.
template <>
struct HX_RT_API ValueConverter<TensorGroups> {
  static Value From(const TensorGroups& groups);
  static bool To(const Value& v, TensorGroups* out);
};

}  // namespace detail

// ---- Models --------------------------------------------------------------------------

class HX_RT_API Model {
 public:
  Model() = default;
  virtual ~Model();
  virtual bool Init(bool flag) = 0;
  virtual const ModelIOInfo& GetIOInfo() = 0;
  virtual int GetDeviceId() = 0;
};

// The runtime's loaded model: its graph on one device, constants in device
// memory. Created by Graph::LoadModel or hx_rt::LoadModel, released by
// ReleaseModel.
class HX_RT_API ModelImpl : public Model {
 public:
  struct State;
  explicit ModelImpl(std::shared_ptr<State> state);
  ~ModelImpl() override;
  bool Init(bool flag) override;
  const ModelIOInfo& GetIOInfo() override;
  int GetDeviceId() override;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Loads a model from the three records of a model file (the graph's
// configuration, its document and its constant data). flag and mem are as
// for Graph::LoadModel. Returns 0 (HX_SUCCESS) with *model set, or a status.
HX_RT_API int LoadModel(std::string_view graph_config, std::string_view graph,
                        std::string_view const_data, int device, Model** model, bool flag,
                        HX_DeviceMem* mem);
// The same from an open zn::serialize::StreamReader (records may be encrypted).
HX_RT_API int LoadModel(void* reader, int device, Model** model, bool flag, HX_DeviceMem* mem);
HX_RT_API int ReleaseModel(Model* model);

// A parsed model file: its configuration and graphs, ready to load models.
class HX_RT_API Graph {
 public:
  Graph();
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // From a path; iv_path names the file holding the 16-byte IV of an
  // encrypted model file (empty: not encrypted). src_len is reserved.
  HX_ErrorCode ParserZnoConfig(const std::string& path, const std::string& iv_path,
                               unsigned long src_len);
  // iv: 16 bytes, or null when not encrypted.
  HX_ErrorCode ParserZnoConfig(const std::string& path, const unsigned char* iv,
                               unsigned long src_len);
  HX_ErrorCode ParserZnoConfig(const void* data, unsigned long size, const unsigned char* iv,
                               unsigned long src_len);
  // The model of the named graph ("main_graph"); empty record when unknown.
  ModelInfo GetModelInfo(const std::string& name);
  // Loads the graph named by info.model_name's graph (the name given to
  // GetModelInfo) on device. mem, when given, is a caller block that holds the
  // model's constants instead of a block of the runtime's. flag is reserved.
  HX_ErrorCode LoadModel(const ModelInfo& info, int device, Model** model, bool flag,
                         HX_DeviceMem* mem);
  HX_ErrorCode ReleaseModel(Model* model);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- Inference context -------------------------------------------------------------

// Runs one model. runners is how many runners (graph clones with their
// working memory) and asynchronous worker threads are made at once (0 counts
// as 1): asynchronous runs proceed that many at a time. Synchronous runs run
// on the caller's thread; one that finds every runner busy and nothing
// queued adds a runner (up to the machine's hardware threads, only when the
// runtime makes the working memory), so that threads sharing a context run
// in parallel. flag is reserved; mem, when given, is a caller block used as
// the working memory of the runs instead of blocks of the runtime's (shared
// out among the runners asked for; no runner is added then).
// Inputs and outputs are tensors over caller blocks (at least Bytes() bytes
// each); outputs are written into the caller's blocks and their shapes are
// updated when the model's output shapes depend on its inputs.
class HX_RT_API Context {
 public:
  Context(Model* model, uint32_t runners, bool flag, HX_DeviceMem* mem);
  // Waits for every pending asynchronous run first, and for the AsyncWait
  // calls that have taken a run to return.
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  HX_ErrorCode Run(const TensorGroups& inputs, TensorGroups& outputs, Value& value);
  // Starts a run and returns its id (ids are unique while pending). The
  // caller keeps inputs, outputs and value alive until AsyncWait(id) returns;
  // a run that could not start reports its status from AsyncWait.
  uint32_t AsyncRun(const TensorGroups& inputs, TensorGroups& outputs, Value& value);
  // Waits for the run and returns its status; HX_CONTEXT_RUN_ASYNC_ID_INVALID
  // at once for an id that is not pending, or whose run another call is
  // already waiting for (that call alone returns the run).
  HX_ErrorCode AsyncWait(uint32_t id);

 private:
  friend HX_ErrorCode ContextStatus(const Context& context);
  friend void StopContextRuns(Context& context);
  friend uint64_t ContextGroupsEnded(const Context& context);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- Model-file object -------------------------------------------------------------

// A model file run through named entry functions: "getinfo" (result: the
// ModelIOInfo value), "run" and "asyncrun" (args map "input" and "output",
// each an array per group of arrays of tensor values; "asyncrun" puts the id
// in the result value) and "asyncwait" (args: the id). A successful "run"
// puts the output tensors with the shapes the run gave them back into args
// "output", a successful "asyncwait" into its result value. CallFunc is safe
// under concurrent calls on one object.
class HX_RT_API Zno {
 public:
  Zno();
  // Waits for every pending asynchronous run first.
  ~Zno();
  Zno(const Zno&) = delete;
  Zno& operator=(const Zno&) = delete;

  // iv: the 16 IV bytes of an encrypted model file, empty when not encrypted.
  HX_ErrorCode LoadZnoModel(const std::string& path, int device, std::string_view iv,
                            unsigned long src_len);
  HX_ErrorCode LoadZnoModel(const void* data, unsigned long size, int device, std::string_view iv,
                            unsigned long src_len);
  ZnoConfigInfo GetZnoConfigInfo() const;
  HX_ErrorCode CallFunc(const std::string& name, Params& params);
  // The most loop passes one run of this object's model makes, every loop of
  // the run at any depth counted together (batch loops not), for the model
  // loaded now and those loaded later, in place of the process's budget
  // ("rt_basic/max_loop_passes" of ./rt_config.json, else 2^20). A run that
  // reaches it fails with 1041077. From 1 to 2^63-1: any other value is
  // refused with a line (HX_INPUT_PARAMS_IS_EMPTY) and changes nothing. Runs
  // started before the call keep the budget they started with.
  HX_ErrorCode SetMaxLoopPasses(uint64_t passes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- Model-file encryption ---------------------------------------------------------

// Encrypts the records of a model file with the die's model key and the
// 16-byte IV; writes a model file that the loaders above accept with that IV.
HX_RT_API int ZnoEncrypt(const std::string& input_path, const unsigned char* iv,
                         const std::string& output_path);
// iv_path: the file whose first 16 bytes are the IV: a regular file of 16
// bytes to 4 KiB (a shorter or far longer one is refused).
HX_RT_API int ZnoDecrypt(const std::string& input_path, const std::string& iv_path,
                         const std::string& output_path);

// ---- Devices ------------------------------------------------------------------------

class HX_RT_API Device {
 public:
  Device() = default;
  virtual ~Device();
  virtual int DevId() = 0;
  // Runs queued or running on the device in this process.
  virtual int TaskCount() = 0;
  // Utilisation (busy fraction) of the tensor engine and the vector engine.
  virtual std::pair<float, float> UtilizationRate() = 0;
  // Total and free bytes of the device's memory zone; total - free is in use.
  virtual void MemInfo(uint64_t* total, uint64_t* free) = 0;
};

class HX_RT_API DeviceImpl : public Device {
 public:
  explicit DeviceImpl(int id);
  ~DeviceImpl() override;
  int DevId() override;
  int TaskCount() override;
  // Each engine's own figure from the local runtime service of this process:
  // the engine's busy time over the service's last sample period (2 s; below
  // 1 unless ZNRT_REAL_UTIL is ON). 0 for an engine that ran nothing in that
  // period, and for both engines until a model with hardware layers started
  // them in this process.
  std::pair<float, float> UtilizationRate() override;
  void MemInfo(uint64_t* total, uint64_t* free) override;

 private:
  int id_;
};

// The runtime-owned device of that id, or null when there is none.
HX_RT_API Device* GetDevice(int id);
// The ids of the devices present, ascending.
HX_RT_API std::vector<int> GetDeviceCount();

class HX_RT_API DeviceManager {
 public:
  static DeviceManager& GetInstance();
  bool CheckDeviceId(int id);
  // A runtime-owned record refreshed by each call, or null for an unknown id.
  DeviceInfo* GetDeviceInfo(int id);
};

}  // namespace hx_rt

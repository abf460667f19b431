// Placeholder definitions of the runtime API so that clients can link while the
// real implementation lands; each call reports HX_UNKNOWN_ERROR or empty data.
#include <stdexcept>

#include "hx_rt/hx_rt.h"
#include "hx_rt/rt_status.h"

namespace hx_rt {

// Size queries answer 0 here, the same answer a caller gets for a size that cannot be worked out.
uint64_t GetDataTypeSize(HX_DataType) { return 0; }
uint64_t ComputeMemsize(const std::vector<int64_t>&, HX_DataType) { return 0; }

// The value-initialised mem_ and the cast from 0 leave no field indeterminate, so a default tensor
// can be copied and read at once.
Tensor::Tensor() : mem_{}, dtype_(static_cast<HX_DataType>(0)) {}
// These members hold real data even here: DeviceMem(), Shape() and Dtype() return what was passed
// in, while Size(), ElemSize() and Bytes() stay 0 whatever the shape.
Tensor::Tensor(const HX_DeviceMem& mem, const std::vector<int64_t>& shape, HX_DataType dtype)
    : mem_(mem), shape_(shape), dtype_(dtype) {}
Tensor::Tensor(const Tensor&) = default;
Tensor::Tensor(Tensor&&) noexcept = default;
Tensor& Tensor::operator=(const Tensor&) = default;
Tensor& Tensor::operator=(Tensor&&) noexcept = default;
Tensor::~Tensor() = default;
HX_DeviceMem& Tensor::DeviceMem() { return mem_; }
const HX_DeviceMem& Tensor::DeviceMem() const { return mem_; }
const std::vector<int64_t>& Tensor::Shape() const { return shape_; }
HX_DataType Tensor::Dtype() const { return dtype_; }
uint64_t Tensor::Size() const { return 0; }
uint64_t Tensor::ElemSize() const { return 0; }
uint64_t Tensor::Bytes() const { return 0; }
// Returns a member-wise copy, so the result carries the same HX_DeviceMem descriptor, shape and
// type as t.
Tensor Share(const Tensor& t) { return t; }

// Backing storage for the accessors that return references: Map(), Array(), String() and
// TensorRef() need a live object to refer to. No setter here writes kind, so it keeps kNull.
struct Value::Rep {
  Kind kind = Kind::kNull;
  int64_t i = 0;
  double f = 0;
  std::string s;
  Tensor t;
  std::vector<Value> a;
  std::map<std::string, Value> m;
};
Value::Value() : rep_(new Rep) {}
// Copies the whole Rep. Nested values in a and m are copied in turn through this same constructor,
// so the two values share no Rep.
Value::Value(const Value& o) : rep_(new Rep(*o.rep_)) {}
Value::Value(Value&& o) noexcept : rep_(std::move(o.rep_)) {}
// The new Rep is complete before reset() deletes the old one, so o may be an element stored inside
// this value.
Value& Value::operator=(const Value& o) { rep_.reset(new Rep(*o.rep_)); return *this; }
Value& Value::operator=(Value&& o) noexcept { rep_ = std::move(o.rep_); return *this; }
Value::~Value() = default;
// The tensor is not stored: the value starts with a fresh Rep and still reads as null. The
// assignments below likewise leave the value as it was.
Value::Value(const Tensor&) : rep_(new Rep) {}
Value& Value::operator=(const Tensor&) { return *this; }
Value& Value::operator=(const std::string&) { return *this; }
Value& Value::operator=(const char*) { return *this; }
// The kind is fixed at null, and the Is* tests below agree with it: IsNull() is true and the
// others are false.
Value::Kind Value::GetKind() const { return Kind::kNull; }
bool Value::IsNull() const { return true; }
bool Value::IsInt() const { return false; }
bool Value::IsFloat() const { return false; }
bool Value::IsString() const { return false; }
bool Value::IsTensor() const { return false; }
bool Value::IsArray() const { return false; }
bool Value::IsMap() const { return false; }
// A returned reference has no room for an error code, so element access reports failure by
// throwing, for a key and for an index alike.
Value& Value::operator[](const std::string&) { throw std::invalid_argument("stub"); }
const Value& Value::operator[](const std::string&) const { throw std::invalid_argument("stub"); }
bool Value::HasKey(const std::string&) const { return false; }
// Hands out the real container in Rep. Entries a caller inserts do stay there, yet HasKey() and
// Size() do not look at it and keep answering false and 0.
std::map<std::string, Value>& Value::Map() { return rep_->m; }
const std::map<std::string, Value>& Value::Map() const { return rep_->m; }
Value& Value::operator[](size_t) { throw std::invalid_argument("stub"); }
const Value& Value::operator[](size_t) const { throw std::invalid_argument("stub"); }
void Value::SetArray(std::vector<Value>) {}
std::vector<Value>& Value::Array() { return rep_->a; }
const std::vector<Value>& Value::Array() const { return rep_->a; }
size_t Value::Size() const { return 0; }
void Value::SetInt(int64_t) {}
int64_t Value::Int() const { return 0; }
void Value::SetFloat(double) {}
double Value::Float() const { return 0; }
void Value::SetString(std::string) {}
const std::string& Value::String() const { return rep_->s; }
Tensor& Value::TensorRef() { return rep_->t; }
const Tensor& Value::TensorRef() const { return rep_->t; }

namespace detail {
// From gives a null value and To reports failure without touching its output, so a caller must
// test the result of To before using the output.
Value ValueConverter<ModelIOInfo>::From(const ModelIOInfo&) { return Value(); }
bool ValueConverter<ModelIOInfo>::To(const Value&, ModelIOInfo*) { return false; }
Value ValueConverter<TensorGroups>::From(const TensorGroups&) { return Value(); }
bool ValueConverter<TensorGroups>::To(const Value&, TensorGroups*) { return false; }
}  // namespace detail

Model::~Model() = default;
// Completes the type that ModelImpl holds through a shared_ptr; GetIOInfo() returns a reference
// into it.
struct ModelImpl::State {
  ModelIOInfo io;
};
ModelImpl::ModelImpl(std::shared_ptr<State> state) : state_(std::move(state)) {}
ModelImpl::~ModelImpl() = default;
bool ModelImpl::Init(bool) { return false; }
// Dereferences state_, so the ModelImpl must have been built with a non-null state. The reference
// lasts as long as that state does.
const ModelIOInfo& ModelImpl::GetIOInfo() { return state_->io; }
int ModelImpl::GetDeviceId() { return -1; }

// The Model** is not written on this failure, so callers must go by the return code and not by the
// pointer.
int LoadModel(std::string_view, std::string_view, std::string_view, int, Model**, bool,
              HX_DeviceMem*) {
  return HX_UNKNOWN_ERROR;
}
int LoadModel(void*, int, Model**, bool, HX_DeviceMem*) { return HX_UNKNOWN_ERROR; }
int ReleaseModel(Model*) { return HX_UNKNOWN_ERROR; }

// Empty, but it must be a complete type before the constructor can create one and the destructor
// can delete it. Context and Zno below follow the same pattern.
struct Graph::Impl {};
Graph::Graph() : impl_(new Impl) {}
Graph::~Graph() = default;
HX_ErrorCode Graph::ParserZnoConfig(const std::string&, const std::string&, unsigned long) {
  return HX_UNKNOWN_ERROR;
}
HX_ErrorCode Graph::ParserZnoConfig(const std::string&, const unsigned char*, unsigned long) {
  return HX_UNKNOWN_ERROR;
}
HX_ErrorCode Graph::ParserZnoConfig(const void*, unsigned long, const unsigned char*,
                                    unsigned long) {
  return HX_UNKNOWN_ERROR;
}
// There is no status to return here, so the caller gets a default-built ModelInfo.
ModelInfo Graph::GetModelInfo(const std::string&) { return ModelInfo(); }
HX_ErrorCode Graph::LoadModel(const ModelInfo&, int, Model**, bool, HX_DeviceMem*) {
  return HX_UNKNOWN_ERROR;
}
HX_ErrorCode Graph::ReleaseModel(Model*) { return HX_UNKNOWN_ERROR; }

struct Context::Impl {};
Context::Context(Model*, uint32_t, bool, HX_DeviceMem*) : impl_(new Impl) {}
Context::~Context() = default;
HX_ErrorCode Context::Run(const TensorGroups&, TensorGroups&, Value&) { return HX_UNKNOWN_ERROR; }
// 0 is never a run id, so a caller can tell that nothing was queued. AsyncWait() matches this by
// rejecting whatever id it is given.
uint32_t Context::AsyncRun(const TensorGroups&, TensorGroups&, Value&) { return 0; }
HX_ErrorCode Context::AsyncWait(uint32_t) { return HX_CONTEXT_RUN_ASYNC_ID_INVALID; }

struct Zno::Impl {};
Zno::Zno() : impl_(new Impl) {}
Zno::~Zno() = default;
HX_ErrorCode Zno::LoadZnoModel(const std::string&, int, std::string_view, unsigned long) {
  return HX_UNKNOWN_ERROR;
}
HX_ErrorCode Zno::LoadZnoModel(const void*, unsigned long, int, std::string_view, unsigned long) {
  return HX_UNKNOWN_ERROR;
}
ZnoConfigInfo Zno::GetZnoConfigInfo() const { return ZnoConfigInfo(); }
// Params is left as the caller passed it; neither a result nor an output is written.
HX_ErrorCode Zno::CallFunc(const std::string&, Params&) { return HX_UNKNOWN_ERROR; }

int ZnoEncrypt(const std::string&, const unsigned char*, const std::string&) {
  return HX_UNKNOWN_ERROR;
}
int ZnoDecrypt(const std::string&, const std::string&, const std::string&) {
  return HX_UNKNOWN_ERROR;
}

Device::~Device() = default;
// The id is kept without a check and DevId() returns it; the load and memory figures below are
// constant zeros.
DeviceImpl::DeviceImpl(int id) : id_(id) {}
DeviceImpl::~DeviceImpl() = default;
int DeviceImpl::DevId() { return id_; }
int DeviceImpl::TaskCount() { return 0; }
std::pair<float, float> DeviceImpl::UtilizationRate() { return {0.0f, 0.0f}; }
// Either pointer may be null when the caller wants only one of the figures.
void DeviceImpl::MemInfo(uint64_t* total, uint64_t* free) {
  if (total) *total = 0;
  if (free) *free = 0;
}
// The device queries agree that no device exists: a null device, an empty id list, a failed id
// check and a null info. Callers must test these pointers before use.
Device* GetDevice(int) { return nullptr; }
std::vector<int> GetDeviceCount() { return {}; }
DeviceManager& DeviceManager::GetInstance() {
  // A function-local static is built on the first call, once even if several threads arrive
  // together, and each later call returns the same object.
  static DeviceManager m;
  return m;
}
bool DeviceManager::CheckDeviceId(int) { return false; }
DeviceInfo* DeviceManager::GetDeviceInfo(int) { return nullptr; }

std::vector<ModelRunRecord> GetLoadedModels() { return {}; }

}  // namespace hx_rt

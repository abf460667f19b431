// Element sizes, tensors over caller device memory, dynamic values and the
// conversions between values and model descriptions or tensor groups.
#include <limits>
#include <stdexcept>

#include "common/RuntimeHelpers.h"
#include "hx_rt/hx_rt.h"

namespace hx_rt {

// ComputeMemsize() and Tensor::ElemSize() both take the element size from here, so the two cannot
// disagree about a type.
uint64_t GetDataTypeSize(HX_DataType dtype) { return static_cast<uint64_t>(GetHXDataTypeSize(dtype)); }

// Starts from one element's size and multiplies by each dimension: with 4-byte elements, {2, 3}
// goes 4, 8, 24. An empty shape is a scalar and gives one element's size. A result of 0 can mean a
// zero dimension, a negative one or an overflow.
uint64_t ComputeMemsize(const std::vector<int64_t>& shape, HX_DataType dtype) {
  uint64_t bytes = GetDataTypeSize(dtype);
  for (int64_t d : shape) {
    if (d < 0) return 0;
    const auto u = static_cast<uint64_t>(d);
    // Divides before multiplying, because an unsigned product would wrap silently. With bytes 8
    // and u 2^61+1 the product would wrap to 8; the limit divided by u is 7, and 8 > 7 returns 0.
    // The test for u != 0 keeps the division defined.
    if (u != 0 && bytes > std::numeric_limits<uint64_t>::max() / u) return 0;
    bytes *= u;
  }
  return bytes;
}

// ---- Tensor -------------------------------------------------------------------------

Tensor::Tensor() : mem_{}, dtype_(HX_Unknown) {}
// The shape is stored unchecked; a negative dimension shows up later, as a Size() and Bytes() of
// 0.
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

uint64_t Tensor::Size() const {
  // The element count; 0 for a negative dimension or an overflowing product.
  uint64_t n = 1;
  for (int64_t d : shape_) {
    if (d < 0) return 0;
    const auto u = static_cast<uint64_t>(d);
    // The same division test as in ComputeMemsize(), but on the element count: 2^32 times 2^32 is
    // refused, since the limit divided by 2^32 is 2^32-1.
    if (u != 0 && n > std::numeric_limits<uint64_t>::max() / u) return 0;
    n *= u;
  }
  return n;
}
uint64_t Tensor::ElemSize() const { return GetDataTypeSize(dtype_); }
// Can be 0 where Size() is not: a shape of {2^62} has a valid count, but its bytes overflow with
// 4-byte elements.
uint64_t Tensor::Bytes() const { return ComputeMemsize(shape_, dtype_); }
uint64_t Tensor::BlockGeneration() const { return block_generation_; }
void Tensor::SetBlockGeneration(uint64_t generation) { block_generation_ = generation; }

// The three-argument constructor does not take the block generation, so it is carried over
// separately. A field added to Tensor must be carried here too, or shared tensors lose it.
Tensor Share(const Tensor& t) {
  Tensor shared(t.DeviceMem(), t.Shape(), t.Dtype());
  shared.SetBlockGeneration(t.BlockGeneration());
  return shared;
}

// ---- Value ----------------------------------------------------------------------------
// A moved-from value has no representation and reads as null; the first
// modifying call gives it a fresh one.

struct Value::Rep {
  // Says which one of the members below counts. The setters start from a fresh Rep, so the other
  // members stay at their defaults.
  Kind kind = Kind::kNull;
  int64_t i = 0;
  double f = 0.0;
  std::string s;
  Tensor t;
  std::vector<Value> a;
  std::map<std::string, Value> m;
};

namespace {
// Names used in WrongKind() messages. With no default label, a compiler that checks enum switches
// can point out a new Kind that has no name here.
const char* KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kInt: return "integer";
    case Value::Kind::kFloat: return "float";
    case Value::Kind::kString: return "text";
    case Value::Kind::kTensor: return "tensor";
    case Value::Kind::kArray: return "array";
    case Value::Kind::kMap: return "map";
  }
  return "unknown";
}
// Reading text through Int() gives "hx_rt::Value holds text, not integer". Being noreturn, it lets
// the accessors go on to use rep_ right after their check.
[[noreturn]] void WrongKind(Value::Kind have, const char* want) {
  throw std::invalid_argument(std::string("hx_rt::Value holds ") + KindName(have) + ", not " + want);
}
}  // namespace

Value::Value() : rep_(new Rep) {}
// A deep copy: nested values get their own Rep. A source without a Rep is copied as a fresh null
// one.
Value::Value(const Value& o) : rep_(new Rep(o.rep_ ? *o.rep_ : Rep())) {}
Value::Value(Value&& o) noexcept : rep_(std::move(o.rep_)) {}
Value& Value::operator=(const Value& o) {
  // The copy is finished before reset() deletes the old Rep, so v = v["a"] works although the
  // source lives inside v.
  if (this != &o) rep_.reset(new Rep(o.rep_ ? *o.rep_ : Rep()));
  return *this;
}
Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) rep_ = std::move(o.rep_);
  return *this;
}
Value::~Value() = default;

Value::Value(const Tensor& t) : rep_(new Rep) {
  rep_->kind = Kind::kTensor;
  rep_->t = t;
}
Value& Value::operator=(const Tensor& t) {
  Tensor copy = t;  // t may live inside this value
  rep_.reset(new Rep);
  rep_->kind = Kind::kTensor;
  rep_->t = std::move(copy);
  return *this;
}
Value& Value::operator=(const std::string& s) {
  // SetString() takes its argument by value, so s is copied before the old Rep goes and may be
  // this value's own text.
  SetString(s);
  return *this;
}
Value& Value::operator=(const char* s) {
  // A null pointer becomes empty text, not a null value; building std::string from a null pointer
  // would be undefined.
  SetString(s ? std::string(s) : std::string());
  return *this;
}

// The one place that allows for a missing Rep. The Is* tests go through it, so once one of them
// other than IsNull() holds, rep_ can be dereferenced.
Value::Kind Value::GetKind() const { return rep_ ? rep_->kind : Kind::kNull; }
bool Value::IsNull() const { return GetKind() == Kind::kNull; }
bool Value::IsInt() const { return GetKind() == Kind::kInt; }
bool Value::IsFloat() const { return GetKind() == Kind::kFloat; }
bool Value::IsString() const { return GetKind() == Kind::kString; }
bool Value::IsTensor() const { return GetKind() == Kind::kTensor; }
bool Value::IsArray() const { return GetKind() == Kind::kArray; }
bool Value::IsMap() const { return GetKind() == Kind::kMap; }

// Inserts a null value for a missing key. On a null v, v["a"]["b"] turns v into a map, then its
// new entry "a" into a map as well.
Value& Value::operator[](const std::string& key) { return Map()[key]; }
// Never inserts. A missing key throws out_of_range, while a value that is not a map throws
// invalid_argument from Map().
const Value& Value::operator[](const std::string& key) const {
  const auto& m = Map();
  auto it = m.find(key);
  if (it == m.end()) throw std::out_of_range("hx_rt::Value has no key '" + key + "'");
  return it->second;
}
bool Value::HasKey(const std::string& key) const { return IsMap() && rep_->m.count(key) != 0; }

// Only a null value is turned into a map; other kinds throw and keep their contents. The reference
// is valid until this value is assigned or set again.
std::map<std::string, Value>& Value::Map() {
  if (!rep_) rep_.reset(new Rep);
  if (rep_->kind == Kind::kNull) rep_->kind = Kind::kMap;
  if (rep_->kind != Kind::kMap) WrongKind(rep_->kind, "map");
  return rep_->m;
}
const std::map<std::string, Value>& Value::Map() const {
  // A const value cannot change kind, so null throws here, unlike in the overload above.
  if (!IsMap()) WrongKind(GetKind(), "map");
  return rep_->m;
}

// Does not grow the array. A null value first becomes an empty array through Array(), so any index
// on it throws out_of_range.
Value& Value::operator[](size_t index) {
  auto& a = Array();
  if (index >= a.size()) throw std::out_of_range("hx_rt::Value index past the array's end");
  return a[index];
}
const Value& Value::operator[](size_t index) const {
  const auto& a = Array();
  if (index >= a.size()) throw std::out_of_range("hx_rt::Value index past the array's end");
  return a[index];
}
void Value::SetArray(std::vector<Value> items) {
  auto rep = std::make_unique<Rep>();
  rep->kind = Kind::kArray;
  rep->a = std::move(items);
  // The old Rep is dropped only now, once the new one is complete, so a failed allocation leaves
  // the value unchanged.
  rep_ = std::move(rep);
}
std::vector<Value>& Value::Array() {
  if (!rep_) rep_.reset(new Rep);
  if (rep_->kind == Kind::kNull) rep_->kind = Kind::kArray;
  if (rep_->kind != Kind::kArray) WrongKind(rep_->kind, "array");
  return rep_->a;
}
const std::vector<Value>& Value::Array() const {
  if (!IsArray()) WrongKind(GetKind(), "array");
  return rep_->a;
}
// Counts direct children only; text, tensors, numbers and null give 0.
size_t Value::Size() const {
  if (IsArray()) return rep_->a.size();
  if (IsMap()) return rep_->m.size();
  return 0;
}

void Value::SetInt(int64_t v) {
  rep_.reset(new Rep);
  rep_->kind = Kind::kInt;
  rep_->i = v;
}
// Kinds must match exactly: a value set with SetFloat(1.0) throws here, and Float() refuses
// integers in the same way.
int64_t Value::Int() const {
  if (!IsInt()) WrongKind(GetKind(), "integer");
  return rep_->i;
}
void Value::SetFloat(double v) {
  rep_.reset(new Rep);
  rep_->kind = Kind::kFloat;
  rep_->f = v;
}
double Value::Float() const {
  if (!IsFloat()) WrongKind(GetKind(), "float");
  return rep_->f;
}
void Value::SetString(std::string s) {
  auto rep = std::make_unique<Rep>();
  rep->kind = Kind::kString;
  rep->s = std::move(s);
  rep_ = std::move(rep);
}
const std::string& Value::String() const {
  if (!IsString()) WrongKind(GetKind(), "text");
  return rep_->s;
}
// Unlike Map() and Array(), a null value is not converted: it throws.
Tensor& Value::TensorRef() {
  if (!IsTensor()) WrongKind(GetKind(), "tensor");
  return rep_->t;
}
const Tensor& Value::TensorRef() const {
  if (!IsTensor()) WrongKind(GetKind(), "tensor");
  return rep_->t;
}

// ---- Conversions ----------------------------------------------------------------------

namespace detail {
namespace {

// An empty list gives an empty array and not null, so ReadTexts() accepts it on the way back.
Value TextList(const std::vector<std::string>& v) {
  std::vector<Value> items;
  for (const auto& s : v) {
    Value x;
    x.SetString(s);
    items.push_back(std::move(x));
  }
  Value out;
  out.SetArray(std::move(items));
  return out;
}
// Serves both byte counts and HX_DataType lists; the cast stores an enumerator as its integer
// code, which ReadTypes() turns back.
template <typename T>
Value IntList(const std::vector<T>& v) {
  std::vector<Value> items;
  for (T n : v) {
    Value x;
    x.SetInt(static_cast<int64_t>(n));
    items.push_back(std::move(x));
  }
  Value out;
  out.SetArray(std::move(items));
  return out;
}
// Nests one array per shape: {{1, 3}, {2}} becomes an array holding [1, 3] and [2].
Value ShapeList(const std::vector<std::vector<int64_t>>& v) {
  std::vector<Value> items;
  for (const auto& s : v) items.push_back(IntList(s));
  Value out;
  out.SetArray(std::move(items));
  return out;
}

// The Read* helpers append to *out and stop at the first element of the wrong kind, so a failure
// may leave part of the list there. Callers pass a scratch object.
bool ReadTexts(const Value& v, std::vector<std::string>* out) {
  if (!v.IsArray()) return false;
  for (const auto& x : v.Array()) {
    if (!x.IsString()) return false;
    out->push_back(x.String());
  }
  return true;
}
bool ReadInts(const Value& v, std::vector<int64_t>* out) {
  if (!v.IsArray()) return false;
  for (const auto& x : v.Array()) {
    if (!x.IsInt()) return false;
    out->push_back(x.Int());
  }
  return true;
}
bool ReadTypes(const Value& v, std::vector<HX_DataType>* out) {
  std::vector<int64_t> n;
  if (!ReadInts(v, &n)) return false;
  for (int64_t x : n) {
    // Checked before the cast, so an integer outside HX_Unknown to HX_Bytes never becomes an
    // HX_DataType. A type numbered above HX_Bytes would be refused here.
    if (x < HX_Unknown || x > HX_Bytes) return false;
    out->push_back(static_cast<HX_DataType>(x));
  }
  return true;
}
bool ReadShapes(const Value& v, std::vector<std::vector<int64_t>>* out) {
  if (!v.IsArray()) return false;
  for (const auto& x : v.Array()) {
    std::vector<int64_t> s;
    if (!ReadInts(x, &s)) return false;
    out->push_back(std::move(s));
  }
  return true;
}

}  // namespace

Value ValueConverter<ModelIOInfo>::From(const ModelIOInfo& info) {
  Value v;
  // The first assignment turns the null v into a map. To() requires all eight of these keys,
  // spelled the same.
  v["input_names"] = TextList(info.input_names);
  v["output_names"] = TextList(info.output_names);
  v["input_types"] = IntList(info.input_types);
  v["input_shapes"] = ShapeList(info.input_shapes);
  v["input_bytes"] = IntList(info.input_bytes);
  v["output_types"] = IntList(info.output_types);
  v["output_shapes"] = ShapeList(info.output_shapes);
  v["output_bytes"] = IntList(info.output_bytes);
  return v;
}

bool ValueConverter<ModelIOInfo>::To(const Value& v, ModelIOInfo* out) {
  if (out == nullptr || !v.IsMap()) return false;
  static const char* const kKeys[] = {"input_names", "output_names", "input_types", "input_shapes",
                                      "input_bytes", "output_types", "output_shapes", "output_bytes"};
  // The const operator[] used below throws on a missing key; checking first turns that case into a
  // plain false.
  for (const char* k : kKeys) {
    if (!v.HasKey(k)) return false;
  }
  // Filled on the side and moved to *out only after each list has been read, so a failed
  // conversion leaves the caller's object as it was.
  ModelIOInfo r;
  if (!ReadTexts(v["input_names"], &r.input_names) || !ReadTexts(v["output_names"], &r.output_names) ||
      !ReadTypes(v["input_types"], &r.input_types) || !ReadShapes(v["input_shapes"], &r.input_shapes) ||
      !ReadInts(v["input_bytes"], &r.input_bytes) || !ReadTypes(v["output_types"], &r.output_types) ||
      !ReadShapes(v["output_shapes"], &r.output_shapes) || !ReadInts(v["output_bytes"], &r.output_bytes)) {
    return false;
  }
  *out = std::move(r);
  return true;
}

Value ValueConverter<TensorGroups>::From(const TensorGroups& groups) {
  std::vector<Value> outer;
  outer.reserve(groups.size());
  for (const auto& g : groups) {
    std::vector<Value> inner;
    inner.reserve(g.size());
    // Builds each element through Value(const Tensor&), which copies the tensor with its block
    // generation.
    for (const auto& t : g) inner.emplace_back(t);
    Value gv;
    gv.SetArray(std::move(inner));
    outer.push_back(std::move(gv));
  }
  Value v;
  v.SetArray(std::move(outer));
  return v;
}

// Expects an array of arrays of tensors. One element of another kind fails the whole conversion,
// and *out then keeps its old groups because r is moved in last.
bool ValueConverter<TensorGroups>::To(const Value& v, TensorGroups* out) {
  if (out == nullptr || !v.IsArray()) return false;
  TensorGroups r;
  r.reserve(v.Array().size());
  for (const auto& g : v.Array()) {
    if (!g.IsArray()) return false;
    std::vector<Tensor> inner;
    for (const auto& t : g.Array()) {
      if (!t.IsTensor()) return false;
      // Share() keeps the device memory descriptor and block generation, while the new tensor has
      // its own shape, separate from the one stored in v.
      inner.push_back(Share(t.TensorRef()));
    }
    r.push_back(std::move(inner));
  }
  *out = std::move(r);
  return true;
}

}  // namespace detail
}  // namespace hx_rt

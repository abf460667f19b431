// Value: a tagged union of the attribute kinds an operator can be given.
#include "opregister/value.h"

#include <utility>
#include <variant>

// Holds one attribute in a heap record whose variant remembers which kind was stored last. Typed
// assignments replace the variant's content and so may change its kind, while the conversions read
// back exactly one kind. Copies duplicate the record; moves hand over its pointer and leave the
// source without one.
struct Value::Impl {
  std::variant<std::monostate, bool, long, double, std::string, std::vector<long>, std::vector<double>> v;
};

Value::Value() : impl_(new Impl()) {}
Value::Value(const Value& other) : impl_(new Impl(*other.impl_)) {}
// The source keeps a null record, so assign a whole Value to it before any typed assignment or
// read.
Value::Value(Value&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }

Value& Value::operator=(const Value& other) {
  if (this == &other) return *this;
  // Only a moved-from target lacks a record; other must still have its own.
  if (impl_ == nullptr) {
    impl_ = new Impl(*other.impl_);
  } else {
    impl_->v = other.impl_->v;
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // Without the self check above, this would free the record about to be taken.
  delete impl_;
  impl_ = other.impl_;
  other.impl_ = nullptr;
  return *this;
}

Value::~Value() { delete impl_; }

Value& Value::operator=(bool v) {
  impl_->v = v;
  return *this;
}
Value& Value::operator=(long v) {
  impl_->v = v;
  return *this;
}
Value& Value::operator=(float v) {
  impl_->v = static_cast<double>(v);
  return *this;
}
Value& Value::operator=(double v) {
  impl_->v = v;
  return *this;
}
Value& Value::operator=(std::string v) {
  impl_->v = std::move(v);
  return *this;
}
Value& Value::operator=(const char* v) {
  // A null pointer is stored as an empty string, which still counts as assigned.
  impl_->v = std::string(v == nullptr ? "" : v);
  return *this;
}
Value& Value::operator=(std::vector<long> v) {
  impl_->v = std::move(v);
  return *this;
}
Value& Value::operator=(std::vector<double> v) {
  impl_->v = std::move(v);
  return *this;
}

Value::operator bool() const { return std::get<bool>(impl_->v); }
Value::operator long() const { return std::get<long>(impl_->v); }
// Reads the double alternative, so a Value assigned 3L throws here instead of giving 3.0f.
Value::operator float() const { return static_cast<float>(std::get<double>(impl_->v)); }
Value::operator double() const { return std::get<double>(impl_->v); }
Value::operator std::string() const { return std::get<std::string>(impl_->v); }
Value::operator std::vector<long>() const { return std::get<std::vector<long>>(impl_->v); }
Value::operator std::vector<double>() const { return std::get<std::vector<double>>(impl_->v); }

bool Value::IsValid() const { return impl_->v.index() == 0; }

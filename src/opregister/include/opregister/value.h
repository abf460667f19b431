// Value: one typed operator attribute (empty, bool, integer, double, string,
// list of integers, list of doubles). Reading another alternative than the one
// held throws std::bad_variant_access; nothing is converted.
#pragma once

#include <string>
#include <vector>

class Value {
 public:
  Value();
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Value& operator=(bool v);
  Value& operator=(long v);
  Value& operator=(float v);  // stored widened to double
  Value& operator=(double v);
  Value& operator=(std::string v);
  // A string literal would otherwise silently pick the bool overload.
  Value& operator=(const char* v);
  Value& operator=(std::vector<long> v);
  Value& operator=(std::vector<double> v);

  operator bool() const;
  operator long() const;
  operator float() const;  // the held double narrowed
  operator double() const;
  operator std::string() const;
  operator std::vector<long>() const;
  operator std::vector<double>() const;

  // True exactly while nothing has been assigned.
  bool IsValid() const;

 private:
  struct Impl;
  Impl* impl_;
};

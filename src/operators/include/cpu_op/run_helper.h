// Common steps of every CPU operator: attribute-string parsing, the input
// count check, the input/output check and axis normalisation.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/shape_text.h"
#include "opregister/registry.h"
#include "opregister/tensor.h"
#include "opregister/value.h"

// Parses 'T:name=value;T:name=value' into attrs. Tags: A list of integers
// '[1,2]', B bool ("true" or "false"), F double, I integer, S string (bare,
// or inside one pair of double quotes), T element-type code (i64 i32 i16 i8
// f32 f64). The string must read whole: every item exactly one tag
// character, ':', a name, '=' and a value text that is entirely a value of
// its tag (no trailing text, no white space around a number, no empty list
// element), each name once. Anything else (an unknown, empty or E tag, an
// empty item, a number that does not fit its type) prints "Invalid rudo
// attribute(<item>)!" and returns false with attrs unchanged: an operator
// never runs with part of its attributes. The empty string holds none.
bool ParserConfigStr(const std::string& config, std::unordered_map<std::string, Value>& attrs);

// ParserConfig of the operators: name = config[0], then ParserConfigStr of
// config[1] into attrs (entries already there stay unless named again). The
// one reader of attribute strings: every operator's ParserConfig calls it.
// Fewer than two strings give false (the name is set when there is one).
bool ParseOpConfig(const std::vector<std::string>& config, std::string& name,
                   std::unordered_map<std::string, Value>& attrs);

enum CompareMode : int {
  EXACTLY = 0,
  AT_LEAST = 1,
  GREATER_THAN = 2,
  AT_MOST = 3,
  LESS_THAN = 4,
};

// Compares inputs.size() with n under mode; on failure prints
// "<name> should take <words> <n> input tensors! The current input is <k> tensors".
bool CheckTensorCount(const std::vector<Tensor>& inputs, int n, const std::string& name, CompareMode mode);

namespace cpu_op {

// The input count (under mode), at least outputs_wanted outputs, and data
// behind every input and output that has elements. Prints what failed.
bool CheckInputsOutputs(const std::vector<Tensor>& inputs, int inputs_wanted, CompareMode mode,
                        const std::vector<Tensor>& outputs, int outputs_wanted, const std::string& name);

// What the Run of a one-input operator does after its checks.
enum class SingleInputStep {
  kFail,     // false; what failed has been printed (a silent false for data missing behind the input)
  kNothing,  // true; the input has no elements and nothing is written
  kRun,      // compute
};

// The checks of Run shared by the one-input families: exactly one input (the
// count line); an input without elements gives kNothing unless run_empty; an
// input with elements but no data pointer gives a silent kFail; elements of
// in_size bytes in; at least one output, whose elements are of out_size
// bytes, at least out_elems of them (a negative out_elems: as many as the
// input has), behind a data pointer.
SingleInputStep CheckSingleInputRun(const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs,
                                    const std::string& name, long in_size, long out_size, bool run_empty,
                                    long out_elems);

// True when the tensor's bytes per element equal elem_size (0-element
// tensors pass); otherwise prints the type-check line and returns false.
bool CheckElementSize(const Tensor& tensor, long elem_size);

// The attribute `name` as the given kind. False, with *out untouched, when
// the map has no such entry or the entry holds another kind; the map is never
// changed (no entry is inserted).
bool ReadAttribute(const std::unordered_map<std::string, Value>& attrs, const std::string& name, bool* out);
bool ReadAttribute(const std::unordered_map<std::string, Value>& attrs, const std::string& name, long* out);
bool ReadAttribute(const std::unordered_map<std::string, Value>& attrs, const std::string& name, double* out);
bool ReadAttribute(const std::unordered_map<std::string, Value>& attrs, const std::string& name, std::string* out);
bool ReadAttribute(const std::unordered_map<std::string, Value>& attrs, const std::string& name,
                   std::vector<long>* out);

// An attribute that an operator read under another kind than its string
// gave it, and never under the kind given: what the load refuses. given and
// read are the kinds in the tags' words ("F (a number)", "I (an integer)").
struct AttributeKindMismatch {
  std::string name;
  std::string given;
  std::string read;
};

// Runs plugin's static shape rule (ShapeDerived) over input_shapes while
// noting, on this thread, every ReadAttribute of an attribute the plugin
// holds: the attributes read only under other kinds than the one each holds,
// sorted by name. What the rule returns, or throws, is not looked at: the
// plugin should be a fresh instance made for the probe alone (a rule may keep
// a plan), configured with the layer's attribute string. An operator may try
// one kind and then another; an attribute read under its own kind once is not
// listed. Then an operator of the family frame (AttributedOpPlugin) reads
// the attributes only its Run reads (ReadRunAttributes); attributes read by
// neither are not seen. The shapes must be the layer's fixed declared ones:
// a rule that refuses them may stop before its reads.
// read, when given, receives every attribute the plugin holds that the
// probe read under any kind, sorted.
std::vector<AttributeKindMismatch> ProbeAttributeKinds(OpPlugin& plugin, const std::vector<std::vector<long>>& input_shapes,
                                                       std::vector<std::string>* read = nullptr);

// Notes, on this thread while it lives, every ReadAttribute of an attribute
// the map holds (reads of absent names are not noted). Scopes nest: the
// inner one notes alone until it ends. ProbeAttributeKinds is built on it;
// a test that runs an operator may compare what its run read with what the
// probe reads.
class AttributeReads {
 public:
  AttributeReads();
  ~AttributeReads();
  AttributeReads(const AttributeReads&) = delete;
  AttributeReads& operator=(const AttributeReads&) = delete;
  // The attributes read, under any kind, sorted.
  std::vector<std::string> Names() const;
  // The attributes read only under other kinds than the one each holds.
  std::vector<AttributeKindMismatch> Mismatches() const;

  struct Log;

 private:
  friend std::vector<AttributeKindMismatch> ProbeAttributeKinds(OpPlugin&, const std::vector<std::vector<long>>&,
                                                                std::vector<std::string>*);
  std::unique_ptr<Log> log_;
  Log* previous_;
};

// The line of a shape rule that needs tensor contents ("NMSOpImpl not
// support ShapeDerived"), printed with a newline unless the load's kind
// probe asks: the load asks every layer whose declared shapes are fixed,
// and for such a layer the refusal is no fault.
void PrintNoStaticShapeRule(const char* line);

// A negative axis counts from the end: the rank is added once, then the axis
// must lie in [0, rank). Prints "<name> : axis <a> is out of range for rank <r>!"
// and returns false otherwise.
bool NormalizeAxis(long axis, long rank, const std::string& name, long* normalized);

// The output (number index of the operator) has exactly the derived shape,
// elements of elem_size bytes and, when it has elements, a data pointer.
// Prints what failed, naming the layer, and returns false otherwise.
bool CheckOutputShape(const Tensor& output, const std::vector<long>& shape, long elem_size, const std::string& name,
                      size_t index = 0);
// The same for outputs[index], which must exist (else the count line).
bool CheckOutputShape(const std::vector<Tensor>& outputs, size_t index, const std::vector<long>& shape,
                      long elem_size, const std::string& name);

// "[a, b, c]", for messages (a function, not the template, so that a
// braced list of dimensions converts).
inline std::string ShapeText(const std::vector<long>& shape) { return zn::ShapeText(shape); }

}  // namespace cpu_op

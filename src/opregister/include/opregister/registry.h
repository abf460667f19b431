// The operator plugin interface and the process-wide registry of operator
// creators, keyed by operator key ("Add_float", "Add", "Cast_float_int32_t").
// Operator libraries register while they load; the graph runtime creates
// operators by key.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "opregister/tensor.h"
#include "opregister/value.h"

// One CPU operator instance. Every operation returns true on success.
class OpPlugin {
 public:
  virtual ~OpPlugin() = default;
  // config holds [operator name, attribute string].
  virtual bool ParserConfig(const std::vector<std::string>& config) = 0;
  virtual bool ShapeDerived(const std::vector<std::vector<long>>& input_shapes,
                            std::vector<std::vector<long>>& output_shapes) = 0;
  // output_shapes may still hold the list of an earlier call (the graph
  // runtime reuses its storage from run to run): the operator replaces the
  // whole list, one shape per output.
  virtual bool DynamicShapeDerived(const std::vector<Tensor>& inputs,
                                   std::vector<std::vector<long>>& output_shapes) = 0;
  // May change the shapes of the output tensors.
  virtual bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) = 0;
};

// Factory of one operator key. Creators are always owned by a shared pointer
// made for their concrete class, which destroys them correctly, so there is
// no virtual destructor.
class OpCreator {
 public:
  virtual std::shared_ptr<OpPlugin> Create() = 0;

 protected:
  ~OpCreator() = default;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The one registry of the process, built on first use.
  static Registry* GetRegistry();

  // Adds creator under key. A key that is already registered prints
  // "plugin: <key> was exist and cannot register classes repeatedly!" and ends
  // the process with a non-zero status: two libraries must never claim one key.
  bool AddCreator(const std::string& key, std::shared_ptr<OpCreator> creator);
  // The creator under key, or an empty pointer.
  std::shared_ptr<OpCreator> GetCreator(const std::string& key);
  // Every registered key, sorted: what the operator libraries loaded so far
  // take, for rules that must cover each operator.
  std::vector<std::string> Keys();

 private:
  std::unordered_map<std::string, std::shared_ptr<OpCreator>>* creator_map_;
};

// A name without "_" passes when it is registered; a name with "_" passes only
// when the part before its first "_" is "Cast" and "Cast" is registered.
bool CheckOpPluginName(const std::string& name);
// A new operator from the creator under key, or an empty pointer.
std::shared_ptr<OpPlugin> CreateOpPlugin(const std::string& key);

// File-level static registrars add one creator of class C under their key
// while the operator library loads.
template <typename C>
class Registrar {
 public:
  explicit Registrar(const std::string& key) {
    Registry::GetRegistry()->AddCreator(key, std::make_shared<C>());
  }
};

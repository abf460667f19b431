// A small operator library for the registry tests: its static registrars add
// its keys while it is loaded. The duplicate variant claims a key that the
// first one already holds.
#include "opregister/registry.h"

namespace {

class TestOp : public OpPlugin {
 public:
  bool ParserConfig(const std::vector<std::string>&) override { return true; }
  bool ShapeDerived(const std::vector<std::vector<long>>&, std::vector<std::vector<long>>&) override { return true; }
  bool DynamicShapeDerived(const std::vector<Tensor>&, std::vector<std::vector<long>>&) override { return true; }
  bool Run(const std::vector<Tensor>&, std::vector<Tensor>&) override { return true; }
};

class TestOpCreator : public OpCreator {
 public:
  std::shared_ptr<OpPlugin> Create() override { return std::make_shared<TestOp>(); }
};

#ifndef ZN_TEST_OPS_DUPLICATE
Registrar<TestOpCreator> g_register_TestOpfloat("TestOp_float");
Registrar<TestOpCreator> g_register_TestOp("TestOp");
Registrar<TestOpCreator> g_register_Cast("Cast");
#else
Registrar<TestOpCreator> g_register_Other("OtherOp");
Registrar<TestOpCreator> g_register_TestOp_again("TestOp");
#endif

}  // namespace

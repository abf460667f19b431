// The sample model files through the simple graph C interface: inputs and
// expected outputs are the numpy reference's files written next to each
// sample; synchronous runs and several asynchronous runs in flight.
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hx_rt/hx_rt.h"
#include "serialize/inline_container.h"
#include "sg_test_util.h"
#include "simplegraph/model.h"
#include "simplegraph/simplegraph.h"
#include "zn_test/sample_io.h"

namespace {

using namespace sgtest;
using json = nlohmann::json;

constexpr int kOk = 1040000;

using zn_test::IoTensor;
using zn_test::SampleIo;

// Device blocks for one run: the inputs filled from the reference files,
// zeroed outputs.
struct SampleRun {
  explicit SampleRun(const SampleIo& io) : io_(io) {
    for (const IoTensor& t : io.inputs) {
      inputs.push_back(std::make_unique<Block>(t.bytes.size() + 128));
      std::memcpy(inputs.back()->bytes(), t.bytes.data(), t.bytes.size());
    }
    for (const IoTensor& t : io.outputs) outputs.push_back(std::make_unique<Block>(t.bytes.size() + 128));
  }
  Value Args() const {
    std::vector<Value> in, out;
    for (size_t i = 0; i < inputs.size(); ++i) in.push_back(inputs[i]->Tensor(io_.inputs[i].shape, io_.inputs[i].dtype));
    for (size_t i = 0; i < outputs.size(); ++i) {
      out.push_back(outputs[i]->Tensor(io_.outputs[i].shape, io_.outputs[i].dtype));
    }
    Value v;
    v["input"] = Array({Array(std::move(in))});
    v["output"] = Array({Array(std::move(out))});
    return v;
  }
  // Bit-exact: the runtime and the reference follow the same element rules.
  void ExpectReference(const std::string& what) const {
    for (size_t i = 0; i < outputs.size(); ++i) {
      const std::string& want = io_.outputs[i].bytes;
      EXPECT_EQ(std::memcmp(outputs[i]->bytes(), want.data(), want.size()), 0)
          << what << ": output " << io_.outputs[i].name;
    }
  }
  const SampleIo& io_;
  std::vector<std::unique_ptr<Block>> inputs, outputs;
};

class SampleTest : public testing::TestWithParam<const char*> {
 protected:
  // The emulated engines' firmware images, found in the working folder by
  // the local runtime service that the samples with hardware layers start.
  void SetUp() override {
    for (const char* name : {"tensor_engine.bin", "vector_engine.bin"}) {
      std::ofstream(name, std::ios::binary) << std::string(256, 'Z');
    }
  }
  void TearDown() override { zn_simplegraph_destory(); }
  std::string Dir() const { return std::string(ZN_EXAMPLES_DIR) + "/" + GetParam(); }
};

TEST_P(SampleTest, RunsMatchTheNumpyReference) {
  const SampleIo io = zn_test::LoadSampleIo(Dir() + ".io");
  for (const auto* side : {&io.inputs, &io.outputs}) {
    for (const IoTensor& t : *side) {
      EXPECT_NE(t.dtype, HX_Unknown) << t.name;
      EXPECT_FALSE(t.bytes.empty()) << t.name;
    }
  }
  zn::serialize::StreamReader reader(Dir() + ".zno");
  ASSERT_TRUE(reader.Status());
  ASSERT_EQ(zn_simplegraph_init(&reader, 0), kOk);

  hx_rt::Params info = Block3(Value());
  ASSERT_EQ(zn_simplegraph_getinfo(&info), kOk);
  hx_rt::ModelIOInfo desc;
  ASSERT_TRUE(hx_rt::detail::ValueConverter<hx_rt::ModelIOInfo>::To(info.result, &desc));
  ASSERT_EQ(desc.input_names.size(), io.inputs.size());
  ASSERT_EQ(desc.output_names.size(), io.outputs.size());
  for (size_t i = 0; i < io.inputs.size(); ++i) EXPECT_EQ(desc.input_names[i], io.inputs[i].name);
  for (size_t i = 0; i < io.outputs.size(); ++i) EXPECT_EQ(desc.output_names[i], io.outputs[i].name);

  SampleRun sync(io);
  hx_rt::Params p = Block3(sync.Args());
  ASSERT_EQ(zn_simplegraph_run(&p), kOk) << Text(p.extra);
  sync.ExpectReference("synchronous run");

  constexpr int kInFlight = 3;
  std::vector<std::unique_ptr<SampleRun>> runs;
  std::vector<int64_t> ids;
  for (int i = 0; i < kInFlight; ++i) {
    runs.push_back(std::make_unique<SampleRun>(io));
    hx_rt::Params a = Block3(runs.back()->Args());
    ASSERT_EQ(zn_simplegraph_asyncrun(&a), kOk) << Text(a.extra);
    ids.push_back(a.result.Int());
  }
  for (int i = kInFlight - 1; i >= 0; --i) {
    hx_rt::Params w = Block3(IntValue(ids[static_cast<size_t>(i)]));
    ASSERT_EQ(zn_simplegraph_asyncwait(&w), kOk) << Text(w.extra);
    runs[static_cast<size_t>(i)]->ExpectReference("asynchronous run " + std::to_string(i));
  }
  EXPECT_EQ(simplegraph::cur_model->PendingCount(), 0u);
}

// Every control-flow layer (loop, condition, batch loop, subgraph); copy and
// loop_copy copy on the emulated engines (loop_copy inside a loop).
INSTANTIATE_TEST_SUITE_P(Samples, SampleTest,
                         testing::Values("add", "preprocess", "postprocess", "loop", "condition", "batch_loop",
                                         "subgraph", "copy", "loop_copy"));

}  // namespace

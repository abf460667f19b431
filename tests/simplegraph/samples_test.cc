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

namespace {

using namespace sgtest;
using json = nlohmann::json;

constexpr int kOk = 1040000;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

HX_DataType DtypeOf(const std::string& name) {
  static const std::map<std::string, HX_DataType> kTypes = {
      {"bool", HX_Bool},       {"int8", HX_Int8},     {"int16", HX_Int16},   {"int32", HX_Int32},
      {"int64", HX_Int64},     {"uint8", HX_Uint8},   {"uint16", HX_Uint16}, {"uint32", HX_Uint32},
      {"uint64", HX_Uint64},   {"float32", HX_Float32}, {"float64", HX_Float64}};
  const auto it = kTypes.find(name);
  EXPECT_NE(it, kTypes.end()) << name;
  return it == kTypes.end() ? HX_Unknown : it->second;
}

// One tensor of a sample's io.json with its reference bytes.
struct IoTensor {
  std::string name;
  HX_DataType dtype;
  std::vector<int64_t> shape;
  std::string bytes;
};

struct SampleIo {
  std::vector<IoTensor> inputs, outputs;
};

SampleIo LoadIo(const std::string& dir) {
  const json io = json::parse(ReadFile(dir + "/io.json"));
  SampleIo out;
  for (const char* side : {"inputs", "outputs"}) {
    for (const json& t : io.at(side)) {
      IoTensor tensor{t.at("name").get<std::string>(), DtypeOf(t.at("dtype").get<std::string>()),
                      t.at("shape").get<std::vector<int64_t>>(),
                      ReadFile(dir + "/" + t.at("file").get<std::string>())};
      (std::string(side) == "inputs" ? out.inputs : out.outputs).push_back(std::move(tensor));
    }
  }
  return out;
}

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
  void TearDown() override { zn_simplegraph_destory(); }
  std::string Dir() const { return std::string(ZN_EXAMPLES_DIR) + "/" + GetParam(); }
};

TEST_P(SampleTest, RunsMatchTheNumpyReference) {
  const SampleIo io = LoadIo(Dir() + ".io");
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

INSTANTIATE_TEST_SUITE_P(Samples, SampleTest, testing::Values("add", "preprocess", "postprocess"));

}  // namespace

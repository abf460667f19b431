// The simple graph C interface on the emulated die: argument checks and
// messages, the current model's lifecycle, synchronous and asynchronous runs
// of a small graph into caller device memory, and damaged model files.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hx_rt/hx_rt.h"
#include "serialize/config.h"
#include "serialize/inline_container.h"
#include "simplegraph/model.h"
#include "simplegraph/simplegraph.h"
#include "tools/ARM/HXDevMem.h"
#include "sg_test_util.h"
#include "zn_test/sample_model_file.h"

// Builds small model files in memory, loads them through the C interface, and checks return codes,
// the texts and results written into the parameter block, and the numbers in device memory. A
// ModelFile supplies the reader for init, which sets the process-wide simplegraph::cur_model; a
// Request owns the input and output blocks, and Block3 wraps its arguments with markers. Runs then
// go through run, or through asyncrun and asyncwait with the returned id. Because init is refused
// while a model is loaded, each test that loads one must end with destory, which LoadedTest does
// in TearDown.
extern "C" int simplegraph_c_probe(void);

namespace {

using namespace sgtest;
using json = nlohmann::json;
using hx_rt::Value;
using TensorLists = simplegraph::Model::TensorLists;

constexpr int kOk = 1040000;
constexpr int kBadArg = 1041000;
// Also the expected answer for a model file that fails to load and for an init while a model is
// already loaded, not just for calls without one.
constexpr int kNoModel = 1044003;
// Given when cur_model points to a model whose contents have been moved away.
constexpr int kNoContext = 1044022;

// ---- The sample model ------------------------------------------------------------
// y = reshape(a + c, [3, 2]) + b for float inputs a [2, 3] and b [3, 2] and the
// constant c = 10, 20, ..., 60; element i of y is a[i] + 10 (i + 1) + b[i].

using zn_test::Msgpack;
json GraphDoc() { return zn_test::SampleGraphDoc(); }
json GraphConfigDoc() { return zn_test::SampleGraphConfigJson(); }

// Record texts of a model file; an empty optional leaves the record out.
using ModelRecords = zn_test::SampleModelFile;
ModelRecords SampleRecords() { return ModelRecords(); }
std::string ModelFileBytes(const ModelRecords& r) { return r.Bytes(); }

// A reader over model-file bytes that it keeps alive.
struct ModelFile {
  explicit ModelFile(std::string b) : bytes(std::move(b)), reader(bytes.data(), bytes.size()) {}
  // Must stay declared before reader: members are initialized in declaration order, and the reader
  // is built over this string's memory.
  std::string bytes;
  zn::serialize::StreamReader reader;
};

// Inputs a = scale * (1..6), b = 100..600 and a zeroed output block.
struct Request {
  // Fills the blocks through their process views. The Request must outlive any run started with
  // it, because the tensors refer to its blocks and do not own memory.
  explicit Request(float s = 1.0f) : scale(s) {
    for (int i = 0; i < 6; ++i) {
      a.f()[i] = scale * static_cast<float>(i + 1);
      b.f()[i] = 100.0f * static_cast<float>(i + 1);
    }
  }
  // The outer array lists groups and each inner array holds one group's tensors, in the order of
  // the graph's inputs: a, then b.
  Value Inputs() const { return Array({Array({a.Tensor({2, 3}), b.Tensor({3, 2})})}); }
  Value Outputs() const { return Array({Array({y.Tensor({3, 2})})}); }
  Value Args() const {
    Value v;
    v["input"] = Inputs();
    v["output"] = Outputs();
    return v;
  }
  // Only scale varies between requests, so a result written to the wrong request shows. With scale
  // 2, element 0 is 2 + 10 + 100 = 112 and element 5 is 12 + 60 + 600 = 672.
  void ExpectOutput() const {
    for (int i = 0; i < 6; ++i) {
      EXPECT_FLOAT_EQ(y.f()[i], scale * (i + 1) + 10.0f * (i + 1) + 100.0f * (i + 1))
          << "element " << i << " of the run with scale " << scale;
    }
  }
  // Relies on the block being zeroed when created. With the default scale 1 a finished run leaves
  // at least 111 in each element, so zeros show that nothing was written.
  void ExpectOutputUntouched() const {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(y.f()[i], 0.0f) << i;
  }
  float scale;
  Block a{4096}, b{4096}, y{4096};
};

using CFunction = int (*)(void*);

// ---- Without a model ------------------------------------------------------------------

TEST(SimpleGraphCTest, HeaderCompilesAsCAndNullArgumentsGive1041000) {
  // The probe returns how many calls gave another code, so 0 means all of them matched.
  EXPECT_EQ(simplegraph_c_probe(), 0);
  EXPECT_EQ(simplegraph::cur_model, nullptr);
}

// Map and array requests must give the same answer here, so the missing model is reported before
// the request's form matters. The space at the end of the getinfo text is part of the expected
// string.
TEST(SimpleGraphCTest, CallsWithoutModelGive1044003AndTheirTexts) {
  Value map_request;
  map_request["input"] = Array({});
  map_request["output"] = Array({});
  struct Case {
    const char* name;
    CFunction fn;
    Value args;
    const char* text;
  } cases[] = {
      {"getinfo", zn_simplegraph_getinfo, Value(), "The GetInfo interface of the uninitialized zno is called "},
      {"run", zn_simplegraph_run, map_request, "The Run interface of the uninitialized zno is called"},
      {"run with an array", zn_simplegraph_run, Array({}), "The Run interface of the uninitialized zno is called"},
      {"asyncrun", zn_simplegraph_asyncrun, map_request, "Call the uninitialized zno of the AsyncRun interface."},
      {"asyncrun with an array", zn_simplegraph_asyncrun, Array({}),
       "Call the uninitialized zno of the AsyncRun interface."},
      {"asyncwait", zn_simplegraph_asyncwait, IntValue(1), "The AsyncWait interface of the uninitialized zno is called"},
  };
  for (const Case& c : cases) {
    hx_rt::Params p = Block3(c.args);
    EXPECT_EQ(c.fn(&p), kNoModel) << c.name;
    EXPECT_EQ(Text(p.extra), c.text) << c.name;
    // A refused call leaves the result element alone; only the error element is written.
    EXPECT_EQ(Text(p.result), kUntouched) << c.name;
  }
}

TEST(SimpleGraphCTest, InitArgumentChecksLoadNothing) {
  // The reader is over a sound file, so a refusal can come only from the null pointer or the
  // negative device number.
  ModelFile file(ModelFileBytes(SampleRecords()));
  using Init = int (*)(void*, int);
  struct Case {
    const char* name;
    Init fn;
    void* reader;
    int device;
  } cases[] = {
      {"init, null reader", zn_simplegraph_init, nullptr, 0},
      {"init, device -1", zn_simplegraph_init, &file.reader, -1},
      {"init, device INT_MIN", zn_simplegraph_init, &file.reader, -2147483647 - 1},
      {"encrypted init, null reader", zn_simplegraph_init_with_encrypt, nullptr, 0},
      {"encrypted init, device -1", zn_simplegraph_init_with_encrypt, &file.reader, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.fn(c.reader, c.device), kBadArg) << c.name;
    EXPECT_EQ(simplegraph::cur_model, nullptr) << c.name;
  }
}

// Called twice to show that a repeated destroy is harmless too; fixtures and tests can therefore
// destroy without first checking whether a load succeeded.
TEST(SimpleGraphCTest, DestroyWithoutModelDoesNothing) {
  zn_simplegraph_destory();
  zn_simplegraph_destory();
  EXPECT_EQ(simplegraph::cur_model, nullptr);
  hx_rt::Params p = Block3(Value());
  EXPECT_EQ(zn_simplegraph_getinfo(&p), kNoModel);
}

// ---- Damaged model files --------------------------------------------------------------

std::string Truncated(size_t keep) { return ModelFileBytes(SampleRecords()).substr(0, keep); }

// Each call starts from fresh sample records, so changes do not add up between cases.
std::string WithRecords(const std::function<void(ModelRecords&)>& change) {
  ModelRecords r = SampleRecords();
  change(r);
  return ModelFileBytes(r);
}

// Edits the configuration as a JSON document and returns its text, ready to be stored as the
// graph_config record.
std::string GraphConfigWith(const std::function<void(json&)>& change) {
  json doc = GraphConfigDoc();
  change(doc);
  return doc.dump();
}

TEST(SimpleGraphCTest, DamagedModelFilesGive1044003AndLoadNothing) {
  // The cut points below are derived from this size. 22 bytes is the length of a ZIP end record
  // without a comment, so that case keeps the whole directory but loses the record that locates
  // it.
  const std::string whole = ModelFileBytes(SampleRecords());
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"first 30 bytes", Truncated(30)},
      {"first half", Truncated(whole.size() / 2)},
      {"all but the last byte", Truncated(whole.size() - 1)},
      {"all but the end record", Truncated(whole.size() - 22)},
      {"not an archive", std::string(4096, 'x')},
      {"graph record missing", WithRecords([](ModelRecords& r) { r.graph.reset(); })},
      {"graph configuration missing", WithRecords([](ModelRecords& r) { r.graph_config.reset(); })},
      {"graph record not MessagePack", WithRecords([](ModelRecords& r) { r.graph = "\xc1\xc1 not a document"; })},
      {"graph record cut short",
       WithRecords([](ModelRecords& r) { r.graph = r.graph->substr(0, r.graph->size() / 2); })},
      {"graph record an array", WithRecords([](ModelRecords& r) { r.graph = Msgpack(json::array({1, 2})); })},
      {"graph configuration not JSON", WithRecords([](ModelRecords& r) { r.graph_config = "{\"const_data_len\": "; })},
      {"graph configuration without graph_io", WithRecords([](ModelRecords& r) {
         r.graph_config = GraphConfigWith([](json& j) { j.erase("graph_io"); });
       })},
      {"layer input that nothing produces", WithRecords([](ModelRecords& r) {
         json doc = GraphDoc();
         // Replaces the inputs of one layer with a name that no layer or graph input defines; the
         // document itself stays well formed.
         doc["layer_list"][3]["input_names"] = json::array({"r", "nowhere"});
         r.graph = Msgpack(doc);
       })},
      {"constant length beyond the constant record", WithRecords([](ModelRecords& r) {
         json doc = GraphDoc();
         // Both records get the same length of 2^50, so the refusal cannot be explained by the two
         // disagreeing with each other.
         doc["const_data_len"] = uint64_t{1} << 50;
         r.graph = Msgpack(doc);
         r.graph_config = GraphConfigWith([](json& j) { j["const_data_len"] = uint64_t{1} << 50; });
       })},
  };
  for (const Case& c : cases) {
    // Both load paths must refuse each file: one passes the record contents on, the other passes
    // the reader itself.
    for (auto init : {zn_simplegraph_init, zn_simplegraph_init_with_encrypt}) {
      const char* how = init == zn_simplegraph_init ? "records" : "reader";
      ModelFile file(c.bytes);
      EXPECT_EQ(init(&file.reader, 0), kNoModel) << c.name << " through the " << how;
      EXPECT_EQ(simplegraph::cur_model, nullptr) << c.name << " through the " << how;
      // Keeps the cases independent: if a damaged file did load, the next init would otherwise be
      // refused for the wrong reason.
      zn_simplegraph_destory();
    }
  }
  // Nothing of the refused files is left behind: a sound file loads and runs.
  ModelFile file(whole);
  ASSERT_EQ(zn_simplegraph_init(&file.reader, 0), kOk);
  Request r;
  hx_rt::Params p = Block3(r.Args());
  EXPECT_EQ(zn_simplegraph_run(&p), kOk) << Text(p.extra);
  r.ExpectOutput();
  zn_simplegraph_destory();
}

// Files that are well formed but cannot run: whether the runtime refuses
// them at load or at the run is its own choice; neither may report success.
TEST(SimpleGraphCTest, UnrunnableModelFilesNeverReportSuccess) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"unknown CPU operator", WithRecords([](ModelRecords& r) {
         json doc = GraphDoc();
         // The operator name is looked up by the runtime and not by the file format, so this file
         // parses without error.
         doc["layer_list"][1]["attr"]["func_name"] = "NoSuchOperator";
         r.graph = Msgpack(doc);
       })},
      {"static pool larger than the device", WithRecords([](ModelRecords& r) {
         json doc = GraphDoc();
         // The same size of 2^52 is stored twice in different forms, as text here and as a number
         // in the configuration, so both records have to be changed together.
         doc["model_version_info_map"]["static_mem_pool_size"] = std::to_string(uint64_t{1} << 52);
         r.graph = Msgpack(doc);
         r.graph_config = GraphConfigWith([](json& j) { j["static_mem_pool_size"] = uint64_t{1} << 52; });
       })},
  };
  for (const Case& c : cases) {
    ModelFile file(c.bytes);
    const int init = zn_simplegraph_init(&file.reader, 0);
    // A refusal at load must look like any other failed load; only when the load succeeded do the
    // run checks below apply.
    if (init != kOk) {
      EXPECT_EQ(init, kNoModel) << c.name;
      EXPECT_EQ(simplegraph::cur_model, nullptr) << c.name;
      continue;
    }
    Request r;
    hx_rt::Params p = Block3(r.Args());
    const int code = zn_simplegraph_run(&p);
    EXPECT_NE(code, kOk) << c.name;
    EXPECT_EQ(Text(p.extra), "Wait returns error code: " + std::to_string(code)) << c.name;
    hx_rt::Params a = Block3(r.Args());
    // Starting succeeds even though the run cannot; the failure is reported by the wait. The same
    // split holds for other runtime errors.
    ASSERT_EQ(zn_simplegraph_asyncrun(&a), kOk) << c.name;
    hx_rt::Params w = Block3(IntValue(a.result.Int()));
    EXPECT_NE(zn_simplegraph_asyncwait(&w), kOk) << c.name;
    r.ExpectOutputUntouched();
    zn_simplegraph_destory();
  }
}

TEST(SimpleGraphCTest, FailedLoadThenLoadWithTheSameReaderReadsTheRecordsAgain) {
  ModelFile file(ModelFileBytes(SampleRecords()));
  const std::vector<int> devices = hx_rt::GetDeviceCount();
  ASSERT_FALSE(devices.empty());
  // One past the highest device number is absent whatever the machine has: devices 0 and 1 give 2.
  // It is not negative, so it passes the argument check and fails during the load itself.
  const int absent = *std::max_element(devices.begin(), devices.end()) + 1;
  EXPECT_EQ(zn_simplegraph_init(&file.reader, absent), kNoModel);
  EXPECT_EQ(simplegraph::cur_model, nullptr);
  // The failed attempt must not have used up the reader or left a model behind, otherwise this
  // second load would be refused.
  ASSERT_EQ(zn_simplegraph_init(&file.reader, 0), kOk);
  Request r;
  hx_rt::Params p = Block3(r.Args());
  EXPECT_EQ(zn_simplegraph_run(&p), kOk) << Text(p.extra);
  r.ExpectOutput();
  zn_simplegraph_destory();
}

// The reader form hands the reader to the runtime, which reads the records
// itself (plain records here).
TEST(SimpleGraphCTest, ReaderFormLoadsAndRuns) {
  ModelFile file(ModelFileBytes(SampleRecords()));
  ASSERT_EQ(zn_simplegraph_init_with_encrypt(&file.reader, 0), kOk);
  // The two init functions share one current model, so loading through one blocks the other.
  EXPECT_EQ(zn_simplegraph_init(&file.reader, 0), kNoModel);
  Request r(7.0f);
  hx_rt::Params p = Block3(r.Args());
  EXPECT_EQ(zn_simplegraph_run(&p), kOk) << Text(p.extra);
  r.ExpectOutput();
  zn_simplegraph_destory();
  EXPECT_EQ(simplegraph::cur_model, nullptr);
}

// An encrypted model file (the runtime's own encryption with the die's model
// key) loads only through the reader form; the records form hands the
// encrypted records over as they are and is refused.
TEST(SimpleGraphCTest, EncryptedModelFileLoadsThroughTheReaderForm) {
  {
    // The inner scope closes the stream, so all bytes are on disk before ZnoEncrypt opens the file
    // by name.
    std::ofstream out("plain.zno", std::ios::binary);
    const std::string bytes = ModelFileBytes(SampleRecords());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const unsigned char iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(hx_rt::ZnoEncrypt("plain.zno", iv, "sealed.zno"), kOk);
  zn::serialize::StreamReader reader("sealed.zno");
  ASSERT_TRUE(reader.Status());
  // The refused attempt comes first on purpose: the same reader must still work for the reader
  // form afterwards.
  EXPECT_EQ(zn_simplegraph_init(&reader, 0), kNoModel);
  EXPECT_EQ(simplegraph::cur_model, nullptr);
  ASSERT_EQ(zn_simplegraph_init_with_encrypt(&reader, 0), kOk);
  Request r(5.0f);
  hx_rt::Params p = Block3(r.Args());
  EXPECT_EQ(zn_simplegraph_run(&p), kOk) << Text(p.extra);
  r.ExpectOutput();
  zn_simplegraph_destory();
}

// ---- With the sample model loaded ---------------------------------------------------------

class LoadedTest : public testing::Test {
 protected:
  // A failed assertion here makes the test body be skipped, so tests can use cur_model without
  // checking it. TearDown still runs.
  void SetUp() override { ASSERT_EQ(zn_simplegraph_init(&file_.reader, 0), kOk); }
  void TearDown() override { zn_simplegraph_destory(); }

  // Answers 0 without a model, so it can also be called after a destroy.
  size_t Pending() const { return simplegraph::cur_model ? simplegraph::cur_model->PendingCount() : 0; }

  // Kept as a member so that the reader lives through the whole test and can be used for another
  // init after a destroy.
  ModelFile file_{ModelFileBytes(SampleRecords())};
};

TEST_F(LoadedTest, SecondInitIsRefusedAndTheFirstModelStaysUsable) {
  simplegraph::Model* first = simplegraph::cur_model;
  ModelFile other(ModelFileBytes(SampleRecords()));
  EXPECT_EQ(zn_simplegraph_init(&other.reader, 0), kNoModel);
  EXPECT_EQ(zn_simplegraph_init_with_encrypt(&other.reader, 0), kNoModel);
  // Using the very reader of the loaded model makes no difference: the check is whether a model
  // exists, not which file it came from.
  EXPECT_EQ(zn_simplegraph_init(&file_.reader, 0), kNoModel);
  // The pointer itself must be unchanged, which shows that the old model was not replaced by an
  // equal one.
  EXPECT_EQ(simplegraph::cur_model, first);
  Request r;
  hx_rt::Params p = Block3(r.Args());
  EXPECT_EQ(zn_simplegraph_run(&p), kOk) << Text(p.extra);
  r.ExpectOutput();
}

TEST_F(LoadedTest, GetInfoCopiesTheModelDescription) {
  hx_rt::Params p = Block3(Value());
  ASSERT_EQ(zn_simplegraph_getinfo(&p), kOk);
  EXPECT_EQ(Text(p.extra), kUntouched);
  hx_rt::ModelIOInfo info;
  // The result is a generic value; converting it checks that its structure fits the description
  // type before the names and shapes are compared.
  ASSERT_TRUE(hx_rt::detail::ValueConverter<hx_rt::ModelIOInfo>::To(p.result, &info));
  EXPECT_EQ(info.input_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(info.output_names, (std::vector<std::string>{"y"}));
  EXPECT_EQ(info.input_shapes, (std::vector<std::vector<int64_t>>{{2, 3}, {3, 2}}));
  EXPECT_EQ(info.output_shapes, (std::vector<std::vector<int64_t>>{{3, 2}}));
  // The caller's copy is its own: changing it leaves the model's untouched.
  p.result = "changed";
  hx_rt::Params again = Block3(Value());
  ASSERT_EQ(zn_simplegraph_getinfo(&again), kOk);
  EXPECT_TRUE(again.result.IsMap());
}

TEST_F(LoadedTest, SynchronousRunWritesTheCallerOutput) {
  Request r(2.0f);
  hx_rt::Params p = Block3(r.Args());
  ASSERT_EQ(zn_simplegraph_run(&p), kOk) << Text(p.extra);
  // On success the error element keeps its marker, so callers should judge by the return code and
  // not by that element.
  EXPECT_EQ(Text(p.extra), kUntouched);
  r.ExpectOutput();
  // A second run on other data gives its own numbers.
  Request again(-3.5f);
  // With scale -3.5, element 0 is -3.5 + 10 + 100 = 106.5, which cannot be left over from the
  // first run's 112.
  hx_rt::Params q = Block3(again.Args());
  ASSERT_EQ(zn_simplegraph_run(&q), kOk) << Text(q.extra);
  again.ExpectOutput();
}

// Requests refused before the runtime is called, for run and asyncrun alike.
TEST_F(LoadedTest, MalformedRequestsAreRefusedBeforeTheRuntime) {
  Request r;
  // A null key leaves that entry out of the map altogether, which is different from an entry with
  // an empty value.
  auto with = [&r](const char* input_key, Value input, const char* output_key, Value output) {
    Value v;
    if (input_key) v[input_key] = std::move(input);
    if (output_key) v[output_key] = std::move(output);
    return v;
  };
  Value map;
  map["x"] = IntValue(1);
  const Value good_in = r.Inputs(), good_out = r.Outputs();
  struct Case {
    const char* name;
    Value args;
    int code;
    const char* text;  // null: the exception text of the value type, not checked
  } cases[] = {
      {"request is an array", Array({good_in, good_out}), kNoModel,
       "The Run interface of the uninitialized zno is called"},
      {"request is null", Value(), kNoModel, "The Run interface of the uninitialized zno is called"},
      {"output missing", with("input", good_in, nullptr, Value()), kBadArg, "input or output data param is empty"},
      {"input missing", with(nullptr, Value(), "output", good_out), kBadArg, "input or output data param is empty"},
      {"input is a map", with("input", map, "output", good_out), kBadArg, kUntouched},
      {"output is a map", with("input", good_in, "output", map), kBadArg, kUntouched},
      {"input group not an array", with("input", Array({IntValue(5)}), "output", good_out), kBadArg, kUntouched},
      {"second output group not an array", with("input", good_in, "output", Array({good_out[0], IntValue(7)})),
       kBadArg, kUntouched},
      {"input item not a tensor", with("input", Array({Array({IntValue(5)})}), "output", good_out), kBadArg,
       nullptr},
  };
  // Both functions are held to the same table. With a model loaded, asyncrun therefore also
  // answers a request that is no map with the text naming the Run interface, unlike its answer
  // when no model exists.
  for (CFunction fn : {zn_simplegraph_run, zn_simplegraph_asyncrun}) {
    const char* fname = fn == zn_simplegraph_run ? "run" : "asyncrun";
    for (const Case& c : cases) {
      hx_rt::Params p = Block3(c.args);
      EXPECT_EQ(fn(&p), c.code) << fname << ": " << c.name;
      // Wrong container kinds return the code without any text, so their expected text is the
      // marker. Where text is null, it is enough that some string has replaced the marker.
      if (c.text != nullptr) {
        EXPECT_EQ(Text(p.extra), c.text) << fname << ": " << c.name;
      } else {
        EXPECT_TRUE(p.extra.IsString()) << fname << ": " << c.name;
        EXPECT_NE(Text(p.extra), kUntouched) << fname << ": " << c.name;
      }
      EXPECT_EQ(Text(p.result), kUntouched) << fname << ": " << c.name;
      // A refused asyncrun must not leave a record behind, since the caller got no id with which
      // to wait for it.
      EXPECT_EQ(Pending(), 0u) << fname << ": " << c.name;
    }
  }
  r.ExpectOutputUntouched();
}

TEST_F(LoadedTest, RuntimeRefusalIsPassedThroughWithItsCode) {
  Request r;
  Value wrong_shape = r.Args();
  // The leading dimensions 2 and 3 differ and neither is 1, so the addition has no common shape.
  // The request is still well formed, so it passes the checks made before the runtime.
  wrong_shape["input"][0][1] = r.b.Tensor({2, 2});  // cannot broadcast with [3, 2]
  Value empty;
  empty["input"] = Array({});
  empty["output"] = Array({});
  Value one_input;
  one_input["input"] = Array({Array({r.a.Tensor({2, 3})})});
  one_input["output"] = r.Outputs();
  for (const Value& args : {wrong_shape, empty, one_input}) {
    hx_rt::Params p = Block3(args);
    const int code = zn_simplegraph_run(&p);
    EXPECT_NE(code, kOk);
    // The run text has a space after the colon and the asyncwait text below has none; both
    // spellings are compared exactly.
    EXPECT_EQ(Text(p.extra), "Wait returns error code: " + std::to_string(code));

    hx_rt::Params a = Block3(args);
    ASSERT_EQ(zn_simplegraph_asyncrun(&a), kOk) << Text(a.extra);
    EXPECT_EQ(Text(a.extra), kUntouched);
    ASSERT_TRUE(a.result.IsInt());
    hx_rt::Params w = Block3(IntValue(a.result.Int()));
    const int wait_code = zn_simplegraph_asyncwait(&w);
    EXPECT_NE(wait_code, kOk);
    EXPECT_EQ(Text(w.extra), "Wait returns error code:" + std::to_string(wait_code));
  }
  // A wait that reports a failed run still removes its record.
  EXPECT_EQ(Pending(), 0u);
  // The model stays usable after failed runs.
  hx_rt::Params p = Block3(r.Args());
  EXPECT_EQ(zn_simplegraph_run(&p), kOk) << Text(p.extra);
  r.ExpectOutput();
}

TEST_F(LoadedTest, AsyncRunsInFlightAreWaitedInReverseOrder) {
  constexpr int kRuns = 5;
  // Held by pointer because a Request cannot be copied or moved: its blocks forbid it. Each one
  // must also stay alive until its run has been waited for.
  std::vector<std::unique_ptr<Request>> requests;
  std::vector<int64_t> ids;
  for (int i = 0; i < kRuns; ++i) {
    // Each run has its own scale, so outputs mixed up between runs in flight would be noticed.
    requests.push_back(std::make_unique<Request>(static_cast<float>(i + 1)));
    hx_rt::Params p = Block3(requests.back()->Args());
    ASSERT_EQ(zn_simplegraph_asyncrun(&p), kOk) << Text(p.extra);
    EXPECT_EQ(Text(p.extra), kUntouched);
    ASSERT_TRUE(p.result.IsInt());
    ids.push_back(p.result.Int());
  }
  // Sorted as a copy, since ids must keep the start order to match requests. After sorting,
  // std::unique returns the end only if no two neighbors are equal.
  std::vector<int64_t> distinct = ids;
  std::sort(distinct.begin(), distinct.end());
  EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end()) << "ids are unique while pending";
  EXPECT_EQ(Pending(), static_cast<size_t>(kRuns));
  // Waiting from last to first shows that a wait finds its run by id and does not depend on the
  // order of starting.
  for (int i = kRuns - 1; i >= 0; --i) {
    hx_rt::Params w = Block3(IntValue(ids[static_cast<size_t>(i)]));
    EXPECT_EQ(zn_simplegraph_asyncwait(&w), kOk) << Text(w.extra);
    EXPECT_EQ(Text(w.extra), kUntouched);
    // Text gives a fixed placeholder for a value that is no string, so this passes for any result
    // other than the marker itself.
    EXPECT_NE(Text(w.result), kUntouched) << "the run's result value is handed over";
    requests[static_cast<size_t>(i)]->ExpectOutput();
  }
  EXPECT_EQ(Pending(), 0u);
}

TEST_F(LoadedTest, WaitForAnUnknownOrAlreadyWaitedIdGives1041000) {
  Request r;
  hx_rt::Params p = Block3(r.Args());
  ASSERT_EQ(zn_simplegraph_asyncrun(&p), kOk) << Text(p.extra);
  const int64_t id = p.result.Int();
  hx_rt::Params first = Block3(IntValue(id));
  ASSERT_EQ(zn_simplegraph_asyncwait(&first), kOk) << Text(first.extra);
  r.ExpectOutput();
  // A successful wait uses the id up, so the first value is now as unknown as the two that were
  // never handed out.
  for (const int64_t bad : {id, id + 1000, int64_t{0x7fffffff}}) {
    hx_rt::Params w = Block3(IntValue(bad));
    EXPECT_EQ(zn_simplegraph_asyncwait(&w), kBadArg) << bad;
    EXPECT_EQ(Text(w.extra), "Wait returns error code:1041000") << bad;
    EXPECT_EQ(Text(w.result), kUntouched) << bad;
  }
}

TEST_F(LoadedTest, WaitWithANonIntegerIdIsRefusedWithoutThrowing) {
  for (Value id : {Value(), Array({IntValue(1)})}) {
    hx_rt::Params w = Block3(id);
    EXPECT_EQ(zn_simplegraph_asyncwait(&w), kBadArg);
    EXPECT_TRUE(w.extra.IsString());
    EXPECT_NE(Text(w.extra), kUntouched);
  }
  hx_rt::Params text_id = Block3(Value());
  // Text made of digits is not converted to a number; only an integer value counts as an id.
  text_id.args = "12";
  EXPECT_EQ(zn_simplegraph_asyncwait(&text_id), kBadArg);
}

TEST_F(LoadedTest, DestroyWaitsForPendingRunsAndAllowsANewInit) {
  std::vector<std::unique_ptr<Request>> requests;
  for (int i = 0; i < 3; ++i) {
    // Scales 10, 20 and 30, so each request expects different numbers when checked after the
    // destroy.
    requests.push_back(std::make_unique<Request>(static_cast<float>(10 * (i + 1))));
    hx_rt::Params p = Block3(requests.back()->Args());
    ASSERT_EQ(zn_simplegraph_asyncrun(&p), kOk) << Text(p.extra);
  }
  // No wait is made for these runs. The requests must stay alive past this call because their
  // output blocks are still being written until it returns.
  zn_simplegraph_destory();
  EXPECT_EQ(simplegraph::cur_model, nullptr);
  // Destroy returned only after every pending run had written its output.
  for (const auto& r : requests) r->ExpectOutput();

  hx_rt::Params info = Block3(Value());
  EXPECT_EQ(zn_simplegraph_getinfo(&info), kNoModel);
  EXPECT_EQ(Text(info.extra), "The GetInfo interface of the uninitialized zno is called ");

  // The fixture's reader is used a second time; TearDown then destroys this second model.
  ASSERT_EQ(zn_simplegraph_init(&file_.reader, 0), kOk);
  Request r(4.0f);
  hx_rt::Params p = Block3(r.Args());
  EXPECT_EQ(zn_simplegraph_run(&p), kOk) << Text(p.extra);
  r.ExpectOutput();
}

TEST_F(LoadedTest, ModelWithoutContextAnswers1044022) {
  // Leaves cur_model non-null but without a context, so calls get past the check for a missing
  // model and reach the model itself.
  simplegraph::Model moved(std::move(*simplegraph::cur_model));
  Request r;
  hx_rt::Params p = Block3(r.Args());
  EXPECT_EQ(zn_simplegraph_run(&p), kNoContext);
  EXPECT_EQ(Text(p.extra), "Wait returns error code: 1044022");

  // The asynchronous start has no usable id to give; the call still succeeds
  // and hands over what the model returned.
  hx_rt::Params a = Block3(r.Args());
  EXPECT_EQ(zn_simplegraph_asyncrun(&a), kOk);
  ASSERT_TRUE(a.result.IsInt());
  // The returned integer is an error code and not an id, although the call reports success. A
  // caller notices only on waiting for it.
  EXPECT_EQ(a.result.Int(), kNoContext);
  EXPECT_EQ(Text(a.extra), kUntouched);

  hx_rt::Params w = Block3(IntValue(a.result.Int()));
  // The missing context is reported before the id is looked up; otherwise an unknown id would give
  // 1041000.
  EXPECT_EQ(zn_simplegraph_asyncwait(&w), kNoContext);
  EXPECT_EQ(Text(w.extra), "Wait returns error code:1044022");
  r.ExpectOutputUntouched();

  *simplegraph::cur_model = std::move(moved);
  // With the contents moved back, the same model object works again, and TearDown destroys a
  // complete model.
  hx_rt::Params again = Block3(r.Args());
  EXPECT_EQ(zn_simplegraph_run(&again), kOk) << Text(again.extra);
  r.ExpectOutput();
}

TEST_F(LoadedTest, MovedModelKeepsThePendingRunsOfItsContext) {
  Request first(1.0f), second(2.0f);
  std::vector<int64_t> ids;
  for (const Request* r : {&first, &second}) {
    hx_rt::Params p = Block3(r->Args());
    ASSERT_EQ(zn_simplegraph_asyncrun(&p), kOk) << Text(p.extra);
    ids.push_back(p.result.Int());
  }
  // The records of pending runs belong to the context and travel with it: the emptied model counts
  // 0 and the new one 2.
  simplegraph::Model moved(std::move(*simplegraph::cur_model));
  EXPECT_EQ(simplegraph::cur_model->PendingCount(), 0u);
  EXPECT_EQ(moved.PendingCount(), 2u);
  Value result;
  // Ids stay valid across the move but must now be waited for on the new owner. The later run is
  // waited for first.
  EXPECT_EQ(moved.AsyncWait(static_cast<unsigned>(ids[1]), result), kOk);
  EXPECT_EQ(moved.AsyncWait(static_cast<unsigned>(ids[0]), result), kOk);
  first.ExpectOutput();
  second.ExpectOutput();
  *simplegraph::cur_model = std::move(moved);
}

TEST_F(LoadedTest, ModelAsyncRunTakesTheOutputListsOver) {
  Request r(3.0f);
  TensorLists inputs{{r.a.Tensor({2, 3}), r.b.Tensor({3, 2})}};
  TensorLists outputs{{r.y.Tensor({3, 2})}};
  // The output lists are moved into the run's record, which leaves the caller's empty. The memory
  // stays reachable through r.y, since tensors only refer to the block.
  const unsigned id = simplegraph::cur_model->AsyncRun(inputs, outputs);
  EXPECT_TRUE(outputs.empty());
  // The caller's input lists may go away at once: the record holds its own.
  inputs.clear();
  // Clearing alone keeps the vector's capacity; this asks for the storage to be released too, so
  // that a record still pointing into it would be more likely to show.
  inputs.shrink_to_fit();
  EXPECT_EQ(Pending(), 1u);
  Value result;
  EXPECT_EQ(simplegraph::cur_model->AsyncWait(id, result), kOk);
  // Waiting once removes the record, so a second wait on the same id is an unknown one.
  EXPECT_EQ(simplegraph::cur_model->AsyncWait(id, result), kBadArg);
  EXPECT_EQ(Pending(), 0u);
  r.ExpectOutput();
}

// Two threads wait for the same run, queued behind a run of many groups on
// the model's one runner: one wait returns the run, the other gets 1041000
// at once and leaves the run's record alone, whichever comes first.
TEST_F(LoadedTest, SecondWaitForARunLeavesItsRecordAlone) {
  // Large enough to keep the runner busy while both waiters start. All groups use the same blocks
  // and write the same values, so the repeats need no extra memory.
  constexpr size_t kHoldGroups = 4000;
  for (const bool second_first : {false, true}) {
    SCOPED_TRACE(second_first ? "second wait before the first" : "second wait while the first waits");
    Request hold(1.0f), target(2.0f);
    TensorLists hold_in(kHoldGroups, {hold.a.Tensor({2, 3}), hold.b.Tensor({3, 2})});
    TensorLists hold_out(kHoldGroups, {hold.y.Tensor({3, 2})});
    TensorLists in{{target.a.Tensor({2, 3}), target.b.Tensor({3, 2})}}, out{{target.y.Tensor({3, 2})}};
    const unsigned holder = simplegraph::cur_model->AsyncRun(hold_in, hold_out);
    const unsigned id = simplegraph::cur_model->AsyncRun(in, out);
    // Each thread writes only its own slot, and both are joined before the codes are read, so no
    // lock is needed.
    int codes[2] = {0, 0};
    auto waiter = [&](int which) {
      // which is captured by value because waiter's parameter is gone once it returns, possibly
      // before the thread reads it.
      return std::thread([&, which] {
        Value result;
        codes[which] = simplegraph::cur_model->AsyncWait(id, result);
      });
    };
    std::thread early = waiter(second_first ? 1 : 0);
    // Makes it likely, but not certain, that the first thread is already waiting. The checks below
    // hold in either order, so timing cannot make the test fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread late = waiter(second_first ? 0 : 1);
    early.join();
    late.join();
    // Sorting removes the question of which thread won: 1040000 is less than 1041000, so the
    // success comes first.
    std::sort(codes, codes + 2);
    EXPECT_EQ(codes[0], kOk);
    EXPECT_EQ(codes[1], kBadArg);
    target.ExpectOutput();
    Value result;
    // The holding run is waited for last, so that no record remains for the next round or for
    // TearDown.
    EXPECT_EQ(simplegraph::cur_model->AsyncWait(holder, result), kOk);
    EXPECT_EQ(Pending(), 0u);
  }
}

// Run calls overlap each other and asynchronous calls; each thread checks
// its own numbers.
TEST_F(LoadedTest, ConcurrentRunsFromSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 6;
  std::vector<std::thread> threads;
  // One counter per thread avoids a shared one that would need locking; they are read only after
  // all joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < kRounds; ++round) {
        // Gives each run its own scale, since round stays below 100: thread 2 in round 3 uses 203.
        // Numbers from another thread's run would not match.
        Request r(static_cast<float>(t * 100 + round));
        hx_rt::Params p = Block3(r.Args());
        // Even rounds run synchronously and odd ones start and wait, so both kinds overlap across
        // threads.
        if (round % 2 == 0) {
          if (zn_simplegraph_run(&p) != kOk) ++failures[static_cast<size_t>(t)];
        } else {
          if (zn_simplegraph_asyncrun(&p) != kOk || !p.result.IsInt()) {
            ++failures[static_cast<size_t>(t)];
            // Without a valid id there is nothing to wait for and no output to expect in this
            // round.
            continue;
          }
          hx_rt::Params w = Block3(IntValue(p.result.Int()));
          if (zn_simplegraph_asyncwait(&w) != kOk) ++failures[static_cast<size_t>(t)];
        }
        r.ExpectOutput();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << "thread " << t;
  // Each started run was waited for by its own thread, so none may be left over.
  EXPECT_EQ(Pending(), 0u);
}

}  // namespace

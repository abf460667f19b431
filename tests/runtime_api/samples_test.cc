// The sample model files run through the runtime API's model-file object and
// graph/context path; outputs are compared with the numpy reference's bytes.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "emulator/engine.h"
#include "emulator/emu.h"
#include "hx_rt/hx_rt.h"
#include "serialize/inline_container.h"
#include "platform/platform.h"
#include "tools/ARM/HXDevMem.h"
#include "zn_test/child_process.h"
#include "sample_io.h"
#include "zn_test/json_text.h"

namespace {

using json = nlohmann::json;
using rtapi_samples::Block;
using rtapi_samples::ReadFile;
using rtapi_samples::SampleIO;
using rtapi_samples::WriteFirmware;
using rtapi_samples::kTypes;

class SampleTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { WriteFirmware(); }
};

TEST_P(SampleTest, ModelFileObjectMatchesReference) {
  const std::string name = GetParam();
  hx_rt::Zno z;
  ASSERT_EQ(z.LoadZnoModel(std::string(ZN_EXAMPLES_DIR) + "/" + name + ".zno", 0, {}, 0), HX_SUCCESS);
  SampleIO io(name);
  hx_rt::Params p;
  p.args["input"] = hx_rt::detail::ValueConverter<hx_rt::TensorGroups>::From({io.inputs});
  p.args["output"] = hx_rt::detail::ValueConverter<hx_rt::TensorGroups>::From({io.outputs});
  ASSERT_EQ(z.CallFunc("run", p), HX_SUCCESS);
  for (size_t i = 0; i < io.outputs.size(); ++i) EXPECT_EQ(io.Output(i), io.expected[i]) << name << " output " << i;
}

TEST_P(SampleTest, GraphModelMatchesReference) {
  const std::string name = GetParam();
  hx_rt::Graph g;
  ASSERT_EQ(g.ParserZnoConfig(std::string(ZN_EXAMPLES_DIR) + "/" + name + ".zno", std::string(), 0), HX_SUCCESS);
  hx_rt::ModelInfo info = g.GetModelInfo("main_graph");
  info.model_name = name;
  hx_rt::Model* m = nullptr;
  ASSERT_EQ(g.LoadModel(info, 0, &m, false, nullptr), HX_SUCCESS);
  {
    SampleIO io(name);
    hx_rt::Context ctx(m, 1, false, nullptr);
    hx_rt::TensorGroups in = {io.inputs}, out = {io.outputs};
    hx_rt::Value extra;
    const uint32_t id = ctx.AsyncRun(in, out, extra);
    ASSERT_EQ(ctx.AsyncWait(id), HX_SUCCESS);
    for (size_t i = 0; i < io.outputs.size(); ++i) {
      EXPECT_EQ(io.Output(i), io.expected[i]) << name << " output " << i;
      EXPECT_EQ(out[0][i].Shape(), io.outputs[i].Shape());
    }
  }
  EXPECT_EQ(g.ReleaseModel(m), HX_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleTest, testing::Values("add", "preprocess", "postprocess", "loop", "condition", "batch_loop",
                                                                 "subgraph", "copy", "loop_copy"));

}  // namespace

namespace {

// The engines sample's model file with the document message size of its
// tensor- and vector-engine layers set to `size` (0: the file as written).
std::string EnginesModel(const std::string& dir, uint32_t size) {
  const std::string file = ReadFile(dir + "engines.zno");
  if (size == 0) return file;
  zn::serialize::StreamReader reader(file.data(), file.size());
  EXPECT_TRUE(reader.Status());
  std::string out;
  zn::serialize::StreamWriter writer([&out](const void* data, size_t n) {
    out.append(static_cast<const char*>(data), n);
    return n;
  });
  for (const auto& name : reader.getAllRecords()) {
    if (name.rfind(".data/", 0) == 0) continue;  // the writer's own
    auto [data, n] = reader.getRecord(name);
    std::string bytes(static_cast<const char*>(data), data ? n : 0);
    std::free(data);
    if (name == "bins/main_graph") {
      json doc = json::from_msgpack(bytes);
      int changed = 0;
      for (auto& l : doc.at("layer_list")) {
        if (l.at("op_type") != 270) continue;
        const int type = l.at("attr").at("src_attr").at("device_node_").at("type_");
        if (type != 1 && type != 2) continue;
        l["encode_hw_params_size"] = size;
        l["start_encode_hw_params_data_offset_value"] = 0;
        ++changed;
      }
      EXPECT_EQ(changed, 4) << "two TE and two VE layers";
      const auto packed = json::to_msgpack(doc);
      bytes.assign(packed.begin(), packed.end());
    }
    writer.writeRecord(name, bytes.data(), bytes.size());
  }
  writer.writeEndOfFile();
  return out;
}

// The engines sample's tensors: inputs from the reference's files, every
// output zeroed, in the model's order (engine outputs have no reference
// bytes; the copy's have).
struct EnginesIO {
  EnginesIO() {
    for (const auto& e : index.at("inputs")) {
      inputs.push_back(
          Make(e.at("name"), e.at("shape"), ReadFile(dir + "engines.io/" + e.at("file").get<std::string>())));
    }
    std::map<std::string, json> shapes;
    for (const auto& l : desc.at("layers")) shapes[l.at("outputs")[0]] = l.at("shape");
    for (const auto& o : desc.at("outputs")) {
      const std::string name = o;
      std::string bytes(4, '\0');
      for (int64_t d : shapes.at(name).get<std::vector<int64_t>>()) bytes.resize(bytes.size() / 4 * d * 4);
      for (const auto& e : index.at("outputs")) {
        if (e.at("name") == name) {
          copy_want = ReadFile(dir + "engines.io/" + e.at("file").get<std::string>());
          copy_index = outputs.size();
        }
      }
      outputs.push_back(Make(name, shapes.at(name), std::string(bytes.size(), '\0')));
    }
  }
  hx_rt::Tensor Make(const std::string& name, const std::vector<int64_t>& shape, const std::string& bytes) {
    auto block = std::make_unique<Block>(bytes.size() + 128);
    std::memcpy(block->mem.vir_address, bytes.data(), bytes.size());
    phy[name] = block->mem.phy_address;
    hx_rt::Tensor t(block->mem, shape, HX_Float32);
    blocks.push_back(std::move(block));
    return t;
  }
  hx_rt::Params RunParams() const {
    hx_rt::Params p;
    p.args["input"] = hx_rt::detail::ValueConverter<hx_rt::TensorGroups>::From({inputs});
    p.args["output"] = hx_rt::detail::ValueConverter<hx_rt::TensorGroups>::From({outputs});
    return p;
  }

  const std::string dir = std::string(ZN_EXAMPLES_DIR) + "/";
  const json desc = zn_test::ParseJson(ReadFile(dir + "engines.json"));
  const json index = zn_test::ParseJson(ReadFile(dir + "engines.io/io.json"));
  std::vector<std::unique_ptr<Block>> blocks;
  std::map<std::string, uint64_t> phy;
  std::vector<hx_rt::Tensor> inputs, outputs;
  std::string copy_want;
  size_t copy_index = 0;
};

// The engines sample: its TE and VE layers compute nothing on the emulated
// engines, so the firmware's records are compared with the reference's
// hardware_records.json instead, bound to the caller's blocks, the graph's
// constants (read back through their physical addresses), one temporary
// memory and the scratch pad of device 0; its copy equals numpy. A document
// message size larger than the records (parameter, 0: none) makes the
// engine messages that size, zero past the records, with the same records.
class EnginesSample : public testing::TestWithParam<uint32_t> {};

TEST_P(EnginesSample, SendsTheReferenceRecords) {
  WriteFirmware();
  EnginesIO io;
  const std::string& dir = io.dir;
  const json want = zn_test::ParseJson(ReadFile(dir + "engines.io/hardware_records.json"));
  const uint32_t document_size = GetParam();
  const std::string model = EnginesModel(dir, document_size);
  hx_rt::Zno z;
  ASSERT_EQ(z.LoadZnoModel(model.data(), model.size(), 0, {}, 0), HX_SUCCESS);
  const std::map<std::string, uint64_t>& phy = io.phy;
  const std::vector<hx_rt::Tensor>& outputs = io.outputs;
  const std::string& copy_want = io.copy_want;
  const size_t copy_index = io.copy_index;
  ASSERT_FALSE(copy_want.empty());
  zn::emu::ClearRequestLog();
  hx_rt::Params p = io.RunParams();
  ASSERT_EQ(z.CallFunc("run", p), HX_SUCCESS);
  EXPECT_EQ(std::memcmp(outputs[copy_index].DeviceMem().vir_address, copy_want.data(), copy_want.size()), 0);

  std::map<std::string, size_t> taken;
  uint64_t temp_base = 0;
  for (const auto& m : want) {
    const std::string node = m.at("node");
    const auto got = zn::emu::EngineMessages(node);
    const size_t k = taken[node]++;
    ASSERT_LT(k, got.size()) << node;
    const auto& g = got[k];
    SCOPED_TRACE(node + " message " + std::to_string(k));
    const bool blocks = m.at("kind") == "tensor" || m.at("kind") == "vector";
    EXPECT_EQ(g.word1 & 0xFFFF, blocks && document_size != 0 ? document_size : m.at("bytes").get<uint32_t>());
    EXPECT_TRUE(g.answered && g.reply0 == 0);
    ASSERT_EQ(g.records.size(), m.at("records").size());
    for (size_t r = 0; r < g.records.size(); ++r) {
      const json& wr = m.at("records")[r];
      const auto& gr = g.records[r];
      EXPECT_EQ(gr.layer, wr.at("layer").get<uint32_t>()) << r;
      EXPECT_EQ(gr.mask, wr.at("mask").get<uint32_t>()) << r;
      EXPECT_EQ(gr.length, wr.at("length").get<uint32_t>()) << r;
      if (m.at("kind") == "tensor") {
        EXPECT_EQ(gr.flags, wr.at("flags").get<uint32_t>()) << r;
      }
      ASSERT_EQ(gr.descs.size(), wr.at("descs").size());
      for (size_t d = 0; d < gr.descs.size(); ++d) {
        const json& w = wr.at("descs")[d];
        const auto& desc_got = gr.descs[d];
        const std::string kind = w.at("kind");
        const uint64_t offset = w.at("offset");
        if (kind == "input" || kind == "output") {
          EXPECT_EQ(desc_got.offset_addr_, phy.at(w.at("name"))) << kind;
          EXPECT_EQ(desc_got.addr_, offset) << kind;
        } else if (kind == "constant") {
          const std::string bytes = [&] {
            std::string hex = w.at("hex"), out;
            for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            return out;
          }();
          void* vir = nullptr;
          void* at = reinterpret_cast<void*>(static_cast<uintptr_t>(desc_got.offset_addr_ + desc_got.addr_));
          ASSERT_EQ(HXDevAddrMap(at, bytes.size(), &vir, 0, 0u), 0);
          EXPECT_EQ(std::string(static_cast<const char*>(vir), bytes.size()), bytes) << "constant " << w.at("name");
          HXDevAddrUnmap(at, vir, bytes.size(), 0u);
        } else if (kind == "temp") {
          if (temp_base == 0) temp_base = desc_got.offset_addr_;
          EXPECT_NE(temp_base, 0u);
          EXPECT_EQ(desc_got.offset_addr_, temp_base) << "one temporary memory";
          EXPECT_EQ(desc_got.addr_, w.at("base").get<uint64_t>() + offset);
        } else {
          EXPECT_EQ(desc_got.offset_addr_, 0x3FF000000u) << "scratch pad of device 0";
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(DocumentSizes, EnginesSample, testing::Values(0u, 4096u));

// The utilisation the runtime API gives is each engine's own figure from the
// local runtime service: the one its sampler also writes into the engine's
// file under the die's /dev/shm every 2 s. While the engines sample runs, the
// tensor engine's figure is not 0 and the vector engine's differs from it as
// their files do. Device 1, whose engines no model started, gives 0 for both.
TEST(HardwareSamples, UtilisationIsEachEnginesOwnFigure) {
  WriteFirmware();
  // The emulated die has no /dev/shm folder; the samplers skip their files
  // without it.
  ASSERT_EQ(zn::platform::MakeDirs("/dev/shm"), 0);
  EnginesIO io;
  hx_rt::Zno z;
  ASSERT_EQ(z.LoadZnoModel(io.dir + "engines.zno", 0, {}, 0), HX_SUCCESS);
  hx_rt::Device* dev = hx_rt::GetDevice(0);
  ASSERT_NE(dev, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> failed_runs{0};
  std::thread runs([&] {
    while (!stop.load() && failed_runs.load() == 0) {
      hx_rt::Params p = io.RunParams();
      if (z.CallFunc("run", p) != HX_SUCCESS) failed_runs.fetch_add(1);
    }
  });
  // The value of a file's one record (80 bytes of time stamp, a blank, the
  // value, a line feed); negative while the file is missing or being written.
  auto value_of = [](const std::string& record) {
    if (record.size() < 83 || record[80] != ' ' || record.back() != '\n') return -1.0;
    return std::stod(record.substr(81));
  };
  // A sampler stores its figure, then writes its file: a reading counts when
  // both files are the same before and after the figures were read. Each
  // period brings new figures; the deadline only bounds a failing test.
  const std::string te_path = zn::platform::MapPath("/dev/shm/util_te0");
  const std::string ve_path = zn::platform::MapPath("/dev/shm/util_ve0");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool seen = false;
  double te_file = -1, ve_file = -1;
  std::pair<float, float> rates{-1.0f, -1.0f};
  while (!seen && failed_runs.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    const std::string te_before = ReadFile(te_path), ve_before = ReadFile(ve_path);
    rates = dev->UtilizationRate();
    const std::string te_after = ReadFile(te_path), ve_after = ReadFile(ve_path);
    te_file = value_of(te_before);
    ve_file = value_of(ve_before);
    // The files hold six significant digits of figures below 1.
    auto same = [](float got, double file) { return std::fabs(static_cast<double>(got) - file) <= 1e-6; };
    seen = te_before == te_after && ve_before == ve_after && te_file > 0 && ve_file >= 0 && te_file != ve_file &&
           same(rates.first, te_file) && same(rates.second, ve_file) && rates.first != rates.second;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop.store(true);
  runs.join();
  EXPECT_EQ(failed_runs.load(), 0);
  EXPECT_TRUE(seen) << "last reading: files te " << te_file << ", ve " << ve_file << "; runtime API te "
                    << rates.first << ", ve " << rates.second;
  EXPECT_LT(rates.first, 1.0f) << "below 1 without ZNRT_REAL_UTIL";
  EXPECT_LT(rates.second, 1.0f);
  hx_rt::Device* idle = hx_rt::GetDevice(1);
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(idle->UtilizationRate(), std::make_pair(0.0f, 0.0f));
}

}  // namespace

namespace {

// A caller's main thread changes its environment without pause while two of
// its threads make the process's first loads (the engines start with the
// second sample's) and runs: every library took what it reads from the
// environment at start-up, so each run of the program loads and runs all,
// and nothing walks the environment while it moves (glibc's setenv may free
// the array under such a walk; the address sanitizer reports that). Each
// round is a process of its own, so that its loads are its first.
TEST(EnvironmentTest, FirstLoadsAndRunsWhileTheEnvironmentChanges) {
  WriteFirmware();
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const zn_test::ChildResult r = zn_test::RunProgram({ZN_ENV_CHURN, "3"});
    EXPECT_TRUE(r.ExitedOk()) << "status " << r.status << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("runs 6 failed 0 changes "), std::string::npos) << r.out << r.err;
  }
}

}  // namespace

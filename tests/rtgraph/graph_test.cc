// Graph runner on the emulated die: loading documents (MessagePack and JSON
// chunks) with the loading error table, memory assignment, synchronous and
// asynchronous runs of constant, reshape and CPU-operator (Add) layers into
// caller device memory.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging.h"
#include "emulator/emu.h"
#include "rtgraph/infer_thread_pool.h"
#include "rtgraph/rt_graph.h"
#include "rtgraph/rt_dump.h"
#include "rtgraph/rt_graph_impl.h"
#include "rtgraph/rt_mem_pool.h"
#include "zn_test/bounded_wait.h"
#include "zn_test/caller_mem.h"
#include "zn_test/device_mem.h"
#include "zn_test/json_text.h"
#include "zn_test/log_file.h"
#include "zn_test/sample_graph.h"

namespace {

using namespace rt_graph;

// Drives RtGraph through its whole life on the emulated device: a main document is loaded first,
// then layer chunks, then LoadConstData ends loading and SetRunSource assigns pool memory, after
// which Run, or AsyncRun with Wait, executes the layers. The GraphTest fixture owns the pool and
// does these steps in Prepare; its Request holds caller memory bound in an RtLayerIO, which
// carries both the tensors and the pending result of a run. Many checks read the runner's records
// through impl(), so they pin internal state as well as results. The diagnostics tests flip
// process-wide switches and write to relative paths, so they need guard objects and a working
// directory without leftovers.
std::stringstream Pack(const json& doc) { return std::stringstream(zn_test::Msgpack(doc)); }

using zn_test::ConstMem;
using zn_test::FloatBytes;

// y = reshape(a + c, [3, 2]) + b with the constant c = 10, 20, ..., 60: the
// main document and its layers as one chunk.
json MainDoc() { return zn_test::SampleMainDoc(); }
// Tests edit this chunk by list position: position 0 is the constant c, position 1 the Add that
// writes s.
json Layers() { return zn_test::SampleLayerChunk(); }

using zn_test::CallerMem;

// gtest builds a new fixture object for each test, so the pool is fresh each time and a pool index
// saved inside one test is not moved by another.
class GraphTest : public testing::Test {
 protected:
  void SetUp() override {
    // Device 0 with 1 MiB. The sample needs a static area of 4096 bytes and small layer blocks, so
    // it fits easily, while the allocation test below can exceed the pool on purpose.
    pool_ = CreateMemPool(0, 1 << 20);
    ASSERT_TRUE(pool_);
  }
  // The emulator's fault record outlives a fixture; it is cleared so that a fault provoked on
  // purpose here does not show up in the next test of the process.
  void TearDown() override { zn::emu::ClearFaults(); }

  // Loaded, finished and prepared.
  void Prepare(RtGraph& g, const json& main = MainDoc(), const json& layers = Layers()) {
    // The four steps depend on each other and must keep this order. An ASSERT leaves just this
    // helper, not the calling test, so after a failure here the later messages of that test are
    // consequences of it.
    ASSERT_EQ(g.LoadGraph(Pack(main), ConstMem(0), 0, "model"), HX_SUCCESS);
    ASSERT_EQ(g.LoadGraphLayers(0, Pack(layers), 1), HX_SUCCESS);
    ASSERT_EQ(g.LoadConstData(nullptr, 0), HX_SUCCESS);
    // Comes last because it needs the loaded layers: it takes the static area from the pool, lists
    // the ops to run and runs the constant layer once.
    ASSERT_EQ(g.SetRunSource(pool_), HX_SUCCESS);
  }

  // Inputs a = 1..6, b = 100..600 and an output block, bound in io.
  struct Request {
    // One block of 4096 bytes per tensor, of which the sample uses 24: six floats of four bytes.
    CallerMem a{4096}, b{4096}, y{4096};
    // Must stay declared after the memory blocks. Members are destroyed in reverse order, so io
    // goes first, and its destructor waits for a pending run that may still be writing into y.
    RtLayerIO io;
    RtGraphRunInfo info;
    // The scale changes a alone, which gives every request with another scale another result. With
    // scale 2, a is 2, 4, ..., 12 while b stays 100, ..., 600.
    Request(float scale = 1.0f) {
      for (int i = 0; i < 6; ++i) {
        a.f()[i] = static_cast<float>(i + 1) * scale;
        b.f()[i] = 100.0f * static_cast<float>(i + 1);
      }
      io.SetIO("a", a.Tensor({2, 3}, 24));
      io.SetIO("b", b.Tensor({3, 2}, 24));
      // The output is bound without a shape and with the whole block as its size; the run fills in
      // the shape, which ExpectOutput checks.
      io.SetIO("y", y.Tensor({}, 4096));
    }
    // Takes the scale the request was made with. Element 0 at scale 1 is 1 + 10 + 100 = 111;
    // element 5 at scale 3 is 18 + 60 + 600 = 678.
    void ExpectOutput(float scale = 1.0f) {
      for (int i = 0; i < 6; ++i) {
        // One index serves a, c, b and y, since the reshape from [2, 3] to [3, 2] keeps the
        // element order.
        EXPECT_FLOAT_EQ(y.f()[i], static_cast<float>(i + 1) * scale + 10.0f * (i + 1) + 100.0f * (i + 1)) << i;
      }
      EXPECT_EQ(io.GetIO("y")->shape, (std::vector<int64_t>{3, 2}));
    }
  };

  std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool_;
};

// Reads the runner's records between the steps: first what preparation left behind, then what one
// run changes and puts back, then a second run on the same runner.
TEST_F(GraphTest, SynchronousRunWritesCallerOutputAndRestoresPool) {
  RtGraph g;
  Prepare(g);
  auto& impl = *g.impl();
  EXPECT_EQ(impl.const_property->static_mem_pool_size, 4096u);
  EXPECT_EQ(impl.const_property->hw_in_out_mem_size, 0u);
  EXPECT_EQ(impl.const_property->const_data_len, 24u);
  EXPECT_EQ(impl.run_order_list_, (std::vector<int32_t>{1, 2, 3})) << "the constant runs at preparation only";
  EXPECT_NE(impl.static_mem_pool_phy_start_ptr, 0u);
  EXPECT_EQ(impl.run_layers_io_.at("c").bytes, 24);
  // Compares the two record pointers, not the addresses in them: r and s point at one RtIOData, so
  // whatever address s gets during a run holds for r too.
  EXPECT_EQ(impl.run_layers_io_.at("r").data, impl.run_layers_io_.at("s").data) << "reuse shares the record";
  EXPECT_TRUE(impl.const_property->layers_io_property.at("a").is_graph_input_io);
  EXPECT_TRUE(impl.const_property->layers_io_property.at("y").is_graph_output_io);

  // The pool's status index serves as a mark. A run takes blocks for its layers and must bring the
  // index back to this value, or repeated runs would use the pool up.
  const int before = pool_->GetCurrentMemStautsIdx();
  Request r;
  std::string text;
  // Calls the implementation directly, because this form also gives the error text, which g.Run
  // does not return.
  ASSERT_EQ(impl.Run(r.io, r.info, text), HX_SUCCESS) << text;
  r.ExpectOutput();
  EXPECT_EQ(pool_->GetCurrentMemStautsIdx(), before) << "blocks the layers took are returned";
  EXPECT_GT(r.info.sw_cost, 0.0);
  EXPECT_EQ(impl.run_layers_io_.at("a").data->vir_address, nullptr) << "inputs are unmapped after the run";
  EXPECT_FALSE(g.IsRunning());

  // A second run on other data gives its own result.
  Request again(2.0f);
  ASSERT_EQ(g.Run(again.io, again.info), HX_SUCCESS);
  again.ExpectOutput(2.0f);
}

// Three runs are queued on one runner, the failing one in the middle, so a code or message that
// slipped to a neighbour would show in the first or the last.
TEST_F(GraphTest, AsynchronousRunsSerialiseAndEachWaitGetsItsOwnCode) {
  RtGraph g;
  Prepare(g);
  Request first, second(3.0f), bad;
  // Broadcasting compares from the last dimension: 2 meets 2, then 2 meets 3, and neither of those
  // is 1. The byte count follows the shape, 4 floats or 16 bytes, so that the shape is what fails.
  bad.io.GetIO("b")->shape = {2, 2};  // cannot broadcast with [3, 2]
  bad.io.GetIO("b")->bytes = 16;
  EXPECT_EQ(g.AsyncRun(first.io, first.info), HX_SUCCESS);
  // Starting succeeds even for the bad request: its shapes are derived when the layer runs, so the
  // error can arrive through Wait alone.
  EXPECT_EQ(g.AsyncRun(bad.io, bad.info), HX_SUCCESS);
  EXPECT_EQ(g.AsyncRun(second.io, second.info), HX_SUCCESS);
  std::string m1, m2, m3;
  EXPECT_EQ(g.Wait(first.io, m1), HX_SUCCESS);
  EXPECT_EQ(g.Wait(bad.io, m2), HX_INFER_SW_OP_RUN_ERROR);
  EXPECT_EQ(g.Wait(second.io, m3), HX_SUCCESS);
  EXPECT_EQ(m1, "");
  // A search anchored at position 0 is a starts-with test; what follows this prefix in the message
  // is left open.
  EXPECT_EQ(m2.rfind("HXOpType::CUSTOM_OPERATOR : Sw op run error(shape derived error)", 0), 0u) << m2;
  first.ExpectOutput();
  second.ExpectOutput(3.0f);
  EXPECT_EQ(g.InferingCount(), 0);
  std::string none;
  // Wait moves the result out of the run object, so a second Wait for the same run finds nothing
  // to take and throws instead of blocking.
  EXPECT_THROW(g.Wait(first.io, none), std::future_error) << "the result was taken";
}

// A run object has room for one pending result. Starting another run on it must first let the
// earlier one end, and a single Wait then collects what is stored.
TEST_F(GraphTest, SecondAsyncRunOnOneRunObjectWaitsForTheFirst) {
  RtGraph g;
  Prepare(g);
  Request r;
  ASSERT_EQ(g.AsyncRun(r.io, r.info), HX_SUCCESS);
  ASSERT_EQ(g.AsyncRun(r.io, r.info), HX_SUCCESS);
  std::string m;
  EXPECT_EQ(g.Wait(r.io, m), HX_SUCCESS);
  r.ExpectOutput();
  // A run object destroyed with a pending run waits for it.
  auto pending = std::make_unique<Request>();
  ASSERT_EQ(g.AsyncRun(pending->io, pending->info), HX_SUCCESS);
  // Frees a, b and y straight after the start. Without the wait in the destructor of io, the run
  // would go on reading and writing released memory.
  pending.reset();
}

// Two threads wait on one run object for a run that cannot start yet (its
// runner is held): one takes the run and its code, the other finds no run
// stored and gets the future error, whichever comes first.
// (Every wait is bounded: a regression that lets both waits block, or one
// wait never return, fails the test instead of hanging it.)
TEST_F(GraphTest, TwoWaitsOnOneRunObjectTakeTheRunOnce) {
  RtGraph g;
  Prepare(g);
  Request r;
  // Execution needs this mutex, so holding it keeps the queued run from starting, and the outcome
  // of the two waits no longer depends on how fast the run is.
  std::unique_lock<std::mutex> hold_runner(g.impl()->run_mutex);
  ASSERT_EQ(g.AsyncRun(r.io, r.info), HX_SUCCESS);
  std::atomic<int> taken{0}, refused{0};
  // Counts just the two expected endings. A failing code or a future error of another kind raises
  // neither counter, so the final checks on both expose it.
  auto wait = [&] {
    std::string m;
    try {
      if (g.Wait(r.io, m) == HX_SUCCESS) taken.fetch_add(1);
    } catch (const std::future_error& e) {
      if (e.code() == std::future_errc::no_state) refused.fetch_add(1);
    }
  };
  zn_test::BoundedThread first(wait), second(wait);
  // One of them is refused while the run is still held back.
  zn_test::AwaitOrEnd([&] { return refused.load() != 0; }, "one of two waits on one run object to be refused");
  // The refusal arrived while the run was still held back, so the losing wait did not need the run
  // to finish; the other cannot have succeeded yet.
  EXPECT_EQ(taken.load(), 0);
  // Has to come before the joins: the wait that took the run cannot return until the run has had
  // the mutex.
  hold_runner.unlock();
  first.Join("the first wait on the run object");
  second.Join("the second wait on the run object");
  EXPECT_EQ(taken.load(), 1);
  EXPECT_EQ(refused.load(), 1);
  r.ExpectOutput();
}

// The order of steps matters: occupy the workers, queue the orphan, destroy its runner, and
// release the workers last. Releasing them earlier would let the orphan start while its runner is
// still alive.
TEST_F(GraphTest, RunnerGoneBeforeItsQueuedRunStarts) {
  // Every worker of the device waits on a busy runner, so the next run stays
  // queued while its runner is destroyed.
  RtGraph busy;
  Prepare(busy);
  // The number of workers is asked for, not assumed. With four workers, four blocked runs occupy
  // them and the fifth run in the queue is the orphan's.
  const size_t workers = InferThreadPoolManager::GetInstance().GetInferThreadPool(0)->WorkerCount();
  ASSERT_GT(workers, 0u);
  std::vector<std::unique_ptr<Request>> blocked;
  // Locked by hand since the lock has to end in the middle of the test, after the other runner is
  // gone and before the first Wait.
  busy.impl()->run_mutex.lock();
  for (size_t i = 0; i < workers; ++i) {
    blocked.push_back(std::make_unique<Request>());
    ASSERT_EQ(busy.AsyncRun(blocked.back()->io, blocked.back()->info), HX_SUCCESS);
  }
  Request orphan;
  auto gone = std::make_unique<RtGraph>();
  Prepare(*gone);
  ASSERT_EQ(gone->AsyncRun(orphan.io, orphan.info), HX_SUCCESS);
  // Must return while the workers are still held. A destructor that waited for the queued run
  // would hang here, because that run cannot start before the unlock that follows.
  gone.reset();
  busy.impl()->run_mutex.unlock();
  std::string message = "unchanged";
  // The result lives in the run object, not in the runner, so another runner can collect it. The
  // preset message shows that Wait clears the text and does not just leave it alone.
  EXPECT_EQ(busy.Wait(orphan.io, message), HX_INPUT_PARAMS_IS_EMPTY);
  EXPECT_EQ(message, "");
  for (auto& r : blocked) {
    std::string m;
    EXPECT_EQ(busy.Wait(r->io, m), HX_SUCCESS) << m;
    r->ExpectOutput();
  }
}

// Removes one binding at a time and checks two things: the code that comes back, and that whatever
// was already mapped is unmapped again on the way out.
TEST_F(GraphTest, MissingInputFailsBeforeAnyLayer) {
  RtGraph g;
  Prepare(g);
  Request r;
  r.io.GetAllIO().erase("b");
  // A value no run can produce as a cost, so an unchanged field can be told from one that was set
  // to zero.
  r.info.sw_cost = -1.0;
  const int before = pool_->GetCurrentMemStautsIdx();
  std::string text;
  EXPECT_EQ(g.impl()->Run(r.io, r.info, text), HX_INFER_INPUT_IS_EMPTY);
  EXPECT_EQ(r.info.sw_cost, -1.0) << "info untouched";
  // A layer's output record gets its address when the layer runs; an address still 0 therefore
  // shows that op 1 was not reached.
  EXPECT_EQ(g.impl()->run_layers_io_.at("s").data->phy_address, 0u) << "no layer ran";
  EXPECT_EQ(g.impl()->run_layers_io_.at("a").data->vir_address, nullptr) << "the bound input was unmapped";
  EXPECT_EQ(pool_->GetCurrentMemStautsIdx(), before);
  EXPECT_EQ(r.y.f()[0], 0.0f);

  struct Case {
    const char* name;
    uint64_t phy;
    int64_t bytes;
    HX_ErrorCode want;
  };
  // Two ways for an address to be wrong: 0 counts as no memory given, while 1 is an address that
  // then fails to map. They have codes of their own.
  const Case cases[] = {{"a", 0, 24, HX_INFER_DDR_INPUT_IS_EMPTY}, {"a", 1, 24, HX_INFER_DDR_INPUT_MAP_ERROR}};
  for (const auto& c : cases) {
    Request q;
    q.io.GetIO(c.name)->data->phy_address = c.phy;
    q.io.GetIO(c.name)->bytes = c.bytes;
    EXPECT_EQ(g.Run(q.io, q.info), c.want) << c.name << " " << c.phy;
  }
  // Here both inputs are present and get bound before the output is missed, so a's mapping has to
  // be undone on this path as well.
  Request no_out;
  no_out.io.GetAllIO().erase("y");
  EXPECT_EQ(g.Run(no_out.io, no_out.info), HX_INFER_OUTPUT_IS_EMPTY);
  EXPECT_EQ(g.impl()->run_layers_io_.at("a").data->vir_address, nullptr);
}

// Ops 1 and 2 succeed and op 3 fails on the shape of b, so the run stops with blocks already taken
// and the caller's memory bound.
TEST_F(GraphTest, FailingLayerReportsAndNextRunResets) {
  RtGraph g;
  Prepare(g);
  Request bad;
  bad.io.GetIO("b")->shape = {2, 2};
  bad.io.GetIO("b")->bytes = 16;
  const int before = pool_->GetCurrentMemStautsIdx();
  std::string text;
  EXPECT_EQ(g.impl()->Run(bad.io, bad.info, text), HX_INFER_SW_OP_RUN_ERROR);
  EXPECT_EQ(text.rfind("HXOpType::CUSTOM_OPERATOR : Sw op run error(shape derived error)", 0), 0u) << text;
  // The failed run marks the runner, and the next run resets the records before it starts. The
  // flag must be down again after that run, or later runs would repeat the reset.
  EXPECT_TRUE(g.impl()->need_reset);
  EXPECT_EQ(pool_->GetCurrentMemStautsIdx(), before) << "the block of s is returned";
  Request good;
  EXPECT_EQ(g.Run(good.io, good.info), HX_SUCCESS);
  EXPECT_FALSE(g.impl()->need_reset);
  good.ExpectOutput();
}

// Loads the same layers from both encodings and compares the property tables that result.
TEST_F(GraphTest, JsonAndMessagePackChunksMakeTheSameLayers) {
  json layers = Layers();
  layers["layer_list"].erase(0);  // the constant's bytes are no text
  json main = MainDoc();
  // With the constant layer gone, nothing writes c any more. It is declared like an input so that
  // the Add still finds a type for it, and layer 0 leaves the order list.
  main["order_list"] = {1};
  main["input_property"]["c"] = {{"data_type", 3}};
  RtGraph packed, text;
  ASSERT_EQ(packed.LoadGraph(Pack(main), ConstMem(0), 0, "m"), HX_SUCCESS);
  ASSERT_EQ(text.LoadGraph(Pack(main), ConstMem(0), 0, "m"), HX_SUCCESS);
  ASSERT_EQ(packed.LoadGraphLayers(7, Pack(layers), 1), HX_SUCCESS);
  // The last argument of LoadGraphLayers picks the encoding: 1 reads MessagePack, 0 reads JSON
  // text.
  ASSERT_EQ(text.LoadGraphLayers(7, std::stringstream(layers.dump()), 0), HX_SUCCESS);
  const auto& a = *packed.impl()->const_property;
  const auto& b = *text.impl()->const_property;
  EXPECT_EQ(a.origin_layer_type_map, b.origin_layer_type_map);
  // Pinned as well as compared, so that two empty maps do not pass as equal. 238 is the CPU
  // operator layer and 69 the reshape.
  EXPECT_EQ(a.origin_layer_type_map, (std::map<int32_t, int32_t>{{1, 238}, {2, 69}, {3, 238}}));
  EXPECT_EQ(a.layers_io_property.size(), b.layers_io_property.size());
}

// Separates two kinds of refusal: bytes that do not parse give the parser error, while a parsed
// document with absent or mistyped members gives the attribute error.
TEST_F(GraphTest, LoadingErrorTable) {
  auto without = [](const char* key) {
    json d = MainDoc();
    d.erase(key);
    return d;
  };
  json bad_size = MainDoc();
  // Sizes in the version map are decimal strings, so even a sensible number is refused when it is
  // stored as a JSON number.
  bad_size["model_version_info_map"]["static_mem_pool_size"] = 4096;
  json bad_decimal = MainDoc();
  bad_decimal["model_version_info_map"]["Size_DATA"] = "none";
  json bad_order = MainDoc();
  bad_order["order_list"] = "0";
  struct Case {
    const char* what;
    std::stringstream stream;
    HX_ErrorCode want;
  };
  // The garbage string is built with its length, 10, because it contains a zero byte at which a
  // plain C string would end. MessagePack never uses the leading byte 0xc1. The array document
  // parses and fails later, as it has no members.
  Case cases[] = {
      {"no order list", Pack(without("order_list")), HX_MODEL_GRAPH_ATTR_ERROR},
      {"no version map", Pack(without("model_version_info_map")), HX_MODEL_GRAPH_ATTR_ERROR},
      {"array document", Pack(json::array({1, 2})), HX_MODEL_GRAPH_ATTR_ERROR},
      {"garbage", std::stringstream(std::string("\xc1\xff\x00garbage", 10)), HX_MODEL_PARSER_GRAPH_ERROR},
      {"trailing bytes", std::stringstream(Pack(MainDoc()).str() + "x"), HX_MODEL_PARSER_GRAPH_ERROR},
      {"size of wrong type", Pack(bad_size), HX_MODEL_GRAPH_ATTR_ERROR},
      {"undecodable size", Pack(bad_decimal), HX_MODEL_GRAPH_ATTR_ERROR},
      {"order list of wrong type", Pack(bad_order), HX_MODEL_GRAPH_ATTR_ERROR},
  };
  // The loop variable is not const since the stream is moved into LoadGraph; a case can therefore
  // be used once.
  for (auto& c : cases) {
    RtGraph g;
    EXPECT_EQ(g.LoadGraph(std::move(c.stream), ConstMem(0), 0, "m"), c.want) << c.what;
  }
  RtGraph other_device;
  // First the constant memory belongs to device 0 while the graph is loaded for device 1; then
  // both agree on 7 and loading still fails.
  EXPECT_EQ(other_device.LoadGraph(Pack(MainDoc()), ConstMem(0), 1, "m"), HX_MODEL_LOAD_ERROR);
  EXPECT_EQ(other_device.LoadGraph(Pack(MainDoc()), ConstMem(7), 7, "m"), HX_MODEL_LOAD_ERROR);
}

TEST_F(GraphTest, LayerChunkErrorTable) {
  // Wraps one layer's text into a chunk, so a case shows nothing but the layer it is about.
  auto layer = [](const char* text) { return json{{"layer_list", json::array({zn_test::ParseJson(text)})}}; };
  struct Case {
    const char* what;
    json chunk;
    HX_ErrorCode want;
  };
  // The code tells how far loading got: a chunk without a usable list is a parser error, a member
  // that is absent or has the wrong type mostly an attribute error, and a layer that cannot be
  // built a creation error. The test below refers to the unsupported code as cases[4], so new
  // cases belong after it.
  const Case cases[] = {
      {"no layer list", zn_test::ParseJson(R"({"layers": []})"), HX_MODEL_PARSER_GRAPH_ERROR},
      {"chunk is an array", json::array(), HX_MODEL_PARSER_GRAPH_ERROR},
      {"no op type", layer(R"({"layer_index": 1})"), HX_MODEL_OP_ATTR_ERROR},
      {"no output property",
       layer(R"({"layer_index": 1, "op_type": 238, "output_names": ["z"], "attr": {}})"), HX_MODEL_CREATE_OP_ERROR},
      {"unsupported code",
       layer(R"({"layer_index": 1, "op_type": 100, "output_names": ["z"], "output_property": {"z": {}}, "attr": {}})"),
       HX_MODEL_CREATE_OP_ERROR},
      {"hardware layer",
       layer(R"({"layer_index": 1, "op_type": 270, "output_names": ["z"], "output_property": {"z": {}}, "attr": {}})"),
       HX_MODEL_CREATE_OP_ERROR},
      {"condition layer without its two graphs",
       layer(R"({"layer_index": 1, "op_type": 246, "output_names": ["z"], "output_property": {"z": {}}, "attr": {}})"),
       HX_MODEL_CREATE_OP_ERROR},
      {"input without property",
       layer(R"({"layer_index": 1, "op_type": 238, "input_names": ["nowhere"], "output_names": ["z"],
                 "output_property": {"z": {}}, "attr": {"func_name": "Add"}})"),
       HX_MODEL_CREATE_OP_ERROR},
      {"flag of wrong type",
       layer(R"({"layer_index": 1, "op_type": 238, "is_dynamic_op": "yes", "input_names": ["a"],
                 "output_names": ["z"], "output_property": {"z": {}}, "attr": {"func_name": "Add"}})"),
       HX_MODEL_OP_ATTR_ERROR},
      {"index of wrong type",
       layer(R"({"layer_index": "one", "op_type": 248, "output_names": ["z"], "output_property": {"z": {}},
                 "attr": {}})"),
       HX_MODEL_OP_ATTR_ERROR},
  };
  for (const auto& c : cases) {
    RtGraph g;
    ASSERT_EQ(g.LoadGraph(Pack(MainDoc()), ConstMem(0), 0, "m"), HX_SUCCESS);
    EXPECT_EQ(g.LoadGraphLayers(0, Pack(c.chunk), 1), c.want) << c.what;
  }
  RtGraph g;
  ASSERT_EQ(g.LoadGraph(Pack(MainDoc()), ConstMem(0), 0, "m"), HX_SUCCESS);
  EXPECT_EQ(g.LoadGraphLayers(0, std::stringstream("{not json"), 0), HX_MODEL_PARSER_GRAPH_ERROR);
  // The unsupported layer's output property stays all the same.
  EXPECT_EQ(g.LoadGraphLayers(0, Pack(cases[4].chunk), 1), HX_MODEL_CREATE_OP_ERROR);
  // Output properties are recorded before the layer is created, and the failure does not take them
  // back.
  EXPECT_EQ(g.impl()->const_property->layers_io_property.count("z"), 1u);
  // A duplicate index keeps the first layer.
  json dup = layer(R"({"layer_index": 5, "op_type": 248, "output_names": ["k"], "output_property": {"k": {}},
                       "attr": {}})");
  // The same index with another type: 248 comes first and 69 second. Loading still succeeds, and
  // the type map shows which of them stayed.
  dup["layer_list"].push_back(zn_test::ParseJson(R"({"layer_index": 5, "op_type": 69, "input_names": ["a"],
      "output_names": ["q"], "output_property": {"q": {}},
      "attr": {"src_attr": {"object_class": "HXReshapeAttr"}}})"));
  EXPECT_EQ(g.LoadGraphLayers(0, Pack(dup), 1), HX_SUCCESS);
  EXPECT_EQ(g.impl()->const_property->origin_layer_type_map.at(5), 248);
}

TEST_F(GraphTest, FloatsWhereIntegersBelongAreCutAndSaturated) {
  // Documents are outside input: a float in an integer member converts as the
  // die converts (toward zero, saturating), never through an undefined cast.
  json main = MainDoc();
  // Covers the three outcomes for a 32-bit member: 1.9 is cut to 1, 1e300 stops at INT32_MAX and
  // -1e300 at INT32_MIN.
  main["order_list"] = {1.9, 1e300, -1e300};
  main["const_data_len"] = 5.5e115;
  RtGraph g;
  ASSERT_EQ(g.LoadGraph(Pack(main), ConstMem(0), 0, "m"), HX_SUCCESS);
  // A reference, not a copy: the chunk loaded further down fills the same object, and the checks
  // after it read the new entries through p.
  const auto& p = *g.impl()->const_property;
  EXPECT_EQ(p.order_list, (std::vector<int32_t>{1, INT32_MAX, INT32_MIN}));
  EXPECT_EQ(p.const_data_len, UINT64_MAX);
  // Layer index 4.7 becomes 4 and op type 248.2 becomes 248; a dimension of -2.5 becomes -2,
  // toward zero and not down to -3. The layer that cannot be built stands last, so the two before
  // it are already recorded when the chunk fails.
  const json chunk = zn_test::ParseJson(R"({"layer_list": [
      {"layer_index": 4.7, "op_type": 248.2, "output_names": ["k"], "attr": {},
       "output_property": {"k": {"static_shape": [1e30, -2.5], "static_bytes": 1e40}}},
      {"layer_index": 6, "op_type": 69, "input_names": ["k"], "output_names": ["q"],
       "output_property": {"q": {}},
       "attr": {"target_shape": [1e300, 2.5], "src_attr": {"object_class": "HXReshapeAttr"}},
       "encode_hw_params_size": 1e20, "start_encode_hw_params_data_offset_value": -3.5},
      {"layer_index": 7, "op_type": 3.3e101, "output_names": ["z"], "output_property": {"z": {}}, "attr": {}}]})");
  EXPECT_EQ(g.LoadGraphLayers(0, Pack(chunk), 1), HX_MODEL_CREATE_OP_ERROR) << "op type INT32_MAX is no layer";
  EXPECT_EQ(p.origin_layer_type_map.at(4), 248);
  EXPECT_EQ(p.origin_layer_type_map.at(6), 69);
  const RtIOInfo& k = p.layers_io_property.at("k");
  EXPECT_EQ(k.static_shape, (std::vector<int64_t>{INT64_MAX, -2}));
  EXPECT_EQ(k.static_bytes, UINT64_MAX);
}

// Goes from the runner that was never loaded to wrong pools and then to static offsets, with a new
// RtGraph wherever a refused state could influence the next check.
TEST_F(GraphTest, RunSourceErrorsAndStaticBounds) {
  RtGraph empty;
  EXPECT_EQ(empty.SetRunSource(pool_), HX_RUNNER_GRAPH_NOT_LOADED);
  RtLayerIO io;
  RtGraphRunInfo info;
  EXPECT_EQ(empty.AsyncRun(io, info), HX_RUNNER_GRAPH_NOT_LOADED);
  EXPECT_EQ(empty.Run(io, info), HX_RUNNER_GRAPH_NOT_LOADED);

  RtGraph g;
  ASSERT_EQ(g.LoadGraph(Pack(MainDoc()), ConstMem(0), 0, "m"), HX_SUCCESS);
  ASSERT_EQ(g.LoadGraphLayers(0, Pack(Layers()), 1), HX_SUCCESS);
  g.LoadConstData(nullptr, 0);
  EXPECT_EQ(g.SetRunSource(nullptr), HX_RUNNER_DDR_MEMORY_POOL_IS_EMPTY);
  // A second device is optional: without one no pool is created and the check for a pool of
  // another device is skipped.
  auto other = CreateMemPool(1, 1 << 16);
  if (other) {
    EXPECT_EQ(g.SetRunSource(other), HX_RUNNER_DDR_MEMORY_POOL_DEVICE_ID_ERROR);
  }

  // A static output beyond the static pool is refused.
  json layers = Layers();
  // The static area is 4096 bytes and the slot would end at 4088 + 24 = 4112, so it does not fit
  // although it starts inside. At offset 256 the same slot ends at 280 and does.
  layers["layer_list"][1]["output_property"]["s"] = {{"data_type", 3}, {"is_static_data", true},
                                                     {"static_offset", 4088}, {"static_bytes", 24}};
  RtGraph out_of_range;
  ASSERT_EQ(out_of_range.LoadGraph(Pack(MainDoc()), ConstMem(0), 0, "m"), HX_SUCCESS);
  ASSERT_EQ(out_of_range.LoadGraphLayers(0, Pack(layers), 1), HX_SUCCESS);
  out_of_range.LoadConstData(nullptr, 0);
  // The offsets are checked when memory is assigned, not when the layers are loaded, which is why
  // loading the chunk above succeeds.
  EXPECT_EQ(out_of_range.SetRunSource(pool_), HX_RUNNER_DDR_STATIC_MEM_POOL_MALLOC_ERROR);

  // A static output at offset 256 lies at the static pool's start + 256; a
  // second preparation lists each op once.
  layers["layer_list"][1]["output_property"]["s"]["static_offset"] = 256;
  RtGraph in_range;
  ASSERT_EQ(in_range.LoadGraph(Pack(MainDoc()), ConstMem(0), 0, "m"), HX_SUCCESS);
  ASSERT_EQ(in_range.LoadGraphLayers(0, Pack(layers), 1), HX_SUCCESS);
  in_range.LoadConstData(nullptr, 0);
  ASSERT_EQ(in_range.SetRunSource(pool_), HX_SUCCESS);
  ASSERT_EQ(in_range.SetRunSource(pool_), HX_SUCCESS);
  const auto& impl = *in_range.impl();
  EXPECT_EQ(impl.run_order_list_, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(impl.run_layers_io_.at("s").data->phy_address, impl.static_mem_pool_phy_start_ptr + 256);
  Request r;
  ASSERT_EQ(in_range.Run(r.io, r.info), HX_SUCCESS);
  r.ExpectOutput();
}

// The pool is shared, so a runner that is destroyed has to return to the index it found and not to
// an empty pool.
TEST_F(GraphTest, DestructionRollsBackOnlyItsOwnAllocations) {
  unsigned long phy = 0;
  void* vir = nullptr;
  // Malloc reports success as 1. The block lies below those of the runner and has to survive it.
  ASSERT_EQ(pool_->Malloc(256, phy, &vir), 1);  // someone else's block
  const int start = pool_->GetCurrentMemStautsIdx();
  {
    RtGraph g;
    Prepare(g);
    EXPECT_GT(pool_->GetCurrentMemStautsIdx(), start);
    // Clone hands over a raw pointer that the caller owns. The clone is destroyed before g, and
    // the index check after the scope covers both.
    std::unique_ptr<RtGraph> clone(g.Clone());
    EXPECT_EQ(clone->GetInputNames(), g.GetInputNames());
    EXPECT_EQ(clone->impl()->graph_name, "model");
  }
  EXPECT_EQ(pool_->GetCurrentMemStautsIdx(), start);
}

TEST_F(GraphTest, EmptyOrderRunsNothingAndSlicedRuns) {
  json main = MainDoc();
  main["order_list"] = json::array();
  main["output_names"] = json::array();  // no layer could write one
  RtGraph g;
  // An empty layer list with an empty order is a valid graph: it prepares and runs, and the
  // caller's tensors are not asked for.
  Prepare(g, main, json{{"layer_list", json::array()}});
  Request r;
  EXPECT_EQ(g.Run(r.io, r.info), HX_SUCCESS);
  // The sliced form needs an op at the given index, so it refuses here although the plain run just
  // above succeeds.
  EXPECT_EQ(g.Run(0, 1, r.io, r.info), HX_INPUT_PARAMS_IS_EMPTY);
  EXPECT_EQ(g.Run(1, 1, r.io, r.info), HX_INPUT_PARAMS_IS_EMPTY);

  RtGraph full;
  Prepare(full);
  Request s;
  // The bounds are op indices and both are included. The run list starts at 1, since the constant
  // op 0 ran at preparation, so 1 to 3 covers the whole list.
  EXPECT_EQ(full.Run(1, 3, s.io, s.info), HX_SUCCESS) << "a slice from the first op is a full run";
  s.ExpectOutput();
  EXPECT_EQ(full.Run(9, 9, s.io, s.info), HX_INPUT_PARAMS_IS_EMPTY);
  // A slice, accepted or refused, must not change the runner's own list.
  EXPECT_EQ(full.impl()->run_order_list_, (std::vector<int32_t>{1, 2, 3}));
}

// s = a + b and y = s + b over float32 [rows, 512]. A CPU layer computes a
// large graph output straight into the caller's memory (no device copy) only
// where that cannot change a result: no layer reads the output, and its caller
// memory shares no byte with a caller input or another output.
TEST_F(GraphTest, LargeOutputsAreComputedInTheCallersMemoryWhereNothingElseSeesIt) {
  struct Case {
    const char* what;
    int rows;
    std::vector<std::string> outputs;
    bool y_over_a;       // the caller gives a's block as y's memory
    bool y_static;       // y has a static slot in the runner's memory
    uint64_t copies;     // device copies per run
  };
  // 64 rows are 64 * 512 * 4 = 131072 bytes and count as large; 2 rows are 4096 bytes and are
  // copied. With both s and y as outputs the one copy is that of s, which layer 1 reads, while y
  // is still computed in place.
  const Case cases[] = {
      {"large output read by no layer", 64, {"y"}, false, false, 0},
      {"large output with a static slot", 64, {"y"}, false, true, 0},
      {"an output a later layer reads is copied", 64, {"s", "y"}, false, false, 1},
      {"caller output over a caller input is copied", 64, {"y"}, true, false, 1},
      {"caller output over a caller input is copied from its static slot", 64, {"y"}, true, true, 1},
      {"small outputs are copied", 2, {"y"}, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t n = c.rows * 512;
    const int64_t bytes = n * 4;
    const std::vector<int64_t> shape = {c.rows, 512};
    json main = zn_test::ParseJson(R"({"order_list": [0, 1], "const_data_len": 0, "input_names": ["a", "b"],
      "input_property": {"a": {"data_type": 3}, "b": {"data_type": 3}}})");
    // Written as a string, as the version map requires, and exactly large enough for the static
    // slot of y, which starts at offset 0 and fills the area.
    main["model_version_info_map"]["static_mem_pool_size"] = std::to_string(bytes);
    main["output_names"] = c.outputs;
    json layers = {{"layer_list", json::array({zn_test::ParseJson(R"({"layer_index": 0, "op_type": 238,
      "input_names": ["a", "b"], "output_names": ["s"], "output_property": {"s": {"data_type": 3}},
      "attr": {"func_name": "Add", "lib_name": ""}})"), zn_test::ParseJson(R"({"layer_index": 1, "op_type": 238,
      "input_names": ["s", "b"], "output_names": ["y"], "output_property": {"y": {"data_type": 3}},
      "attr": {"func_name": "Add", "lib_name": ""}})")})}};
    if (c.y_static) {
      layers["layer_list"][1]["output_property"]["y"] = {{"data_type", 3}, {"is_static_data", true},
          {"static_offset", 0}, {"data_offset", 0}, {"static_bytes", bytes}, {"static_shape", shape}};
    }
    RtGraph g;
    Prepare(g, main, layers);
    zn_test::CallerMem a(bytes), b(bytes), s(bytes), y(bytes);
    // Two runs on other data: nothing of the first run's binding is left for
    // the second to find.
    for (float scale : {1.0f, 3.0f}) {
      for (int64_t i = 0; i < n; ++i) {
        // Filled again for each run, because in the cases where y lies over a, the previous run
        // has replaced the input with its result.
        a.f()[i] = scale * static_cast<float>(i % 1000);
        b.f()[i] = static_cast<float>(i % 7);
      }
      RtLayerIO io;
      RtGraphRunInfo info;
      io.SetIO("a", a.Tensor(shape, bytes));
      io.SetIO("b", b.Tensor(shape, bytes));
      if (c.outputs.size() == 2) io.SetIO("s", s.Tensor({}, bytes));
      // For an overlap the block of a is bound a second time under the name y: two bindings with
      // one address.
      io.SetIO("y", c.y_over_a ? a.Tensor({}, bytes) : y.Tensor({}, bytes));
      // The counter belongs to the whole emulator and keeps growing, so the difference around the
      // run is what counts.
      const uint64_t before = zn::emu::GetCounters().dma_transfers;
      ASSERT_EQ(g.Run(io, info), HX_SUCCESS);
      EXPECT_EQ(zn::emu::GetCounters().dma_transfers - before, c.copies);
      const float* out = c.y_over_a ? a.f() : y.f();
      for (int64_t i = 0; i < n; i += 97) {
        // y is a + 2b, worked out from the index because the block of a may hold the output by
        // now. At scale 1, element 97 is 97 + 2 * 6 = 109.
        ASSERT_FLOAT_EQ(out[i], scale * static_cast<float>(i % 1000) + 2.0f * static_cast<float>(i % 7)) << i;
      }
      if (c.outputs.size() == 2) {
        EXPECT_FLOAT_EQ(s.f()[n - 1], scale * static_cast<float>((n - 1) % 1000) + static_cast<float>((n - 1) % 7));
      }
      EXPECT_EQ(io.GetIO("y")->shape, shape);
      EXPECT_TRUE(g.impl()->share_mapped_output_phys.empty()) << "the caller's memory is unmapped after the run";
      if (c.y_static) {
        // Computing y in the caller's memory borrows its record for the run. Afterwards the record
        // has to point at the static slot again, mapped, or a later run would use an address that
        // belongs to the caller.
        const auto& slot = *g.impl()->run_layers_io_.at("y").data;
        EXPECT_EQ(slot.phy_address, g.impl()->static_mem_pool_phy_start_ptr) << "the record stays on its slot";
        ASSERT_NE(slot.vir_address, nullptr);
      }
    }
  }
}

// y0 = a + b, y1 = a - b, y2 = a * b over float32 [64, 512], each a graph
// output no layer reads, in one caller block at the offsets of the case. An
// output is computed in its caller memory only when that memory shares no
// byte with another output's (the others are computed in the runner's memory
// and copied, in layer order): touching ranges do not share a byte, ranges
// that overlap or start at one address do, whichever output comes first.
TEST_F(GraphTest, OutputsWhoseCallerMemoryMeetsAnotherOutputAreCopied) {
  // 64 rows make 131072 bytes per output, large enough to be computed in place, so a copy in this
  // test is due to an overlap and not to the size.
  constexpr int64_t kRows = 64;
  constexpr int64_t n = kRows * 512;
  constexpr int64_t bytes = n * 4;
  const std::vector<int64_t> shape = {kRows, 512};
  struct Case {
    const char* what;
    int64_t at[3];    // byte offset of y0, y1, y2 in the caller block
    uint64_t copies;  // device copies per run
  };
  // Ranges are half open, so y1 starting exactly where y0 ends does not overlap it. In the fourth
  // case y0 covers 0 to bytes and y1 starts at bytes / 2: both are copied, and y2 at 2 * bytes is
  // not.
  const Case cases[] = {
      {"apart", {0, 2 * bytes, 4 * bytes}, 0},
      {"touching", {0, bytes, 2 * bytes}, 0},
      {"in another order", {4 * bytes, 2 * bytes, 0}, 0},
      {"y1 over the end of y0", {0, bytes / 2, 2 * bytes}, 2},
      {"y2 over the start of y0", {bytes / 2, 3 * bytes, 0}, 2},
      {"y0 and y2 at one address", {0, 2 * bytes, 0}, 2},
      {"all three over one another", {0, bytes / 4, bytes / 2}, 3},
  };
  json main = zn_test::ParseJson(R"({"order_list": [0, 1, 2], "const_data_len": 0, "input_names": ["a", "b"],
    "input_property": {"a": {"data_type": 3}, "b": {"data_type": 3}}, "output_names": ["y0", "y1", "y2"]})");
  main["model_version_info_map"]["static_mem_pool_size"] = std::to_string(bytes);
  json layers = {{"layer_list", json::array()}};
  const char* ops[] = {"Add", "Sub", "Mul"};
  for (int k = 0; k < 3; ++k) {
    const std::string y = "y" + std::to_string(k);
    layers["layer_list"].push_back({{"layer_index", k}, {"op_type", 238}, {"input_names", {"a", "b"}},
                                    {"output_names", {y}}, {"output_property", {{y, {{"data_type", 3}}}}},
                                    {"attr", {{"func_name", ops[k]}, {"lib_name", ""}}}});
  }
  RtGraph g;
  Prepare(g, main, layers);
  // Six outputs long: the highest offset in the table is 4 * bytes, and an output placed there
  // ends at 5 * bytes.
  zn_test::CallerMem a(bytes), b(bytes), out(6 * bytes);
  for (int64_t i = 0; i < n; ++i) {
    a.f()[i] = static_cast<float>(i % 1000);
    // b runs from 1 to 7 and avoids 0, where a + b and a - b would be equal and swapped outputs
    // could pass.
    b.f()[i] = static_cast<float>(i % 7 + 1);
  }
  // The expected values in layer order: sum, difference, product. a and b are read directly, as no
  // case places an output over them.
  auto want = [&](int k, int64_t i) {
    const float x = a.f()[i], y = b.f()[i];
    return k == 0 ? x + y : k == 1 ? x - y : x * y;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Twice: the second run finds the first one's flags and must not keep
    // them where the memory changed.
    for (int round = 0; round < 2; ++round) {
      // Cleared before each round, otherwise the results of the round before could hide an output
      // that was not written.
      std::memset(out.vir, 0, out.size);
      RtLayerIO io;
      RtGraphRunInfo info;
      io.SetIO("a", a.Tensor(shape, bytes));
      io.SetIO("b", b.Tensor(shape, bytes));
      for (int k = 0; k < 3; ++k) {
        RtIOTensor t = out.Tensor({}, bytes);
        // The tensor starts out at the beginning of the block; moving its physical address by the
        // case's offset is what creates the overlaps.
        t.data->phy_address += static_cast<uint64_t>(c.at[k]);
        io.SetIO("y" + std::to_string(k), std::move(t));
      }
      const uint64_t before = zn::emu::GetCounters().dma_transfers;
      ASSERT_EQ(g.Run(io, info), HX_SUCCESS);
      EXPECT_EQ(zn::emu::GetCounters().dma_transfers - before, c.copies);
      // Each byte holds what the last output written over it put there.
      const auto* base = static_cast<const uint8_t*>(out.vir);
      for (int k = 0; k < 3; ++k) {
        for (int64_t i = 0; i < n; i += 61) {
          // Finds the last output that covers this byte; later layers win since outputs arrive in
          // layer order. When y1 starts at bytes / 2, the second half of y0 is left out for k = 0
          // and checked as part of y1 for k = 1.
          const int64_t at = c.at[k] + 4 * i;
          int last = k;
          for (int j = k + 1; j < 3; ++j) {
            if (at >= c.at[j] && at < c.at[j] + bytes) last = j;
          }
          if (last != k) continue;
          float got = 0;
          std::memcpy(&got, base + at, 4);
          // Exact equality holds because the expected value comes from the same single float
          // operation on the same inputs.
          ASSERT_EQ(got, want(k, i)) << "y" << k << " element " << i;
        }
      }
    }
  }
}

// One runner keeps what a run finds by name from one run to the next; every
// run still follows the caller's memory and shapes of that run: outputs land
// in the block the run gives (in place or copied, as the run's overlaps
// decide), shapes follow the inputs, and a failed run leaves nothing for the
// next one to trip over.
TEST_F(GraphTest, OneRunnerFollowsEveryRunsMemoryAndShapes) {
  enum Where { kY1, kY2, kOverA, kNoOutput, kNoInput };
  struct Step {
    const char* what;
    int rows;
    Where y;
    HX_ErrorCode code;
    uint64_t copies;  // device copies of the run
  };
  // The order is part of the test, since each step runs on what the one before left in the runner.
  // 32 rows (65536 bytes) are computed in place and 8 rows (16384 bytes) are copied, so the size
  // limit lies between the two.
  const Step steps[] = {
      {"first run: y in place", 64, kY1, HX_SUCCESS, 0},
      {"another output block", 64, kY2, HX_SUCCESS, 0},
      {"output over an input is copied", 64, kOverA, HX_SUCCESS, 1},
      {"own block again: in place again", 64, kY1, HX_SUCCESS, 0},
      {"fewer rows", 32, kY2, HX_SUCCESS, 0},
      {"small output is copied", 2, kY1, HX_SUCCESS, 1},
      {"no output memory", 64, kNoOutput, HX_INFER_OUTPUT_IS_EMPTY, 0},
      {"after a failed binding", 64, kY2, HX_SUCCESS, 0},
      {"no input", 64, kNoInput, HX_INFER_INPUT_IS_EMPTY, 0},
      {"after a missing input", 8, kY1, HX_SUCCESS, 1},
  };
  json main = zn_test::ParseJson(R"({"order_list": [0, 1], "const_data_len": 0, "input_names": ["a", "b"],
    "output_names": ["y"], "input_property": {"a": {"data_type": 3}, "b": {"data_type": 3}}})");
  // No static area at all: s and y have no fixed slots here, so the outputs depend on the memory
  // of the run alone.
  main["model_version_info_map"]["static_mem_pool_size"] = "0";
  json layers = {{"layer_list", json::array({zn_test::ParseJson(R"({"layer_index": 0, "op_type": 238,
    "input_names": ["a", "b"], "output_names": ["s"], "output_property": {"s": {"data_type": 3}},
    "attr": {"func_name": "Add", "lib_name": ""}})"), zn_test::ParseJson(R"({"layer_index": 1, "op_type": 238,
    "input_names": ["s", "b"], "output_names": ["y"], "output_property": {"y": {"data_type": 3}},
    "attr": {"func_name": "Add", "lib_name": ""}})")})}};
  // Made once, outside the loop. A new runner per step would have no state to carry over, and the
  // test would show nothing.
  RtGraph g;
  Prepare(g, main, layers);
  constexpr int64_t kMost = 64 * 512;
  zn_test::CallerMem a(kMost * 4), b(kMost * 4), y1(kMost * 4), y2(kMost * 4);
  float scale = 1.0f;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Raised before every step, failing ones included, so a result left over from an earlier step
    // has the wrong values.
    scale += 1.0f;
    const int64_t n = step.rows * 512;
    const std::vector<int64_t> shape = {step.rows, 512};
    // Fills the whole blocks and not just the rows of the step: the step with the output over a
    // has overwritten that input. The marker -1 cannot be a result, because both inputs are 0 or
    // more.
    for (int64_t i = 0; i < kMost; ++i) {
      a.f()[i] = scale * static_cast<float>(i % 1000);
      b.f()[i] = static_cast<float>(i % 7);
      y1.f()[i] = y2.f()[i] = -1.0f;
    }
    RtLayerIO io;
    RtGraphRunInfo info;
    if (step.y != kNoInput) io.SetIO("a", a.Tensor(shape, n * 4));
    io.SetIO("b", b.Tensor(shape, n * 4));
    // The two failing steps fall through to y1 here, but no result is expected in it.
    zn_test::CallerMem* target = step.y == kY2 ? &y2 : step.y == kOverA ? &a : &y1;
    // Binds the full block whatever the number of rows, so the written length has to come from the
    // shapes and not from the caller's capacity.
    if (step.y != kNoOutput) io.SetIO("y", target->Tensor({}, kMost * 4));
    const uint64_t before = zn::emu::GetCounters().dma_transfers;
    ASSERT_EQ(g.Run(io, info), step.code);
    if (step.code != HX_SUCCESS) {
      EXPECT_EQ(y1.f()[0], -1.0f);
      EXPECT_EQ(y2.f()[0], -1.0f);
      continue;
    }
    EXPECT_EQ(zn::emu::GetCounters().dma_transfers - before, step.copies);
    EXPECT_EQ(io.GetIO("y")->shape, shape);
    // Exactly one address: the set is rebuilt for each run. An address kept from an earlier run
    // would make the overlap decision depend on memory the caller no longer passes.
    EXPECT_EQ(g.impl()->user_output_phy_set, std::set<uint64_t>{target->phy});
    EXPECT_EQ(g.impl()->user_output_phy_map.at("y"), target->phy);
    for (int64_t i = 0; i < n; i += 97) {
      ASSERT_FLOAT_EQ(target->f()[i], scale * static_cast<float>(i % 1000) + 2.0f * static_cast<float>(i % 7)) << i;
    }
    for (zn_test::CallerMem* other : {&y1, &y2}) {
      if (other != target) {
        EXPECT_EQ(other->f()[0], -1.0f) << "another run's block is left alone";
      }
    }
    // Left out when the output lies over a, which holds input values there, and when the run uses
    // the full block, where element n would be past its end.
    if (target != &a && n < kMost) {
      EXPECT_EQ(target->f()[n], -1.0f) << "nothing beyond the run's rows";
    }
  }
}

TEST_F(GraphTest, EngineMemoryAllocationFailures) {
  // The static pool fits; an area of 1 TiB does not.
  struct Case {
    const char* key;
    HX_ErrorCode want;
  };
  const Case cases[] = {{"Size_DATA", HX_RUNNER_DDR_HW_TEMP_IO_MALLOC_ERROR},
                        {"hw_params_need_tcm_memory_size", HX_RUNNER_DDR_HW_PARAMS_NEED_TCM_DDR_MALLOC_ERROR}};
  for (const auto& c : cases) {
    json main = MainDoc();
    // 2 to the power 40 bytes against a pool of 2 to the power 20. The string itself decodes, so
    // loading succeeds and the failure comes from SetRunSource.
    main["model_version_info_map"][c.key] = "1099511627776";
    // A pool for each case, so that the static area kept after the failure does not count against
    // the next case.
    auto pool = CreateMemPool(0, 1 << 20);
    ASSERT_TRUE(pool);
    const int before = pool->GetCurrentMemStautsIdx();
    RtGraph g;
    ASSERT_EQ(g.LoadGraph(Pack(main), ConstMem(0), 0, "m"), HX_SUCCESS);
    ASSERT_EQ(g.LoadGraphLayers(0, Pack(Layers()), 1), HX_SUCCESS);
    ASSERT_EQ(g.LoadConstData(nullptr, 0), HX_SUCCESS);
    EXPECT_EQ(g.SetRunSource(pool), c.want) << c.key;
    EXPECT_NE(g.impl()->static_mem_pool_phy_start_ptr, 0u) << "the static pool stays allocated";
    EXPECT_GT(pool->GetCurrentMemStautsIdx(), before);
  }
  // Both areas that fit are taken after the static pool.
  json main = MainDoc();
  main["model_version_info_map"]["Size_DATA"] = "8192";
  main["model_version_info_map"]["hw_params_need_tcm_memory_size"] = "1024";
  RtGraph g;
  Prepare(g, main);
  EXPECT_NE(g.impl()->hw_in_out_statr_addr, 0u);
  EXPECT_NE(g.impl()->hw_params_tcm_phy_addr, 0u);
  Request r;
  ASSERT_EQ(g.Run(r.io, r.info), HX_SUCCESS);
  r.ExpectOutput();
}

// With op 1 left out of the slice, s is no result of the runner and has to come from the caller,
// so the record of s takes over the caller's address and resource.
TEST_F(GraphTest, SlicedRunRecordsTheCallersMemoryResource) {
  RtGraph g;
  Prepare(g);
  // Op 2 alone (the reshape of s) with the caller's s.
  CallerMem s(4096);
  for (int i = 0; i < 6; ++i) s.f()[i] = static_cast<float>(i);
  RtLayerIO io;
  RtIOTensor ts = s.Tensor({2, 3}, 24);
  // Gives the tensor real descriptors to carry, so that the comparison below is with known values.
  ts.data->resource = ConstMem(0).resource;
  io.SetIO("s", ts);
  RtGraphRunInfo info;
  ASSERT_EQ(g.Run(2, 2, io, info), HX_SUCCESS);
  // After the run the record keeps the caller's address and descriptors, while the mapping is
  // gone. Code that reads the record later must not expect a virtual address.
  const RtIOData& d = *g.impl()->run_layers_io_.at("s").data;
  EXPECT_EQ(d.resource.mm_fd, ConstMem(0).resource.mm_fd);
  EXPECT_EQ(d.resource.sysdma0_fd, ConstMem(0).resource.sysdma0_fd);
  EXPECT_EQ(d.phy_address, s.phy);
  EXPECT_EQ(d.vir_address, nullptr) << "released after the walk";
}

// ---- Diagnostics switched on through the runner ----

std::string ReadAll(const std::string& path) {
  // A file that does not exist reads as an empty string, so tests for absence use
  // filesystem::exists instead.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A final newline does not add an empty line, so the number of lines is the number of rows.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Floats(const std::vector<float>& v) { return FloatBytes(v); }

// The four switches for one test, restored after it.
struct SwitchGuard {
  // Member initialisers run before the constructor's body, so the old values are saved before Set
  // changes them. Their order is that of Set's parameters, and the destructor relies on it.
  bool old[4] = {hw_perf_stat, g_print_op_layer_info_enable, g_dump_io_data_enable, g_dump_perf_info_enable};
  SwitchGuard(bool b0, bool b1, bool b2, bool b3) { Set(b0, b1, b2, b3); }
  ~SwitchGuard() { Set(old[0], old[1], old[2], old[3]); }
  static void Set(bool b0, bool b1, bool b2, bool b3) {
    hw_perf_stat = b0;
    g_print_op_layer_info_enable = b1;
    g_dump_io_data_enable = b2;
    g_dump_perf_info_enable = b3;
  }
};

// Standard output of one block.
struct CaptureStdout {
  int saved = -1;
  CaptureStdout() {
    // Text already buffered belongs to the real standard output; without the flush it would end up
    // in the captured file.
    std::fflush(stdout);
    saved = dup(1);
    const int fd = ::open("run_stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    ::close(fd);
  }
  // Flushes what the run printed into the file, then puts the real standard output back. A saved
  // descriptor of -1 means that this has happened, so a further call just reads the file again.
  std::string Text() {
    std::fflush(stdout);
    if (saved >= 0) {
      dup2(saved, 1);
      ::close(saved);
      saved = -1;
    }
    return ReadAll("run_stdout.txt");
  }
  // Covers a test that leaves early through an ASSERT: standard output comes back even if Text was
  // not called.
  ~CaptureStdout() { Text(); }
};

// What a run of the sample model must leave: the per-op cost table with one
// row per op, the dumps of the inputs and of each layer's output, and their
// info rows.
void ExpectRunDiagnostics(const std::string& dir, float scale) {
  const auto cost = LinesOf(ReadAll(dir + "/model_op_cost.csv"));
  // One header and three rows. An ASSERT, because the rows are indexed below.
  ASSERT_EQ(cost.size(), 4u) << ReadAll(dir + "/model_op_cost.csv");
  // LinesOf cuts the newline off, while the title constant ends with one.
  EXPECT_EQ(cost[0] + "\n", g_toRemoveOsCostTimeTitile);
  const char* prefixes[] = {"1,HXOpType::CUSTOM_OPERATOR (Add), a;c;, s;, ", "2,HXOpType::OP_RESHAPE, s;, r;, ",
                            "3,HXOpType::CUSTOM_OPERATOR (Add), r;b;, y;, "};
  long long previous_end = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string& row = cost[static_cast<size_t>(i) + 1];
    ASSERT_EQ(row.rfind(prefixes[i], 0), 0u) << row;
    long long start = 0, end = 0;
    float ms = -1.0f;
    // Parses what follows the fixed prefix; all three numbers have to be there before they are
    // compared.
    ASSERT_EQ(std::sscanf(row.c_str() + std::strlen(prefixes[i]), "%lld, %lld, %f", &start, &end, &ms), 3) << row;
    EXPECT_GT(start, 1600000000000000LL) << "microseconds since the epoch";
    EXPECT_LE(start, end);
    EXPECT_GE(end, previous_end) << "ops in run order";
    EXPECT_GE(ms, 0.0f);
    EXPECT_LT(ms, 10000.0f);
    // The times are in microseconds and the cost in milliseconds: a difference of 1500 has to be
    // printed as 1.5. The tolerance leaves room for rounding in the text.
    EXPECT_NEAR(ms, static_cast<float>(end - start) / 1000.0f, 0.002f) << row;
    previous_end = end;
  }
  const std::string dumps = dir + "/sim/simdata_new/";
  // Works the tensors out again from the scale, as the dumps have to match byte for byte. At scale
  // 1 the first elements are a = 1, s = 11 and y = 111.
  std::vector<float> a(6), b(6), s(6), y(6);
  for (int i = 0; i < 6; ++i) {
    a[i] = static_cast<float>(i + 1) * scale;
    b[i] = 100.0f * static_cast<float>(i + 1);
    s[i] = a[i] + 10.0f * static_cast<float>(i + 1);
    y[i] = s[i] + b[i];
  }
  EXPECT_EQ(ReadAll(dumps + "a.bin"), Floats(a));
  EXPECT_EQ(ReadAll(dumps + "b.bin"), Floats(b));
  EXPECT_EQ(ReadAll(dumps + "s.bin"), Floats(s));
  EXPECT_EQ(ReadAll(dumps + "r.bin"), Floats(s)) << "the reshape shares s's memory";
  EXPECT_EQ(ReadAll(dumps + "y.bin"), Floats(y)) << "the graph output, read from the caller's memory";
  EXPECT_FALSE(std::filesystem::exists(dumps + "c.bin")) << "the constant ran at preparation";
}

// A row holds the layer index, the tensor, its bytes and its type. The graph inputs a and b are
// listed under op 1, the first op that runs, even though b is read by op 3. Other tests search
// this list, so it must hold one row per dumped tensor.
const char* kInfoRows[] = {"1,a,24,HXSimType::SIM_FLOAT", "1,b,24,HXSimType::SIM_FLOAT",
                           "1,s,24,HXSimType::SIM_FLOAT", "2,r,24,HXSimType::SIM_FLOAT",
                           "3,y,24,HXSimType::SIM_FLOAT"};

TEST_F(GraphTest, RunWithTheSwitchesOnWritesTablesDumpsAndSummary) {
  SwitchGuard on(true, false, true, true);
  RtGraph g;
  Prepare(g);
  Request r;
  // Started after preparation, so the file holds the output of the run alone.
  CaptureStdout out;
  ASSERT_EQ(g.Run(r.io, r.info), HX_SUCCESS);
  // Ends the capture before the first check, so that gtest's failure messages go to the real
  // output.
  const std::string printed = out.Text();
  r.ExpectOutput();
  ExpectRunDiagnostics(".", 1.0f);
  std::vector<std::string> want(std::begin(kInfoRows), std::end(kInfoRows));
  EXPECT_EQ(LinesOf(ReadAll("./sim/simdata_new/maingraph_layer_info.csv")), want);
  EXPECT_EQ(ReadAll("model_op_counter.csv"), "") << "no engine op ran";
  EXPECT_EQ(printed.rfind("**** [model] graph sum: ", 0), 0u) << printed;
  EXPECT_NE(printed.find(" ms, ce counter: 0.000000 ms, ppe counter: 0.000000 ms, sw cost: "), std::string::npos);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
  // The statistics add up over the ops of a run. If they were not cleared after the summary, the
  // next summary would include this run again.
  EXPECT_EQ(g.impl()->perf_stats.sw_cost, 0.0) << "reset after the summary";
  EXPECT_TRUE(g.impl()->perf_stats.op_cost_stream.str().empty());

  // A failed run writes nothing; its rows come with the next good run.
  std::filesystem::remove("model_op_cost.csv");
  Request bad;
  bad.io.GetIO("b")->shape = {2, 2};
  bad.io.GetIO("b")->bytes = 16;
  EXPECT_EQ(g.Run(bad.io, bad.info), HX_INFER_SW_OP_RUN_ERROR);
  EXPECT_FALSE(std::filesystem::exists("model_op_cost.csv"));
  Request again;
  ASSERT_EQ(g.Run(again.io, again.info), HX_SUCCESS);
  EXPECT_EQ(LinesOf(ReadAll("model_op_cost.csv")).size(), 6u) << "header, ops 1 and 2 of the failed run, the good run's three";
}

TEST_F(GraphTest, RunWithTheSwitchesOffWritesNothing) {
  SwitchGuard off(false, false, false, false);
  RtGraph g;
  Prepare(g);
  Request r;
  CaptureStdout out;
  ASSERT_EQ(g.Run(r.io, r.info), HX_SUCCESS);
  EXPECT_EQ(out.Text(), "");
  r.ExpectOutput();
  EXPECT_GT(r.info.sw_cost, 0.0);
  // These are relative paths, so the check holds only if the test starts in a directory where no
  // other test has left its output.
  for (const char* path : {"sim", "model_op_cost.csv", "model_op_counter.csv", "unknown_model_op_cost.csv"}) {
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  }
}

// Several clones of one graph run at once, each on its own pool and thread:
// every info row arrives whole, every tensor file and table file holds one
// run's complete content.
TEST_F(GraphTest, ConcurrentClonesDoNotTearRowsOrFiles) {
  // The guard is set once for the whole test; the switches are global, so the threads below share
  // them and must not change them.
  SwitchGuard on(true, false, true, true);
  constexpr int kClones = 4;
  constexpr int kRuns = 6;
  RtGraph g;
  Prepare(g);
  std::vector<std::unique_ptr<RtGraph>> clones;
  std::vector<std::unique_ptr<Request>> requests;
  for (int c = 0; c < kClones; ++c) {
    clones.emplace_back(g.Clone());
    // A clone is given a pool of its own here, so the runs meet in the diagnostics and not in a
    // shared allocator.
    ASSERT_EQ(clones.back()->SetRunSource(CreateMemPool(0, 1 << 20)), HX_SUCCESS);
    // A different scale per clone makes the dumped tensors differ, so a file mixed from two runs
    // matches none of them.
    requests.emplace_back(std::make_unique<Request>(static_cast<float>(c + 1)));
  }
  // One int per clone, written by its own thread and read after the joins, so no lock is needed.
  std::vector<int> failures(kClones, 0);
  {
    CaptureStdout out;
    std::vector<zn_test::BoundedThread> threads;
    for (int c = 0; c < kClones; ++c) {
      // The clone number is captured by value: a reference would follow the loop counter while the
      // threads are running.
      threads.emplace_back([&, c] {
        for (int i = 0; i < kRuns; ++i)
          if (clones[c]->Run(requests[c]->io, requests[c]->info) != HX_SUCCESS) ++failures[c];
      });
    }
    // The joins come before the output is read and the stream restored; a thread still running
    // could print outside the capture.
    for (auto& t : threads) t.Join("runs of the clones");
    const auto lines = LinesOf(out.Text());
    EXPECT_EQ(lines.size(), static_cast<size_t>(kClones * kRuns));
    for (const auto& line : lines) EXPECT_EQ(line.rfind("**** [model] graph sum: ", 0), 0u) << line;
  }
  for (int c = 0; c < kClones; ++c) {
    EXPECT_EQ(failures[c], 0);
    requests[c]->ExpectOutput(static_cast<float>(c + 1));
  }
  const auto rows = LinesOf(ReadAll("./sim/simdata_new/maingraph_layer_info.csv"));
  // Five tensors per run: 4 clones * 6 runs * 5 = 120 rows. This table grows with every run.
  EXPECT_EQ(rows.size(), static_cast<size_t>(kClones * kRuns * 5));
  for (const auto& row : rows) {
    EXPECT_NE(std::find(std::begin(kInfoRows), std::end(kInfoRows), row), std::end(kInfoRows)) << row;
  }
  // The last writer of each file wins, whole: one of the clones' runs.
  const std::string y = ReadAll("./sim/simdata_new/y.bin");
  bool matched = false;
  for (int c = 0; c < kClones && !matched; ++c) {
    std::vector<float> want(6);
    // The same sum as in ExpectOutput with i + 1 taken out: for clone 0 the first element is 1 *
    // (1 + 10 + 100) = 111.
    for (int i = 0; i < 6; ++i) want[i] = static_cast<float>(i + 1) * (c + 1 + 10.0f + 100.0f);
    matched = y == Floats(want);
  }
  EXPECT_TRUE(matched) << y.size();
  const auto cost = LinesOf(ReadAll("model_op_cost.csv"));
  // The cost table is replaced and not extended: it holds the header and three rows of one run,
  // where adding up 24 runs would give 73 lines.
  EXPECT_EQ(cost.size(), 4u);
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator("./sim/simdata_new/")) entries += e.is_regular_file();
  EXPECT_EQ(entries, 6u) << "five tensor files and the info table, no temporary files";
}

// The switches as the library reads them from ./rt_config.json at load: a
// child of this test runs the sample model in a directory whose configuration
// sets all four bits and the info level of the console logger.
TEST_F(GraphTest, ConfiguredSwitchesDriveARunEndToEnd) {
  // The test runs twice: the parent starts its own program again with this variable set, and the
  // child takes this branch and returns before it could start another child.
  if (std::getenv("ZN_RTGRAPH_E2E_CHILD") != nullptr) {
    ASSERT_TRUE(hw_perf_stat && g_print_op_layer_info_enable && g_dump_io_data_enable && g_dump_perf_info_enable);
    RtGraph g;
    Prepare(g);
    Request r;
    ASSERT_EQ(g.Run(r.io, r.info), HX_SUCCESS);
    r.ExpectOutput();
    // Ends the logger before the child leaves, since the parent reads the log lines from the
    // captured output.
    runtime::log::LogMananger::Instance().Shutdown();
    return;
  }
  std::filesystem::create_directory("e2e");
  // 15 is 8 + 4 + 2 + 1, one bit for each switch. The file has to exist before the child starts,
  // because the library reads it while loading.
  std::ofstream("e2e/rt_config.json") << R"({"rt_basic": {"znrt_hw_perf_stat": 15,
      "logger": {"console": {"level": 2}, "file": {"level": 6}}}})";
  const pid_t pid = fork();
  // A plain fork would keep the switches the parent has already loaded, hence the exec below,
  // which loads the library again in the new directory.
  if (pid == 0) {
    // Opened before chdir, because the path is relative to the parent's directory. Both streams go
    // to this one file.
    const int fd = ::open("e2e/out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    // The exit codes 3 and 4 tell a failed chdir from a failed exec. _exit skips the parent's exit
    // handlers and the stdio buffers the child has inherited.
    if (chdir("e2e") != 0) _exit(3);
    setenv("ZN_RTGRAPH_E2E_CHILD", "1", 1);
    // The link names the running program whatever the current directory is, and the filter keeps
    // the child to this one test.
    execl("/proc/self/exe", "graph_test", "--gtest_filter=GraphTest.ConfiguredSwitchesDriveARunEndToEnd", nullptr);
    _exit(4);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string out = ReadAll("e2e/out.txt");
  // The exit status means something only if the child ended normally, so that is tested first. A
  // failed check in the child gives a status other than 0, and its output is then shown here.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  ExpectRunDiagnostics("e2e", 1.0f);
  EXPECT_NE(out.find("**** [model] graph sum: "), std::string::npos) << out;
  const std::string& log = out;  // the console logger's lines
  // Fragments and not whole lines, since physical addresses differ from run to run.
  for (const char* line :
       {"layer_index : 1; layer_type : HXOpType::CUSTOM_OPERATOR; input_layer_list: a([ 2,3 ], type: "
        "HXSimType::SIM_FLOAT, PhyAddr: 0x",
        "layer_index : 2; layer_type : HXOpType::OP_RESHAPE; input_layer_list: s([ 2,3 ], type: HXSimType::SIM_FLOAT",
        "; output_layer_list: r([ 3,2 ], type: HXSimType::SIM_FLOAT", "layer_index : 3; layer_type : "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// Messages go to ./logs; Close() ends the logger and gives the file's text.
class LoggedGraphTest : public GraphTest {
 protected:
  // The log starts after the base has made the pool, so the text covers what the test itself does.
  // The optional delays making the LogFile until this point.
  void SetUp() override {
    GraphTest::SetUp();
    log_.emplace();
  }
  std::string Close() { return log_->Close(); }
  std::optional<zn_test::LogFile> log_;
};

// Provokes one failure at each stage, in the document, in a layer and in a run, and then looks for
// the messages together. The first two graphs are loaded as mdl; the third takes the name model
// from Prepare.
TEST_F(LoggedGraphTest, MessagesNameTheGraph) {
  json main = MainDoc();
  main.erase("model_version_info_map");
  RtGraph g;
  EXPECT_EQ(g.LoadGraph(Pack(main), ConstMem(0), 0, "mdl"), HX_MODEL_GRAPH_ATTR_ERROR);
  RtGraph h;
  ASSERT_EQ(h.LoadGraph(Pack(MainDoc()), ConstMem(0), 0, "mdl"), HX_SUCCESS);
  const json chunk = {{"layer_list", json::array({zn_test::ParseJson(R"({"layer_index": 1, "op_type": 100,
      "output_names": ["z"], "output_property": {"z": {}}, "attr": {}})")})}};
  EXPECT_EQ(h.LoadGraphLayers(0, Pack(chunk), 1), HX_MODEL_CREATE_OP_ERROR);
  RtGraph r;
  Prepare(r);
  Request q;
  q.io.GetAllIO().erase("a");
  EXPECT_EQ(r.Run(q.io, q.info), HX_INFER_INPUT_IS_EMPTY);
  // Closing ends the logger, so it has to follow the last call whose message is expected.
  const std::string log = Close();
  for (const char* line : {"[error] Json data does not have key(model_version_info_map)!",
                           "[error] mdl main graph don't exsit model version info map.!",
                           "[error] mdl SIM op (HXOpType::OP_V_PRELU_ALGO) not support!",
                           "[error] mdl create op fail, op type:", "[error] model Graph input(a) not set!",
                           "[error] model Set graph input io is faild!"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

}  // namespace

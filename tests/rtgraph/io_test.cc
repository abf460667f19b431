// Run tensors, caller tensor sets, run pools, inference pools, document
// helpers, attribute base records, conversion to description layers, and the
// diagnostic switches and name tables.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging.h"
#include "rtgraph/infer_thread_pool.h"
#include "rtgraph/json_helper.h"
#include "rtgraph/rt_convert.h"
#include "rtgraph/rt_debug.h"
#include "rtgraph/rt_io.h"
#include "rtgraph/rt_mem_pool.h"
#include "rtgraph/rt_op_attr.h"
#include "zn_test/bounded_wait.h"
#include "zn_test/json_text.h"

namespace {

using namespace rt_graph;

// Stores into the one configuration object of the process and puts nothing back, so a value stays
// in force for tests that run later. A test that depends on a key has to set it itself, before the
// object that reads it is made.
void SetConfig(const std::vector<std::string>& path, int value) {
  rt_service::RtConfigPaser::Instance().SetCfgVal(path, value);
}

// Takes bytes as given and does not work it out from shape and dtype, so a test can build a tensor
// whose fields disagree. Strides stay unset. Each call makes its own RtIOData; vir is only
// borrowed, so the caller's buffer must live as long as the tensor is used.
RtIOTensor MakeTensor(int dtype, std::vector<int64_t> shape, int64_t bytes, uint64_t phy = 0, void* vir = nullptr) {
  RtIOTensor t;
  t.dtype = dtype;
  t.shape = std::move(shape);
  t.bytes = bytes;
  t.data = std::make_shared<RtIOData>();
  t.data->phy_address = phy;
  t.data->vir_address = vir;
  return t;
}

// ---- Run tensors ----

TEST(RtIOTensorTest, SizesAndStrides) {
  // An empty shape is a scalar: the empty product is 1 element, hence 4 bytes for dtype 3. It must
  // not be mistaken for a shape that has no elements.
  EXPECT_EQ(RtIOTensorHelper::GetDataSize(std::vector<int64_t>{}), 1);
  EXPECT_EQ(RtIOTensorHelper::GetBytes(std::vector<int64_t>{}, 3), 4);
  struct Case {
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
  };
  // Strides count elements, not bytes, and are built from the last dimension back: for {2, 3, 4}
  // they are 1, then 4, then 3 * 4 = 12. One zero dimension turns every stride to 0, the last one
  // too.
  for (const Case& c : std::vector<Case>{{{2, 3, 4}, {12, 4, 1}}, {{5}, {1}}, {{2, 0, 3}, {0, 0, 0}}, {{}, {}}}) {
    RtIOTensor t = MakeTensor(3, c.shape, 0);
    RtIOTensorHelper::UpdateStrides(t);
    EXPECT_EQ(t.strides, c.strides);
  }
  // Pairs of dtype code and element size in bytes. Codes outside the table, here 5 and -1, have
  // size 0.
  const int sizes[][2] = {{0, 1}, {1, 1}, {33, 1}, {2, 2}, {34, 2}, {3, 4}, {4, 4}, {36, 4}, {8, 8}, {35, 8}, {40, 8}, {5, 0}, {-1, 0}};
  for (const auto& s : sizes) EXPECT_EQ(RtIOTensorHelper::GetElementSize(s[0]), s[1]) << s[0];
  // An unknown dtype gives 4 elements * 0 bytes = 0, which differs from the -1 of a size that
  // cannot be held. Code 35 has 8-byte elements, so {2, 3} gives 6 * 8 = 48.
  EXPECT_EQ(RtIOTensorHelper::GetBytes(MakeTensor(5, {2, 2}, 0)), 0);
  EXPECT_EQ(RtIOTensorHelper::GetBytes(MakeTensor(35, {2, 3}, 0)), 48);
  // No size wraps: a shape no memory holds has none (-1), and its strides are 0.
  const std::vector<int64_t> wraps = {int64_t{1} << 62, 4};  // 2^64 elements: 0 when wrapped
  EXPECT_EQ(RtIOTensorHelper::GetDataSize(wraps), -1);
  EXPECT_EQ(RtIOTensorHelper::GetBytes(wraps, 3), -1);
  const std::vector<int64_t> count_fits = {int64_t{1} << 61};  // 2^63 bytes of float32
  // Elements and bytes need separate overflow checks: 2^61 elements fit in int64_t, but times 4
  // they make 2^63, one more than its largest value.
  EXPECT_EQ(RtIOTensorHelper::GetDataSize(count_fits), int64_t{1} << 61);
  EXPECT_EQ(RtIOTensorHelper::GetBytes(count_fits, 3), -1);
  // The same check from the accepted side: 2^59 elements * 8 bytes = 2^62 still fits and must come
  // back exact.
  EXPECT_EQ(RtIOTensorHelper::GetBytes(std::vector<int64_t>{int64_t{1} << 59}, 35), int64_t{1} << 62);
  // A negative dimension gets the same -1 as an overflow, so callers have one value to test for.
  EXPECT_EQ(RtIOTensorHelper::GetDataSize(std::vector<int64_t>{2, -1}), -1);
  EXPECT_EQ(RtIOTensorHelper::GetBytes(std::vector<int64_t>{2, -1}, 3), -1);
  RtIOTensor t = MakeTensor(3, wraps, 0);
  RtIOTensorHelper::UpdateStrides(t);
  EXPECT_EQ(t.strides, (std::vector<int64_t>{0, 0}));
}

TEST(RtIOTensorTest, ConvertDataTypeTable) {
  // The last four codes, 5, -1, 41 and 37, have no type of their own and fall back to HX_Float32.
  // GetElementSize treats 5 and -1 differently and returns 0 for them, so the two functions cannot
  // stand in for each other.
  const int table[][2] = {{0, HX_Bool},     {1, HX_Uint8},   {2, HX_Uint16},  {3, HX_Float32},
                          {4, HX_Uint32},   {8, HX_Uint64},  {33, HX_Int8},   {34, HX_Int16},
                          {35, HX_Float64}, {36, HX_Int32},  {40, HX_Int64},  {5, HX_Float32},
                          {-1, HX_Float32}, {41, HX_Float32}, {37, HX_Float32}};
  for (const auto& r : table) EXPECT_EQ(ConvertDataType(r[0]), r[1]) << r[0];
}

TEST(RtLayerIOTest, SetGetAndAsyncStates) {
  RtLayerIO io;
  EXPECT_EQ(io.GetIO("x"), nullptr);
  io.SetIO("x", MakeTensor(3, {1}, 4));
  // Setting a name again replaces its tensor: one entry remains, with dtype 36 and 16 bytes from
  // this second call.
  io.SetIO("x", MakeTensor(36, {2, 2}, 16));
  ASSERT_EQ(io.GetAllIO().size(), 1u);
  ASSERT_NE(io.GetIO("x"), nullptr);
  EXPECT_EQ(io.GetIO("x")->dtype, 36);
  const RtLayerIO& cio = io;
  EXPECT_EQ(cio.GetIO("x")->bytes, 16);

  try {
    RtLayerIO::RtLayerIOImpl::Wait(io);
    FAIL() << "no stored run";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::no_state);
  }
  std::packaged_task<RtLayerErrInfo()> task([] { return RtLayerErrInfo{HX_INFER_SW_OP_RUN_ERROR, "bad"}; });
  // The future has to be taken before the task is moved into the thread below. Both share one
  // state, so Wait sees the result wherever the task runs. A failed run comes back as a value with
  // code and message, not as an exception.
  RtLayerIO::RtLayerIOImpl::SetRunStatus(io, task.get_future());
  std::thread runner(std::move(task));
  const RtLayerErrInfo r = RtLayerIO::RtLayerIOImpl::Wait(io);
  runner.join();
  EXPECT_EQ(r.code, HX_INFER_SW_OP_RUN_ERROR);
  EXPECT_EQ(r.message, "bad");
  // Wait uses up the stored run, so a second Wait on the same set is back to having no run and
  // throws.
  EXPECT_THROW(RtLayerIO::RtLayerIOImpl::Wait(io), std::future_error);

  // A task destroyed unrun: broken promise, and the set is free again.
  {
    std::packaged_task<RtLayerErrInfo()> dropped([] { return RtLayerErrInfo{}; });
    RtLayerIO::RtLayerIOImpl::SetRunStatus(io, dropped.get_future());
  }
  try {
    RtLayerIO::RtLayerIOImpl::Wait(io);
    FAIL() << "broken promise expected";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
  EXPECT_THROW(RtLayerIO::RtLayerIOImpl::Wait(io), std::future_error);
}

// ---- Run pools ----

TEST(MemPoolTest, DevicePoolsAreIndependent) {
  auto a = CreateMemPool(0, 1 << 20);
  auto b = CreateMemPool(0, 1 << 20);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  unsigned long pa = 0, pb = 0;
  void *va = nullptr, *vb = nullptr;
  // Malloc and Free of a pool return 1 for success and 0 for refusal, while the HXDevMem calls in
  // the next test return 0 for success.
  ASSERT_EQ(a->Malloc(4096, pa, &va), 1);
  ASSERT_EQ(b->Malloc(4096, pb, &vb), 1);
  EXPECT_NE(pa, pb);
  // The refused Free must also leave the block alone, which the Free by its own pool on the next
  // line confirms by still returning 1.
  EXPECT_EQ(b->Free(reinterpret_cast<void*>(pa)), 0) << "a block of one pool is unknown to the other";
  EXPECT_EQ(a->Free(reinterpret_cast<void*>(pa)), 1);
}

TEST(MemPoolTest, PoolOverCallerBlock) {
  void* phy = nullptr;
  ASSERT_EQ(HXDevMemMalloc(&phy, 8192, 0u), 0);
  void* handle = nullptr;
  ASSERT_EQ(HXGetResource(0u, &handle), 0);
  HX_DeviceMem mem;
  // Clears the fields that are not set below, so the pool does not see leftover stack bytes in
  // them.
  std::memset(&mem, 0, sizeof mem);
  mem.resource = *static_cast<znmem_resource_struct*>(handle);
  mem.dev_id = 0;
  mem.phy_address = reinterpret_cast<uintptr_t>(phy);
  mem.mem_size = 8192;
  // The pool made here is destroyed at the end of this statement. The caller's own HXDevMemFree at
  // the end still succeeds, so the pool uses the block without taking ownership of it.
  EXPECT_TRUE(CreateMemPool(mem));
  struct Case {
    uint64_t phy_shift;
    uint64_t size;
  };
  // Each row spoils one thing in a description that was accepted at 8192 bytes: the start is moved
  // by 64, or the size is 100, 0 or 4000, none of them a positive multiple of 4096.
  for (const Case& c : std::vector<Case>{{64, 4096}, {0, 100}, {0, 0}, {0, 4000}}) {
    HX_DeviceMem bad = mem;
    bad.phy_address += c.phy_shift;
    bad.mem_size = c.size;
    EXPECT_FALSE(CreateMemPool(bad)) << c.phy_shift << " " << c.size;
  }
  EXPECT_EQ(HXDevMemFree(phy, 0u), 0);
}

// ---- Inference pools ----

TEST(InferPoolTest, DefaultCountSharedPoolAndQueueLength) {
  // An unreadable count (here a text) gives the default of 8 workers.
  rt_service::RtConfigPaser::Instance().SetCfgVal({"rt_basic", "znrt_runner_pool"}, std::string("many"));
  auto& m = InferThreadPoolManager::GetInstance();
  // The worker count is fixed when a device's pool is first made, so the configuration has to be
  // written before this call. Later requests return the same pool.
  InferThreadPool* p = m.GetInferThreadPool(0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->WorkerCount(), 8u);
  EXPECT_EQ(m.GetInferThreadPool(0), p);
  // The length may be asked for before this test requests a pool for device 7, and is then 0.
  EXPECT_EQ(GetDeviceInferQueueLength(7), 0);
  EXPECT_EQ(m.GetInferThreadPool(7)->WorkerCount(), 8u);
}

TEST(InferPoolTest, ConfiguredCountsBelowOneAndAboveCap) {
  struct Case {
    int configured;
    size_t workers;
  };
  // A device keeps the pool it was first given, so each row takes a new device number. Otherwise
  // the later rows would see the count of the first.
  int dev = 100;
  // Counts below 1 are not raised to 1 but replaced by the default of 8. Large counts are cut to
  // 256.
  for (const Case& c : std::vector<Case>{{0, 8}, {-3, 8}, {3, 3}, {100000, 256}}) {
    SetConfig({"rt_basic", "znrt_runner_pool"}, c.configured);
    EXPECT_EQ(InferThreadPoolManager::GetInstance().GetInferThreadPool(dev++)->WorkerCount(), c.workers)
        << c.configured;
  }
}

TEST(InferPoolTest, ConcurrentFirstRequestsMakeOnePool) {
  // Sized in advance so that each thread writes only its own slot and needs no lock. The slots are
  // read only after all threads have been joined.
  std::vector<InferThreadPool*> got(8);
  std::vector<zn_test::BoundedThread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&got, i] { got[i] = InferThreadPoolManager::GetInstance().GetInferThreadPool(42); });
  for (auto& t : ts) t.Join("a first request for a device's pool");
  for (auto* p : got) EXPECT_EQ(p, got[0]);
}

TEST(InferPoolTest, BatchOrderLengthAndStop) {
  // With a single worker, tasks run one after another, so the order in which they were queued can
  // be checked.
  InferThreadPool pool(1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> started{false};
  std::vector<int> order;
  std::mutex m;
  pool.Enqueue({[&] {
    started = true;
    gate.wait();
  }});
  // The worker must already hold the first task. If that task were still queued, Length below
  // would count it and give 4 instead of 3.
  zn_test::AwaitOrEnd([&] { return started.load(); }, "the pool's worker to take the first task");
  std::vector<std::function<void()>> batch;
  for (int i = 0; i < 3; ++i)
    batch.push_back([&, i] {
      std::lock_guard<std::mutex> l(m);
      order.push_back(i);
    });
  pool.Enqueue(batch);
  // Length counts waiting tasks only: the one blocked on the gate has left the queue, and the
  // batch of 3 remains.
  EXPECT_EQ(pool.Length(), 3);
  release.set_value();
  // A length of 0 means that the last task was taken, not that it has finished.
  zn_test::AwaitOrEnd([&] { return pool.Length() == 0; }, "the pool to take the batch");
  // Stop has to wait for the task in progress, since order is read below without the lock. The
  // tasks also refer to locals declared after the pool, which are destroyed before it.
  pool.Stop();
  EXPECT_EQ(order.size(), 3u);
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<int>(i));

  // Without workers nothing takes the task. Stop neither runs nor drops it, so the length stays 1,
  // and a second Stop does no harm.
  InferThreadPool idle(0);
  bool ran = false;
  idle.Enqueue({[&] { ran = true; }});
  idle.Stop();
  idle.Stop();
  EXPECT_EQ(idle.Length(), 1);
  EXPECT_FALSE(ran);
}

// ---- Document helpers ----

TEST(JsonHelperTest, StreamsFilesAndKeys) {
  // Starts as 5 so that a write by the failed parse would show.
  json out = 5;
  std::string msgpack_bytes;
  for (auto b : json::to_msgpack(json{{"a", 1}})) msgpack_bytes.push_back(static_cast<char>(b));
  // The last argument selects the format: 1 reads MessagePack, 0 reads JSON text. In both, a byte
  // left over after the value makes the stream form fail.
  EXPECT_FALSE(ParserFileToJson(std::stringstream(msgpack_bytes + "x"), out, 1));
  EXPECT_EQ(out, 5) << "a failed parse leaves the value";
  std::stringstream ok(msgpack_bytes);
  EXPECT_TRUE(ParserFileToJson(std::move(ok), out, 1));
  EXPECT_EQ(out["a"], 1);
  EXPECT_TRUE(ParserFileToJson(std::stringstream("{}"), out, 0));
  EXPECT_TRUE(out.is_object() && out.empty());
  EXPECT_FALSE(ParserFileToJson(std::stringstream("{}x"), out, 0));

  // The form that takes a path is more lenient than the stream form: it reads the first value and
  // accepts the x after it. The temporary stream closes at the end of the statement, so the text
  // is in the file before it is read.
  std::ofstream("doc.json") << "{}x";
  out = 1;
  EXPECT_TRUE(ParserFileToJson("doc.json", out));
  EXPECT_TRUE(out.is_object());
  EXPECT_FALSE(ParserFileToJson("missing.json", out));
  std::ofstream("bad.json") << "{\"a\":";
  EXPECT_FALSE(ParserFileToJson("bad.json", out));

  EXPECT_TRUE(CheckJsonKey("a", json{{"a", 1}}));
  EXPECT_FALSE(CheckJsonKey("b", json{{"a", 1}}));
  // A document that is not an object simply has no keys; the answer is false, not an exception.
  EXPECT_FALSE(CheckJsonKey("a", json::array({1})));
}

TEST(JsonHelperTest, OptionalScalars) {
  bool flag = true;
  testing::internal::CaptureStderr();
  // A value of the wrong type, here a number for a bool, is reported on stderr and leaves the
  // target as it was.
  JsonToAttr("f", json{{"f", 1}}, flag);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("parse(f) from json object is faild"), std::string::npos);
  EXPECT_TRUE(flag);
  // A missing key is not handled like a wrong type: the target is reset, so flag goes from true to
  // false.
  JsonToAttr("g", json{{"f", 1}}, flag);
  EXPECT_FALSE(flag);
  unsigned long n = 9;
  // Fractions are cut off, not rounded: 3.7 becomes 3.
  JsonToAttr("n", json{{"n", 3.7}}, n);
  EXPECT_EQ(n, 3u);
  testing::internal::CaptureStderr();
  JsonToAttr("n", json{{"n", true}}, n);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(n, 3u) << "a boolean is no number";
}

TEST(JsonHelperTest, IOProperties) {
  std::unordered_map<std::string, RtIOInfo> props;
  // The entries cover the optional parts: a has an offset but is not static, b has no description
  // at all, c gives its shape as a bare number, and d gives its shape as an object.
  json doc = zn_test::ParseJson(R"({"p": {
      "a": {"data_type": 3, "is_static_data": false, "static_offset": 64, "static_bytes": 16,
            "static_shape": [2, 2], "need_flush": true, "reuse_name": "r", "has_mem_reuse": true},
      "b": null,
      "c": {"is_static_data": true, "static_offset": 128, "data_offset": 8, "static_shape": 7},
      "d": {"static_shape": {"x": 1, "y": 5}}}})");
  ASSERT_TRUE(JsonIOInfoToConstProperty("p", doc, props));
  ASSERT_EQ(props.size(), 4u);
  EXPECT_EQ(props["a"].data_type, 3);
  // The 64 in the document is ignored because is_static_data is false. Entry c is static and keeps
  // its 128.
  EXPECT_EQ(props["a"].static_offset, 0u);
  EXPECT_EQ(props["a"].static_bytes, 16u);
  EXPECT_EQ(props["a"].static_shape, (std::vector<int64_t>{2, 2}));
  EXPECT_TRUE(props["a"].need_flush);
  EXPECT_TRUE(props["a"].has_mem_reuse);
  EXPECT_EQ(props["a"].reuse_tensor_name, "r");
  // A null entry still yields a property with default values, which is why the count above is 4
  // and not 3.
  EXPECT_EQ(props["b"].data_type, 0);
  EXPECT_EQ(props["c"].static_offset, 128u);
  EXPECT_EQ(props["c"].data_offset, 8u);
  // A single number becomes a shape of one dimension, and an object gives its values in key order,
  // so x and y yield {1, 5}.
  EXPECT_EQ(props["c"].static_shape, (std::vector<int64_t>{7}));
  EXPECT_EQ(props["d"].static_shape, (std::vector<int64_t>{1, 5}));

  // These two flags do not come from the document. Parsing again into the same map clears them, so
  // code that sets them must do so after the parse.
  props["a"].is_graph_input_io = true;
  props["a"].is_graph_output_io = true;
  ASSERT_TRUE(JsonIOInfoToConstProperty("p", doc, props));
  EXPECT_FALSE(props["a"].is_graph_input_io);
  EXPECT_FALSE(props["a"].is_graph_output_io);

  // A section that is absent counts as success. A section or shape element of the wrong type
  // throws instead of returning false, so callers need to be ready for both.
  EXPECT_TRUE(JsonIOInfoToConstProperty("absent", doc, props));
  EXPECT_THROW(JsonIOInfoToConstProperty("p", zn_test::ParseJson(R"({"p": {"a": {"static_shape": ["x"]}}})"), props),
               json::type_error);
  EXPECT_THROW(JsonIOInfoToConstProperty("p", zn_test::ParseJson(R"({"p": 3})"), props), json::type_error);
}

// ---- Attribute base ----

TEST(RtOpAttrTest, ThresholdFromConfigurationAndSharedPool) {
  // Has to come before SetConfig: the threshold is read when an object is constructed, and without
  // a configured value it is the largest int.
  EXPECT_EQ(RtOpAttr().tcm_size_threshold, 2147483647);
  SetConfig({"rt_basic", "tcm_size_threshold"}, 128);
  RtOpAttr a;
  EXPECT_EQ(a.tcm_size_threshold, 128);
  a.mem_pool = CreateMemPool(0, 4096);
  ASSERT_TRUE(a.mem_pool);
  // Copying shares the pool and does not make a second one. After a.mem_pool is reset the copy
  // holds the last reference, so the pool lives until the copy is deleted.
  auto* copy = new RtOpAttr(a);
  std::weak_ptr<rts_server_front::HXDynamicMemAllocator> weak = a.mem_pool;
  a.mem_pool.reset();
  EXPECT_FALSE(weak.expired());
  delete copy;
  EXPECT_TRUE(weak.expired());
}

// ---- Conversion and derivation ----

TEST(ConvertTest, ReshapeDerivationRoundTrip) {
  auto pool = CreateMemPool(0, 1 << 20);
  ASSERT_TRUE(pool);
  std::vector<float> host(12, 1.0f);
  RtIOMap io;
  io["in"] = MakeTensor(3, {2, 6}, 48, 0x1000, host.data());
  // The output has an address but neither shape nor size; the derivation has to fill in both.
  io["out"] = MakeTensor(3, {}, 0, 0x2000, nullptr);
  auto attr = std::make_shared<HXReshapeAttr>();
  // The -1 stands for the dimension to be computed: 2 * 6 = 12 elements, 12 / 3 = 4. The result
  // {3, 4} then has 12 * 4 = 48 bytes.
  attr->targetShape_ = {3, -1};
  std::shared_ptr<HXCommonAttr> base = attr;
  ASSERT_TRUE(OpShapeDerived(zndriver::OP_RESHAPE, io, {"in"}, {"out"}, base, pool));
  EXPECT_EQ(io["out"].shape, (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(io["out"].bytes, 48);
  EXPECT_EQ(io["out"].data->phy_address, 0x2000u) << "addresses stay as bound";
}

TEST(ConvertTest, ConstantDataMovesToThePoolOnce) {
  auto pool = CreateMemPool(0, 1 << 20);
  ASSERT_TRUE(pool);
  std::vector<uint8_t> bytes = {1, 2, 3, 4};
  RtIOMap io;
  // The constant starts with host data and no device address. Conversion has to give it memory
  // from the pool, copy the 4 bytes and record the new addresses in the tensor, which the layer
  // then uses.
  io["c"] = MakeTensor(1, {4}, 4, 0, bytes.data());
  io["c"].is_const_output = true;
  io["o"] = MakeTensor(1, {4}, 4);
  LayerList in, out;
  std::vector<std::string> ins{"c"}, outs{"o"};
  ASSERT_TRUE(ConvertRtIoTensro2HXLayer(pool, io, ins, outs, in, out, zndriver::OP_RESHAPE));
  const uint64_t phy = io["c"].data->phy_address;
  ASSERT_NE(phy, 0u);
  EXPECT_EQ(std::memcmp(io["c"].data->vir_address, bytes.data(), 4), 0);
  EXPECT_EQ(in[0]->deviceAddr_, phy);
  // The second conversion finds the address set by the first and keeps it. Another copy would take
  // pool memory on every run and move the constant.
  ASSERT_TRUE(ConvertRtIoTensro2HXLayer(pool, io, ins, outs, in, out, zndriver::OP_RESHAPE));
  EXPECT_EQ(io["c"].data->phy_address, phy);
}

TEST(ConvertTest, RefusalsAndFailures) {
  // An empty pool pointer is enough here, since both tensors already have device addresses and
  // nothing has to be placed.
  PoolPtr pool;
  RtIOMap io;
  io["i"] = MakeTensor(3, {1}, 4, 0x1000);
  io["o"] = MakeTensor(3, {1}, 4, 0x2000);
  LayerList in, out;
  std::vector<std::string> ins{"i"}, outs{"o"}, none;
  EXPECT_FALSE(ConvertRtIoTensro2HXLayer(pool, io, ins, none, in, out, zndriver::OP_RESHAPE));
  // 2^31 is one more than the largest 32-bit signed value. Each refusal below first undoes the
  // previous change, so only one cause is present at a time.
  io["i"].shape = {int64_t(1) << 31};
  EXPECT_FALSE(ConvertRtIoTensro2HXLayer(pool, io, ins, outs, in, out, zndriver::OP_RESHAPE))
      << "a dimension that does not fit 32 bits is refused";
  io["i"].shape = {1};
  // 2^32 bytes is one more than 32 unsigned bits can hold, so the byte count is limited as well as
  // the dimensions.
  io["i"].bytes = int64_t(1) << 32;
  in.clear();
  EXPECT_FALSE(ConvertRtIoTensro2HXLayer(pool, io, ins, outs, in, out, zndriver::OP_RESHAPE));
  io["i"].bytes = 4;
  // An output carrying the batch loop's slice mark is refused for this operator even though its
  // address, shape and size are fine.
  io["o"].data->loop_mark = kBatchLoopSliceMark;
  in.clear();
  EXPECT_FALSE(ConvertRtIoTensro2HXLayer(pool, io, ins, outs, in, out, zndriver::OP_RESHAPE));
  io["o"].data->loop_mark = 0;

  // A reasoner answer of the wrong length, and an empty derived shape.
  in.clear();
  out.clear();
  ASSERT_TRUE(ConvertRtIoTensro2HXLayer(pool, io, ins, outs, in, out, zndriver::OP_RESHAPE));
  std::shared_ptr<HXCommonAttr> none_attr;
  // Lists the same layer twice, so two outputs are given where the operator answers for one.
  // Taking it off again lets the next call fail for the other reason.
  out.push_back(out[0]);
  EXPECT_FALSE(ShapeDerivedOpOutput(zndriver::OP_RESHAPE, none_attr, in, out));
  out.pop_back();
  EXPECT_FALSE(ShapeDerivedOpOutput(zndriver::OP_RESHAPE, none_attr, in, out));
  // Writing layers back needs each name to be present in the map already; an unknown name is
  // refused.
  std::vector<std::string> wrong{"x"};
  EXPECT_FALSE(ConvertHXLayerToRtIoTensor(io, wrong, out));
}

TEST(ConvertTest, InputChecks) {
  RtIOMap io;
  // Each entry but the scalar lacks one thing: a nonzero dimension, an address or a byte count. An
  // empty shape is valid, while a zero dimension is not, even with bytes and address present.
  io["zero_dim"] = MakeTensor(3, {2, 0}, 8, 0x1000);
  io["scalar"] = MakeTensor(3, {}, 4, 0x1000);
  io["no_mem"] = MakeTensor(3, {1}, 4);
  io["no_bytes"] = MakeTensor(3, {1}, 0, 0x1000);
  EXPECT_FALSE(CheckInputParams("zero_dim", io));
  EXPECT_TRUE(CheckInputParams("scalar", io));
  EXPECT_FALSE(CheckInputParams("no_mem", io));
  EXPECT_FALSE(CheckInputParams("no_bytes", io));
  EXPECT_FALSE(CheckInputParams("absent", io));
  // An empty list passes because there is nothing to object to. In a list, one bad input is enough
  // to fail the whole.
  EXPECT_TRUE(CheckInputParams(std::vector<std::string>{}, io));
  EXPECT_FALSE(CheckInputParams(std::vector<std::string>{"scalar", "no_mem"}, io));
}

// ---- Diagnostics: switches, names, CSV ----

TEST(DiagnosticsTest, NameTables) {
  EXPECT_EQ(HXOpTypeStringName.size(), 292u);
  const std::pair<int, const char*> ops[] = {{2, "HXOpType::OP_M_CONV_8"},   {69, "HXOpType::OP_RESHAPE"},
                                             {238, "HXOpType::CUSTOM_OPERATOR"}, {244, "HXOpType::OP_LOOP"},
                                             {270, "HXOpType::OP_RUN_VORDA"}, {272, "HXOpType::OP_BATCHLOOP"},
                                             {293, "HXOpType::OP_CYCLEPAD"}, {0, ""}, {1, ""}, {294, ""}};
  for (const auto& [code, name] : ops) EXPECT_EQ(OpTypeToStringName(code), name) << code;
  EXPECT_EQ(HXOpTypeStringName.size(), 292u) << "lookups add no rows";
  EXPECT_EQ(SimDataTypeToStringName(3), "HXSimType::SIM_FLOAT");
  for (int code : {5, 9, 37}) EXPECT_EQ(SimDataTypeToStringName(code), "");
  EXPECT_EQ(LayerInfoTableName(0), "maingraph_layer_info.csv");
  EXPECT_EQ(LayerInfoTableName(1), "subgraph_layer_info.csv");
  EXPECT_EQ(GetDumpSaveDir(), "./sim/simdata_new/");
  EXPECT_EQ(PerformanceStats::SaveCsvFilePath(), "./");
}

TEST(DiagnosticsTest, EnumNames) {
  using runtime::log::detail::get_enum_name;
  using runtime::log::detail::get_type_name;
  struct Case {
    std::string got, want;
  };
  // The flag asks for the short form, which keeps what follows the last "::". Codes from 0 to 511
  // without a name print as a cast, so "(rt_graph::HXOpType)0" shortens to "HXOpType)0", while
  // HX_DataType has no namespace to cut and keeps its opening parenthesis. Codes outside that
  // range, such as 512 and -1, print as the type name with the number in parentheses.
  const Case cases[] = {
      {get_enum_name(HXOpType(244), true), "OP_LOOP"},
      {get_enum_name(HXOpType(244), false), "rt_graph::HXOpType::OP_LOOP"},
      {get_enum_name(HXOpType(0), true), "HXOpType)0"},
      {get_enum_name(HXOpType(0), false), "(rt_graph::HXOpType)0"},
      {get_enum_name(HXOpType(297), true), "HXOpType)297"},
      {get_enum_name(HXOpType(511), true), "HXOpType)511"},
      {get_enum_name(HXOpType(512), false), "HXOpType::(512)"},
      {get_enum_name(HXOpType(-1), true), "HXOpType::(-1)"},
      {get_enum_name(HX_DataType(11), true), "HX_Float32"},
      {get_enum_name(HX_DataType(15), true), "(HX_DataType)15"},
      {get_enum_name(HX_DataType(512), true), "HX_DataType::(512)"},
      {get_enum_name(DynamicType(1), true), "TensorEngine"},
      {get_enum_name(DynamicType(2), false), "rt_graph::DynamicType::VectorEngine"},
      {get_enum_name(DynamicType(4), true), "DynamicType)4"},
      {get_enum_name(DynamicType(4), false), "(rt_graph::DynamicType)4"},
      {get_enum_name(DynamicType(-7), true), "DynamicType::(-7)"},
      {get_type_name<HXOpType>(), "HXOpType"},
      {get_type_name<HX_DataType>(), "HX_DataType"},
      {get_type_name<DynamicType>(), "DynamicType"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DiagnosticsTest, CsvRowsAndFileNames) {
  std::stringstream table;
  std::string name = "HXOpType::CUSTOM_OPERATOR (Add)";
  std::vector<std::string> ins{"a,b", "c"}, outs{"o"};
  const float cost = 1.5f;
  // Start and end are divided by 1000 for the microsecond columns: 2000 becomes 2 and 3500000
  // becomes 3500. The cost is written as passed in. The first row into an empty stream also writes
  // the header.
  RecordOpPerfCostTimeInfo(3, name, 2000, 3500000, cost, table, ins, outs);
  RecordOpPerfCostTimeInfo(4, name, 0, 0, cost, table, ins, outs);
  std::string header, row;
  std::getline(table, header);
  std::getline(table, row);
  EXPECT_EQ(header,
            "op_index,op_type,input_layer_list,output_layer_list,start_time_point(us),end_time_point(us),cost_time(ms)");
  // Each name in a list is followed by a semicolon. The input list is quoted because "a,b"
  // contains a comma that would split the column; the output list needs no quotes.
  EXPECT_EQ(row, "3,HXOpType::CUSTOM_OPERATOR (Add), \"a,b;c;\", o;, 2, 3500, 1.5");
  std::getline(table, row);
  EXPECT_EQ(row.substr(0, 2), "4,") << "one header only";
  // A field with quotes is enclosed in quotes and its inner ones are doubled. A line break also
  // calls for quoting but is kept as it is.
  EXPECT_EQ(CsvField("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(CsvField("a\nb"), "\"a\nb\"");
  // Names that are empty or mean a directory become "_", and a slash is replaced, so "../x" turns
  // into the plain file name ".._x" and cannot lead to another directory.
  const std::pair<const char*, const char*> names[] = {{"", "_"}, {".", "_"}, {"..", "_"}, {"a/b", "a_b"},
                                                       {"../x", ".._x"}, {"t0", "t0"}};
  for (const auto& [in, want] : names) EXPECT_EQ(SafeFileName(in), want);
}

// The switches are read while the library loads: each value runs in a child
// started in a directory whose rt_config.json holds it.
TEST(DiagnosticsTest, LoadTimeSwitches) {
  // Parent and child both run this test body; the variable tells them apart. The child prints what
  // its library load produced and leaves before it could start children of its own.
  const char* child = std::getenv("ZN_RTGRAPH_SWITCH_CHILD");
  if (child != nullptr) {
    std::printf("%d%d%d%d %d\n", hw_perf_stat.load(), g_print_op_layer_info_enable.load(),
                g_dump_io_data_enable.load(), g_dump_perf_info_enable.load(), znrt_hw_perf_value);
    // _Exit need not flush stdio buffers, so without this the line could be lost in the pipe.
    std::fflush(stdout);
    std::_Exit(0);
  }
  struct Case {
    const char* value;  // JSON text; null: no key
    const char* want;
  };
  // The digits show the four lowest bits, lowest first: 5 is binary 0101 and prints 1010. 16 sets
  // none of the four but is still kept as the value. -2 has every bit except the lowest, hence
  // 0111. A text instead of a number acts like a missing key.
  const Case cases[] = {{nullptr, "0000 0"}, {"15", "1111 15"}, {"16", "0000 16"}, {"5", "1010 5"},
                        {"8", "0001 8"},     {"-1", "1111 -1"}, {"-2", "0111 -2"}, {"\"3\"", "0000 0"}};
  for (const auto& c : cases) {
    // mkdtemp writes the final name into this array, so it must be writable and start from the
    // pattern again in each round.
    char dir[] = "swXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    {
      // The inner block closes the stream, so the configuration is complete on disk before the
      // child starts.
      std::ofstream cfg(std::string(dir) + "/rt_config.json");
      cfg << "{\"rt_basic\": {" << (c.value ? std::string("\"znrt_hw_perf_stat\": ") + c.value : "") << "}}";
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      // Has to happen before execl, because the configuration is read from the working directory
      // during loading. Codes 3 and 4 mark a failed chdir and a failed execl, and fail the status
      // check below.
      if (chdir(dir) != 0) _exit(3);
      setenv("ZN_RTGRAPH_SWITCH_CHILD", "1", 1);
      // A fork alone would inherit switches that are already set; only a new program image loads
      // the library again. The path is absolute, so the chdir does not affect it, and the filter
      // keeps the child to this one test.
      execl("/proc/self/exe", "io_test", "--gtest_filter=DiagnosticsTest.LoadTimeSwitches", nullptr);
      _exit(4);
    }
    // While the parent keeps its write end open, read never reports the end of the data and the
    // loop below would not finish.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Called only after the pipe is drained: a child blocked on a full pipe would never exit.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Searches instead of comparing, because the test framework prints its own lines to the same
    // output. The line break fixes the end of the number.
    EXPECT_NE(out.find(std::string(c.want) + "\n"), std::string::npos) << (c.value ? c.value : "(none)") << ": " << out;
  }
}

}  // namespace

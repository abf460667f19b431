// Graph documents through the runner's load with the operator library
// registered: a MessagePack main document, then a layer chunk in MessagePack
// or JSON, the load finished, the runner prepared on a memory pool and, when
// the input asks for it, one run with every graph input bound to caller
// memory on the emulated die.
//
// Input layout: byte 0 holds the switches (bit 0: chunk is MessagePack, else
// JSON; bit 1: prepare; bit 2: run; bits 3-5: the shape every graph input is
// given, from kInputShapes), bytes 1-2 the main document's length
// (little-endian), then the main document and the layer chunk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "rtgraph/rt_graph.h"
#include "rtgraph/rt_graph_impl.h"
#include "rtgraph/rt_mem_pool.h"

namespace {

using namespace rt_graph;

constexpr unsigned long kCallerBlockBytes = 1 << 16;
const std::vector<int64_t> kInputShapes[8] = {{16}, {2, 3}, {3, 2}, {6}, {1, 2, 3}, {1}, {}, {4, 4, 4}};

struct Die {
  std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool;
  HX_DeviceMem const_mem{};
  uint64_t caller_phy = 0;
  void* caller_vir = nullptr;
};

Die& TheDie() {
  static Die die = [] {
    Die d;
    d.pool = CreateMemPool(0, 1 << 22);
    if (!d.pool) std::abort();
    void* handle = nullptr;
    if (HXGetResource(0u, &handle) != 0 || handle == nullptr) std::abort();
    d.const_mem.resource = *static_cast<znmem_resource_struct*>(handle);
    d.const_mem.dev_id = 0;
    void* p = nullptr;
    if (HXDevMemMalloc(&p, kCallerBlockBytes, 0u) != 0) std::abort();
    d.caller_phy = reinterpret_cast<uintptr_t>(p);
    if (HXDevAddrMap(p, kCallerBlockBytes, &d.caller_vir, 0, 0u) != 0) std::abort();
    return d;
  }();
  return die;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  Die& die = TheDie();
  const uint8_t flags = data[0];
  const size_t main_len = std::min<size_t>(data[1] | (data[2] << 8), size - 3);
  const std::string main_doc(reinterpret_cast<const char*>(data + 3), main_len);
  const std::string chunk(reinterpret_cast<const char*>(data + 3 + main_len), size - 3 - main_len);

  RtGraph graph;
  if (graph.LoadGraph(std::stringstream(main_doc), die.const_mem, 0, "fuzz") != HX_SUCCESS) return 0;
  if (graph.LoadGraphLayers(0, std::stringstream(chunk), (flags & 1) ? 1 : 0) != HX_SUCCESS) return 0;
  if (graph.LoadConstData(nullptr, 0) != HX_SUCCESS) return 0;
  if (!(flags & 2)) return 0;
  if (graph.SetRunSource(die.pool) != HX_SUCCESS) return 0;
  if (!(flags & 4)) return 0;

  std::memset(die.caller_vir, 0, kCallerBlockBytes);
  RtLayerIO io;
  // Inputs share the front of the block, outputs its back half.
  const auto& properties = graph.impl()->const_property->layers_io_property;
  for (const std::string& name : graph.GetInputNames()) {
    RtIOTensor t;
    auto it = properties.find(name);
    t.dtype = it == properties.end() ? 3 : it->second.data_type;
    t.shape = kInputShapes[(flags >> 3) & 7];
    t.bytes = RtIOTensorHelper::GetBytes(t.shape, t.dtype);
    if (t.bytes <= 0 || t.bytes > static_cast<int64_t>(kCallerBlockBytes / 2)) t.bytes = 64;
    t.data = std::make_shared<RtIOData>();
    t.data->phy_address = die.caller_phy;
    io.SetIO(name, t);
  }
  for (const std::string& name : graph.GetOutputNames()) {
    RtIOTensor t;
    t.dtype = 3;
    t.bytes = kCallerBlockBytes / 2;
    t.data = std::make_shared<RtIOData>();
    t.data->phy_address = die.caller_phy + kCallerBlockBytes / 2;
    io.SetIO(name, t);
  }
  RtGraphRunInfo info;
  (void)graph.Run(io, info);
  return 0;
}

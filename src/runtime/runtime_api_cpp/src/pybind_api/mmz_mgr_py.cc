// MmzMgr of the Python module: allocation, mapping and host copies of
// device-memory blocks in the zone of each device.
#include "pybind_api/mmz_mgr_py.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/logging.h"
#include "pybind_api/pybind_api.h"
#include "tools/ARM/HXDevMem.h"
#include "znmem.h"

namespace znrt_py {

namespace {

// A block that MmzAlloc handed out and that is not freed yet.
struct Block {
  uint64_t size = 0;
  uint64_t generation = 0;  // tells a reallocation at the same address apart
  uint64_t runs = 0;        // runs holding the block (RunBlocks): not freed meanwhile
};

// A mapping that MmzMap made and that is not unmapped yet.
struct Mapping {
  uint64_t phy = 0;
  uint64_t size = 0;
};

// The allocation a handle record was returned for.
struct Handle {
  uint64_t phy = 0;
  uint64_t generation = 0;
};

// Process-wide state shared by every MmzMgr object. Guarded by the mutex
// (the interpreter lock is held too, but the deleter of records may run in
// any thread that drops the last reference).
struct MmzState {
  std::mutex mutex;
  znmem_resource_struct resource{-1, -1, -1};
  bool resource_open = false;
  std::map<uint64_t, Block> blocks;           // by physical address
  std::map<uintptr_t, Mapping> mappings;      // by mapped address
  std::map<uint64_t, uint64_t> freed;         // [start, end) freed by MmzFree, not handed out again
  std::unordered_map<const HX_DeviceMem*, Handle> handles;  // by the record's native address
  uint64_t next_generation = 1;
};

MmzState& State() {
  static MmzState* state = new MmzState();  // never destroyed: blocks may outlive the interpreter
  return *state;
}

uintptr_t VirAddress(const HX_DeviceMem& mem) { return reinterpret_cast<uintptr_t>(mem.vir_address); }

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

[[noreturn]] void Refuse(const char* operation, const std::string& why) {
  throw py::value_error(std::string(operation) + ": " + why);
}

// The entry of a map keyed by start address whose [start, start + length)
// holds address, or end().
template <typename Map, typename LengthOf>
typename Map::iterator Containing(Map& map, uint64_t address, LengthOf length_of) {
  auto it = map.upper_bound(static_cast<typename Map::key_type>(address));
  if (it == map.begin()) return map.end();
  --it;
  const uint64_t start = it->first;
  return address - start < length_of(it->second) ? it : map.end();
}

// The block of MmzAlloc that holds phy, or blocks.end().
std::map<uint64_t, Block>::iterator BlockHolding(MmzState& state, uint64_t phy) {
  return Containing(state.blocks, phy, [](const Block& b) { return b.size; });
}

bool InFreedRange(MmzState& state, uint64_t phy) {
  auto it = state.freed.upper_bound(phy);
  if (it == state.freed.begin()) return false;
  --it;
  return phy < it->second;
}

// Checks that apply to every use of a record: a handle of a freed block, or
// a record whose address lies in a freed range, is refused.
void RefuseFreed(MmzState& state, const HX_DeviceMem& mem, const char* operation) {
  auto handle = state.handles.find(&mem);
  if (handle != state.handles.end()) {
    auto block = state.blocks.find(handle->second.phy);
    if (block == state.blocks.end() || block->second.generation != handle->second.generation) {
      Refuse(operation, "the block " + Hex(handle->second.phy) + " of this record was freed");
    }
  }
  if (mem.phy_address != 0 && BlockHolding(state, mem.phy_address) == state.blocks.end() &&
      InFreedRange(state, mem.phy_address)) {
    Refuse(operation, "the block at " + Hex(mem.phy_address) + " was freed");
  }
}

// A record inside a block of MmzAlloc must not reach past its end.
void RefuseOutsideBlock(MmzState& state, const HX_DeviceMem& mem, uint64_t bytes, const char* operation) {
  auto block = BlockHolding(state, mem.phy_address);
  if (block == state.blocks.end()) return;  // a block of another allocator: the library checks it
  const uint64_t offset = mem.phy_address - block->first;
  if (bytes > block->second.size - offset) {
    Refuse(operation, std::to_string(bytes) + " bytes at " + Hex(mem.phy_address) + " exceed the block of " +
                          std::to_string(block->second.size) + " bytes at " + Hex(block->first));
  }
}

// The live mapping that vir_address of mem lies in, covering bytes and
// matching the record's physical address; anything else is refused.
void RefuseStaleMapping(MmzState& state, const HX_DeviceMem& mem, uint64_t bytes, const char* operation) {
  const uintptr_t vir = VirAddress(mem);
  auto it = Containing(state.mappings, vir, [](const Mapping& m) { return m.size; });
  const bool live = it != state.mappings.end() && mem.phy_address - it->second.phy == vir - it->first &&
                    bytes <= it->second.size - (vir - it->first);
  if (!live) {
    Refuse(operation, "vir_address " + Hex(vir) + " is not a live mapping of the block at " +
                          Hex(mem.phy_address) + " (unmapped or freed)");
  }
}

int MapBlock(MmzState& state, uint64_t phy, uint64_t size, bool cached, void** vir) {
  return cached ? znmem_block_map_cache(state.resource, phy, size, vir)
                : znmem_block_map_no_cache(state.resource, phy, size, vir);
}

}  // namespace

void DeviceMemDeleter::operator()(HX_DeviceMem* mem) const {
  {
    MmzState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.handles.erase(mem);
  }
  delete mem;
}

void RefuseFreedRecord(const HX_DeviceMem& mem, const char* operation) {
  MmzState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  RefuseFreed(state, mem, operation);
}

uint64_t BlockGenerationOf(const HX_DeviceMem& mem) {
  MmzState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (mem.phy_address == 0) return 0;
  const auto block = BlockHolding(state, mem.phy_address);
  return block == state.blocks.end() ? 0 : block->second.generation;
}

namespace {

void RefuseStale(MmzState& state, const hx_rt::Tensor& tensor, const char* operation) {
  const HX_DeviceMem& mem = tensor.DeviceMem();
  if (tensor.BlockGeneration() == 0) {
    RefuseFreed(state, mem, operation);
    return;
  }
  const auto block = BlockHolding(state, mem.phy_address);
  if (block == state.blocks.end()) {
    Refuse(operation, "the block at " + Hex(mem.phy_address) + " of a tensor was freed");
  }
  if (block->second.generation != tensor.BlockGeneration()) {
    Refuse(operation, "the block at " + Hex(mem.phy_address) +
                          " of a tensor was freed and handed out again to another owner");
  }
}

}  // namespace

void RefuseStaleTensor(const hx_rt::Tensor& tensor, const char* operation) {
  MmzState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  RefuseStale(state, tensor, operation);
}

RunBlocks::RunBlocks(const hx_rt::TensorGroups& inputs, const hx_rt::TensorGroups& outputs,
                     const char* operation) {
  MmzState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Every tensor is checked before any block is held, so a refusal leaves
  // nothing held behind.
  for (const hx_rt::TensorGroups* groups : {&inputs, &outputs}) {
    for (const auto& group : *groups) {
      for (const hx_rt::Tensor& tensor : group) RefuseStale(state, tensor, operation);
    }
  }
  // An unstamped tensor whose address lies in a live block is held too: the
  // runtime writes wherever the record points. A block is held once per run
  // however many tensors lie in it.
  std::set<uint64_t> starts;
  for (const hx_rt::TensorGroups* groups : {&inputs, &outputs}) {
    for (const auto& group : *groups) {
      for (const hx_rt::Tensor& tensor : group) {
        const uint64_t phy = tensor.DeviceMem().phy_address;
        if (phy == 0) continue;
        auto block = BlockHolding(state, phy);
        if (block == state.blocks.end() || !starts.insert(block->first).second) continue;
        ++block->second.runs;
        held_.push_back(Held{block->first, block->second.generation});
      }
    }
  }
}

RunBlocks::~RunBlocks() { Release(); }

RunBlocks::RunBlocks(RunBlocks&& other) noexcept : held_(std::move(other.held_)) { other.held_.clear(); }

RunBlocks& RunBlocks::operator=(RunBlocks&& other) noexcept {
  if (this != &other) {
    Release();
    held_ = std::move(other.held_);
    other.held_.clear();
  }
  return *this;
}

void RunBlocks::Release() {
  if (held_.empty()) return;
  MmzState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  for (const Held& h : held_) {
    // A held block is never freed, so it is still the allocation that was held.
    auto block = state.blocks.find(h.start);
    if (block != state.blocks.end() && block->second.generation == h.generation && block->second.runs > 0) {
      --block->second.runs;
    }
  }
  held_.clear();
}

void KeepBlockGenerations(const hx_rt::TensorGroups& given, hx_rt::TensorGroups* returned) {
  for (size_t g = 0; g < given.size() && g < returned->size(); ++g) {
    for (size_t i = 0; i < given[g].size() && i < (*returned)[g].size(); ++i) {
      hx_rt::Tensor& out = (*returned)[g][i];
      if (out.BlockGeneration() == 0 && out.DeviceMem().phy_address == given[g][i].DeviceMem().phy_address) {
        out.SetBlockGeneration(given[g][i].BlockGeneration());
      }
    }
  }
}

MmzMgr::MmzMgr() {
  MmzState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // The descriptors are opened once per process; a failed attempt is retried
  // by the next construction.
  if (!state.resource_open) {
    if (znmem_resource_create(&state.resource) != 0) {
      runtime::log::cinfo("znmem_resource_create failed!");
    } else {
      state.resource_open = true;
    }
  }
}

DeviceMemHolder MmzMgr::MmzAlloc(int32_t dev_id, uint64_t bytes) {
  // Made before the lock is taken: should anything below throw, the record's
  // deleter (which takes the lock) runs after the lock is released.
  DeviceMemHolder mem(new HX_DeviceMem{});
  // The device's zone from the runtime's own table (one device search per
  // process, by the runtime; a search of its own would print its line again).
  char zone_name[32] = {};
  if (dev_id < 0 || HXGetZoneName(static_cast<unsigned int>(dev_id), zone_name) != 0) zone_name[0] = '\0';
  const std::string zone = zone_name;
  MmzState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  uint64_t phy = 0;
  const int ret = znmem_block_alloc(state.resource, bytes, zone.c_str(), &phy);
  if (ret != 0) {
    runtime::log::cerror("mmz_alloc fail, with dev_id: %d, bytes: %ld, error code: %ld", dev_id,
                         static_cast<long>(bytes), static_cast<long>(ret));
    phy = 0;
  }
  mem->resource = state.resource;
  mem->dev_id = dev_id;
  mem->phy_address = phy;
  mem->vir_address = nullptr;
  mem->mem_size = bytes;
  if (phy != 0) {
    // The new block is no longer a freed range.
    const uint64_t end = bytes > UINT64_MAX - phy ? UINT64_MAX : phy + bytes;
    for (auto it = state.freed.begin(); it != state.freed.end();) {
      if (it->first < end && phy < it->second) {
        const uint64_t lo = it->first, hi = it->second;
        it = state.freed.erase(it);
        if (lo < phy) state.freed.emplace(lo, phy);
        if (end < hi) state.freed.emplace(end, hi);
      } else {
        ++it;
      }
    }
    const uint64_t generation = state.next_generation++;
    state.blocks[phy] = Block{bytes, generation};
    state.handles[mem.get()] = Handle{phy, generation};
  }
  return mem;
}

bool MmzMgr::MmzFree(HX_DeviceMem& mem) {
  MmzState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  RefuseFreed(state, mem, "MmzFree");
  if (mem.phy_address == 0) return true;
  auto block = state.blocks.find(mem.phy_address);
  if (block == state.blocks.end()) {
    Refuse("MmzFree", Hex(mem.phy_address) + " is not the start of a block that MmzAlloc handed out");
  }
  if (block->second.runs != 0) {
    Refuse("MmzFree", "the block at " + Hex(block->first) + " is held by " + std::to_string(block->second.runs) +
                          " run(s) not yet returned or waited for; free it after Run or AsyncWait has returned");
  }
  // A mapping left behind would reach memory that may be handed out again.
  const uint64_t phy = block->first, size = block->second.size;
  for (auto it = state.mappings.begin(); it != state.mappings.end();) {
    if (it->second.phy - phy >= size) {
      ++it;
      continue;
    }
    if (znmem_block_unmap(state.resource, reinterpret_cast<void*>(it->first), it->second.size) != 0) {
      runtime::log::cerror("mmz_unmap fail with vir_address: 0x%llx", static_cast<unsigned long long>(it->first));
      return false;
    }
    it = state.mappings.erase(it);
  }
  if (znmem_block_free(state.resource, phy) != 0) {
    runtime::log::cerror("mmz_free fail, with phy_address: 0x%llx", static_cast<unsigned long long>(phy));
    return false;
  }
  state.blocks.erase(block);
  state.freed[phy] = size > UINT64_MAX - phy ? UINT64_MAX : phy + size;
  mem.phy_address = 0;
  mem.vir_address = nullptr;
  return true;
}

bool MmzMgr::MmzMap(HX_DeviceMem& mem, bool cached) {
  MmzState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  RefuseFreed(state, mem, "MmzMap");
  if (mem.vir_address != nullptr) {
    RefuseStaleMapping(state, mem, mem.mem_size, "MmzMap");
    return true;
  }
  if (mem.phy_address == 0) {
    runtime::log::cerror("mmz_map fail since phy_address is 0");
    return false;
  }
  RefuseOutsideBlock(state, mem, mem.mem_size, "MmzMap");
  void* vir = nullptr;
  if (MapBlock(state, mem.phy_address, mem.mem_size, cached, &vir) != 0 || vir == nullptr) {
    runtime::log::cerror("mmz_map fail, with phy_address 0x%llx", static_cast<unsigned long long>(mem.phy_address));
    return false;
  }
  state.mappings[reinterpret_cast<uintptr_t>(vir)] = Mapping{mem.phy_address, mem.mem_size};
  mem.vir_address = vir;
  return true;
}

bool MmzMgr::MmzUnmap(HX_DeviceMem& mem) {
  MmzState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  RefuseFreed(state, mem, "MmzUnmap");
  if (mem.vir_address != nullptr) {
    // Only a mapping made by MmzMap is unmapped, whole, and only once.
    auto it = state.mappings.find(VirAddress(mem));
    if (it == state.mappings.end() || it->second.phy != mem.phy_address) {
      Refuse("MmzUnmap", "vir_address " + Hex(VirAddress(mem)) + " is not a mapping that MmzMap made of the block at " +
                             Hex(mem.phy_address) + " (unmapped already?)");
    }
    if (znmem_block_unmap(state.resource, mem.vir_address, it->second.size) != 0) {
      runtime::log::cerror("mmz_unmap fail with vir_address: 0x%llx",
                           static_cast<unsigned long long>(VirAddress(mem)));
      return false;
    }
    state.mappings.erase(it);
  }
  mem.vir_address = nullptr;
  return true;
}

namespace {

// Copies bytes between the block of mem and host memory (to_host chooses the
// direction), through the record's live mapping or a temporary one.
void CopyBlock(HX_DeviceMem& mem, void* host, uint64_t bytes, bool to_host, const char* operation) {
  MmzState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  RefuseFreed(state, mem, operation);
  if (bytes == 0) return;
  auto copy = [&](void* device) {
    if (to_host) {
      std::memcpy(host, device, bytes);
    } else {
      std::memcpy(device, host, bytes);
    }
  };
  if (mem.vir_address != nullptr) {
    RefuseStaleMapping(state, mem, bytes, operation);
    copy(mem.vir_address);
    return;
  }
  if (mem.phy_address == 0) Refuse(operation, "the record has no block (phy_address 0)");
  RefuseOutsideBlock(state, mem, bytes, operation);
  void* vir = nullptr;
  if (MapBlock(state, mem.phy_address, bytes, false, &vir) != 0 || vir == nullptr) {
    runtime::log::cerror("mmz_map fail, with phy_address 0x%llx", static_cast<unsigned long long>(mem.phy_address));
    throw std::runtime_error(std::string(operation) + ": the block at " + Hex(mem.phy_address) +
                             " could not be mapped; nothing was copied");
  }
  copy(vir);
  if (znmem_block_unmap(state.resource, vir, bytes) != 0) {
    runtime::log::cerror("mmz_unmap fail with vir_address: 0x%llx",
                         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(vir)));
  }
}

}  // namespace

void MmzMgr::CopyFromHost(HX_DeviceMem& mem, const void* src, uint64_t bytes) {
  CopyBlock(mem, const_cast<void*>(src), bytes, false, "MmzFromHost");
}

void MmzMgr::CopyToHost(HX_DeviceMem& mem, void* dst, uint64_t bytes) {
  CopyBlock(mem, dst, bytes, true, "MmzToHost");
}

namespace {

// A copy may touch only bytes that both the array and the block hold, the
// array must be one C-contiguous block because the copy is flat, and it must
// hold plain data: bytes copied over Python object references would corrupt
// them.
void CheckCopy(const char* name, const py::array& array, const HX_DeviceMem& mem, uint64_t bytes) {
  if (array.dtype().attr("hasobject").cast<bool>()) {
    throw py::type_error(std::string(name) + ": the array holds Python objects (dtype " +
                         py::str(array.dtype()).cast<std::string>() + "), not plain data");
  }
  if (!(array.flags() & py::array::c_style)) {
    throw py::value_error(std::string(name) + ": the array is not C-contiguous");
  }
  if (bytes > static_cast<uint64_t>(array.nbytes())) {
    throw py::value_error(std::string(name) + ": " + std::to_string(bytes) + " bytes exceed the array's " +
                          std::to_string(array.nbytes()) + " bytes");
  }
  if (bytes > mem.mem_size) {
    throw py::value_error(std::string(name) + ": " + std::to_string(bytes) + " bytes exceed the block's " +
                          std::to_string(mem.mem_size) + " bytes");
  }
}

}  // namespace

void BindMmzMgr(py::module_& m) {
  // Failures of allocation, free, map and unmap that the library reports are
  // False (or phy_address 0), as before; misuse of a record (freed, outside
  // its block, a stale mapping, a block a run still holds) raises
  // ValueError, and a copy that cannot reach its block raises instead of
  // copying nothing.
  py::class_<MmzMgr>(m, "MmzMgr")
      .def(py::init<>())
      .def("MmzAlloc", &MmzMgr::MmzAlloc)
      .def("MmzFree", &MmzMgr::MmzFree)
      .def("MmzMap", &MmzMgr::MmzMap)
      .def("MmzUnmap", &MmzMgr::MmzUnmap)
      .def("MmzFromHost",
           [](MmzMgr& self, HX_DeviceMem& mem, py::array array, uint64_t bytes) {
             const py::buffer_info info = array.request();
             CheckCopy("MmzFromHost", array, mem, bytes);
             self.CopyFromHost(mem, info.ptr, bytes);
           })
      .def("MmzToHost", [](MmzMgr& self, HX_DeviceMem& mem, py::array array, uint64_t bytes) {
        const py::buffer_info info = array.request(true);  // a read-only array is refused here
        CheckCopy("MmzToHost", array, mem, bytes);
        self.CopyToHost(mem, info.ptr, bytes);
      });
}

}  // namespace znrt_py

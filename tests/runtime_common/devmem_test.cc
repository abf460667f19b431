// Device memory by id and by handle on the emulated die, the driver-failure
// to status-code table, and pools of device zone memory.
#include <algorithm>
#include <climits>
#include <random>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/emu.h"
#include "mem_reuse/HXDynamicMemoryAllocator.h"
#include "pool_invariants.h"
#include "tools/ARM/HXDevMem.h"
#include "tools/ARM/halvix_mm_stub.h"

namespace {

using namespace rts_server_front;

// Exercises device memory through its two call forms, by device id and by resource handle, then
// the pools built on top of it and a stub client with fixed answers. Most tests allocate a
// physical block, map it, touch its bytes through the mapping, then unmap and free it. The
// emulated die is shared state: injected faults and the request log let a test fail one driver
// request or see what was sent, so they are cleared around each use. Device calls report 0 for
// success, whereas pool calls report 1.
void* P(uint64_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }
uint64_t N(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Two lookups: device id to zone name, then name to zone record. The record is zeroed first, so if
// a lookup fails without filling it the size stays 0 and the caller's own size check stops the
// test. EXPECT is used because a fatal ASSERT cannot return from a function that yields a value.
HXMemDdrInfo_ ZoneOf(unsigned dev) {
  char zone[32] = {};
  EXPECT_EQ(HXGetZoneName(dev, zone), 0);
  HXMemDdrInfo_ info;
  std::memset(&info, 0, sizeof info);
  EXPECT_EQ(HXGetDevInfoByZoneName(dev, &info, zone), 0);
  return info;
}

// Ids 0 and 1 give distinct memory zones, 2 and 3 give the fixed scratch-pad names, and 4 is the
// first id refused. The name for id 0 must also agree with what HXFindDeviceZone reports for that
// device.
TEST(DevMemTest, ZoneNamesOfDevices) {
  char zone[32];
  ASSERT_EQ(HXGetZoneName(2u, zone), 0);
  EXPECT_STREQ(zone, "SP0");
  ASSERT_EQ(HXGetZoneName(3u, zone), 0);
  EXPECT_STREQ(zone, "SP1");
  EXPECT_EQ(HXGetZoneName(4u, zone), HX_DEVMEM_BAD_ARGUMENT);
  EXPECT_EQ(HXGetZoneName(0u, nullptr), HX_DEVMEM_BAD_ARGUMENT);
  ASSERT_EQ(HXGetZoneName(0u, zone), 0);
  const std::string zone0 = zone;
  EXPECT_FALSE(zone0.empty());
  std::string bound;
  ASSERT_TRUE(HXFindDeviceZone(0, &bound));
  EXPECT_EQ(bound, zone0);
  ASSERT_EQ(HXGetZoneName(1u, zone), 0);
  EXPECT_NE(std::string(zone), zone0);
}

TEST(DevMemTest, AllocateMapCopyRealBytes) {
  void* src = nullptr;
  void* dst = nullptr;
  ASSERT_EQ(HXDevMemMalloc(&src, 8192, 0u), 0);
  ASSERT_EQ(HXDevMemMalloc(&dst, 8192, 0u), 0);
  ASSERT_NE(src, nullptr);
  void* vs = nullptr;
  void* vd = nullptr;
  // The fourth argument picks the mapping: 1 is cached, 0 is not. The source is cached, so its
  // bytes need the flush below before the copy can count on finding them in memory.
  ASSERT_EQ(HXDevAddrMap(src, 8192, &vs, 1, 0u), 0);
  ASSERT_EQ(HXDevAddrMap(dst, 8192, &vd, 0, 0u), 0);
  // The low byte of i * 13 repeats only every 256 bytes, since 13 is odd, so a copy shifted by a
  // smaller distance would not compare equal. For example, byte 20 holds 260 - 256 = 4.
  for (int i = 0; i < 8192; ++i) static_cast<unsigned char*>(vs)[i] = static_cast<unsigned char>(i * 13);
  ASSERT_EQ(HXDevMemBlockFlush(src, 0u), 0);
  ASSERT_EQ(HXDevMemD2d(dst, src, 8192, 0u), 0);
  ASSERT_EQ(HXDevMemInvalidBlockFlush(dst, 0u), 0);
  EXPECT_EQ(0, std::memcmp(vs, vd, 8192));
  // Despite the name, 1 means that the range lies inside the device's zone and 0 that it does not.
  EXPECT_EQ(HXCheckPhyAddressIsInvalid(src, 8192, 0u), 1);
  char zone[32];
  ASSERT_EQ(HXGetZoneNameByPhyAddr(N(src), zone, 0u), 0);
  char zone0[32];
  ASSERT_EQ(HXGetZoneName(0u, zone0), 0);
  EXPECT_STREQ(zone, zone0);
  EXPECT_EQ(HXDevAddrUnmap(src, vs, 8192, 0u), 0);
  EXPECT_EQ(HXDevAddrUnmap(dst, vd, 8192, 0u), 0);
  EXPECT_EQ(HXDevMemFree(src, 0u), 0);
  EXPECT_EQ(HXDevMemFree(dst, 0u), 0);
  HXMemAllInfo_ all;
  ASSERT_EQ(HXGetAllDevInfo(&all, 0u), 0);
  EXPECT_GT(all.zone_count, 0);
}

// A handle is one shared object per device: asking twice for device 0 gives the same pointer, and
// device 1 gives another. A block allocated by handle can therefore be mapped by id, and both
// views must show the same bytes.
TEST(DevMemTest, HandleFormsReachTheSameDevice) {
  void* h1 = nullptr;
  void* h2 = nullptr;
  ASSERT_EQ(HXGetResource(0u, &h1), 0);
  ASSERT_EQ(HXGetResource(0u, &h2), 0);
  EXPECT_EQ(h1, h2);
  void* h_other = nullptr;
  ASSERT_EQ(HXGetResource(1u, &h_other), 0);
  EXPECT_NE(h1, h_other);
  // Reusing h2 as the out pointer is harmless here, because its comparison with h1 is already done
  // and only h1 is used from now on.
  EXPECT_EQ(HXGetResource(2u, &h2), HX_DEVMEM_BAD_ARGUMENT);
  char zone[32];
  ASSERT_EQ(HXGetZoneName(0u, zone), 0);
  void* phy = nullptr;
  ASSERT_EQ(HXDevMemMalloc(&phy, 4096, h1, zone), 0);
  void* vir = nullptr;
  ASSERT_EQ(HXDevAddrMap(phy, 4096, &vir, 1, h1), 0);
  std::memset(vir, 0x5C, 4096);
  // Another mapping by device id sees the same bytes.
  void* vir2 = nullptr;
  ASSERT_EQ(HXDevAddrMapInDifferProcess(phy, 4096, &vir2, 0, 0u), 0);
  // Checking the last byte shows that the second mapping reaches the end of the block, not just
  // its first page or line.
  EXPECT_EQ(static_cast<unsigned char*>(vir2)[4095], 0x5C);
  EXPECT_EQ(HXDevAddrUnmapInDifferProcess(phy, vir2, 4096, 0u), 0);
  EXPECT_EQ(HXDevMemBlockPartFlush(phy, vir, 1, h1), 0);
  EXPECT_EQ(HXDevMemInvalidBlockPartFlush(phy, vir, 129, h1), 0);
  EXPECT_EQ(HXCheckPhyAddressIsInvalid(phy, 4096, h1), 1);
  EXPECT_EQ(HXCheckPhyAddressIsInvalid(nullptr, 4096, h1), 0);
  EXPECT_EQ(HXDevAddrUnmap(phy, vir, 4096, h1), 0);
  EXPECT_EQ(HXDevMemFree(phy, h1), 0);
}

TEST(DevMemTest, PartFlushLengthIsRoundedTo128) {
  void* phy = nullptr;
  void* vir = nullptr;
  ASSERT_EQ(HXDevMemMalloc(&phy, 4096, 0u), 0);
  ASSERT_EQ(HXDevAddrMap(phy, 4096, &vir, 1, 0u), 0);
  // Pairs of requested length and length sent to the driver. Lengths go up to the next multiple of
  // 128: 1 becomes 128, 128 stays, and 129 becomes 256.
  const std::pair<unsigned long, uint64_t> cases[] = {{1, 128}, {128, 128}, {129, 256}};
  for (auto c : cases) {
    // Clearing inside the loop drops the allocation, the mapping and the previous flush from the
    // log, so exactly one entry must remain.
    zn::emu::ClearRequestLog();
    ASSERT_EQ(HXDevMemBlockPartFlush(phy, vir, c.first, 0u), 0);
    auto log = zn::emu::RequestLog("/dev/znmem");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].request, 61u);
    uint64_t size = 0;
    // The length is the 8-byte field at offset 16 of the request's argument. It is copied out
    // because the logged bytes need not be aligned for a direct 64-bit read.
    std::memcpy(&size, log[0].sent.data() + 16, 8);
    EXPECT_EQ(size, c.second) << c.first;
  }
  // A zero length is not rounded up to 128, and it gets the part-flush status rather than the
  // bad-argument one.
  EXPECT_EQ(HXDevMemBlockPartFlush(phy, vir, 0, 0u), HX_DEVMEM_PART_FLUSH_FAILED);
}

TEST(DevMemTest, BadArgumentsReturnNine) {
  // A non-null address that was never allocated is enough, as these calls are expected to be
  // refused on their arguments.
  void* p = P(0x1000);
  void* out = nullptr;
  void* h = nullptr;
  ASSERT_EQ(HXGetResource(0u, &h), 0);
  HXMemAllInfo_ all;
  HXMemDdrInfo_ one;
  char zone[32];
  // The call is wrapped so that it runs inside the checking loop, where a failure can be reported
  // with its label.
  struct Case { const char* what; std::function<int()> call; };
  const std::vector<Case> cases = {
      {"resource null out", [&] { return HXGetResource(0u, nullptr); }},
      {"all info id 2", [&] { return HXGetAllDevInfo(&all, 2u); }},
      {"all info null", [&] { return HXGetAllDevInfo(nullptr, 0u); }},
      {"zone by phy null", [&] { return HXGetZoneNameByPhyAddr(0x1000UL, nullptr, 0u); }},
      {"zone info id 2", [&] { return HXGetDevInfoByZoneName(2u, &one, zone); }},
      {"malloc null out", [&] { return HXDevMemMalloc(nullptr, 4096, 0u); }},
      {"malloc id 2", [&] { return HXDevMemMalloc(&out, 4096, 2u); }},
      {"free null", [&] { return HXDevMemFree(nullptr, 0u); }},
      {"map id 2", [&] { return HXDevAddrMap(p, 4096, &out, 1, 2u); }},
      {"map null phy", [&] { return HXDevAddrMap(nullptr, 4096, &out, 1, 0u); }},
      {"map null out", [&] { return HXDevAddrMap(p, 4096, nullptr, 1, 0u); }},
      {"unmap null vir", [&] { return HXDevAddrUnmap(p, nullptr, 4096, 0u); }},
      {"flush id 3", [&] { return HXDevMemBlockFlush(p, 3u); }},
      {"part flush null phy", [&] { return HXDevMemBlockPartFlush(nullptr, p, 1, 0u); }},
      {"d2d null dst", [&] { return HXDevMemD2d(nullptr, p, 128, 0u); }},
      {"d2d unknown id", [&] { return HXDevMemD2d(p, p, 128, 2u); }},
      {"handle malloc null zone", [&] { return HXDevMemMalloc(&out, 4096, h, nullptr); }},
      {"handle malloc null handle", [&] { return HXDevMemMalloc(&out, 4096, static_cast<void*>(nullptr), "AI1"); }},
      {"handle map null", [&] { return HXDevAddrMap(p, 4096, &out, 1, static_cast<void*>(nullptr)); }},
      {"handle d2d null src", [&] { return HXDevMemD2d(p, nullptr, 128, 0u, h); }},
      {"handle zone info null name", [&] { return HXGetDevInfoByZoneName(&one, h, nullptr); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), HX_DEVMEM_BAD_ARGUMENT) << c.what;
  // The range test answers yes or no instead of giving a status, so an unknown device id yields 0,
  // meaning not inside.
  EXPECT_EQ(HXCheckPhyAddressIsInvalid(p, 128, 7u), 0);
}

TEST(DevMemTest, RangeTestEdgesCannotWrap) {
  const HXMemDdrInfo_ z = ZoneOf(0);
  ASSERT_GT(z.size, 0u);
  const uint64_t s = z.phy_addr, size = z.size;
  struct Case { uint64_t addr, len; int expect; };
  // The end of the range must stay strictly below the zone's end: size - 1 passes, the full size
  // does not, and an empty range passes. The last two lengths overflow a plain 64-bit sum: s +
  // size - 1 plus ULONG_MAX wraps to s + size - 2, and s + 4096 plus ULONG_MAX - 100 wraps to s +
  // 3995. Both sums would look inside the zone, so the answer must not depend on them.
  const Case cases[] = {
      {s, size - 1, 1}, {s, size, 0}, {s, 0, 1}, {s + size - 1, ULONG_MAX, 0}, {s + 4096, ULONG_MAX - 100, 0}};
  void* h = nullptr;
  ASSERT_EQ(HXGetResource(0u, &h), 0);
  for (const auto& c : cases) {
    EXPECT_EQ(HXCheckPhyAddressIsInvalid(P(c.addr), c.len, 0u), c.expect) << std::hex << c.addr << "+" << c.len;
    EXPECT_EQ(HXCheckPhyAddressIsInvalid(P(c.addr), c.len, h), c.expect) << std::hex << c.addr << "+" << c.len;
  }
}

// Each operation turns a failed driver request into its own status code.
TEST(DevMemTest, DriverFailureStatusTable) {
  void* phy = nullptr;
  void* vir = nullptr;
  ASSERT_EQ(HXDevMemMalloc(&phy, 4096, 0u), 0);
  ASSERT_EQ(HXDevAddrMap(phy, 4096, &vir, 1, 0u), 0);
  void* h = nullptr;
  ASSERT_EQ(HXGetResource(0u, &h), 0);
  char zone[32];
  ASSERT_EQ(HXGetZoneName(0u, zone), 0);
  HXMemAllInfo_ all;
  HXMemDdrInfo_ one;
  // One row names the driver node and request to fail, the status expected from the library, and
  // the same operation in its id form and its handle form.
  struct Case {
    const char* node;
    unsigned long request;
    int expect;
    std::function<int()> by_id;
    std::function<int()> by_handle;
  };
  // The value 1 is a marker that is neither null nor a plausible result, so the loop can tell an
  // untouched out pointer from a cleared one.
  void* out = P(1);
  // The status follows the operation, not the request number: request 8 gives 5 from the plain
  // unmap but 17 from the other-process form, while map requests 5, 6 and 10 all give 4. The
  // lambdas capture by reference, so they see the marker restored in out before each call. The
  // free and unmap rows are made to fail, which leaves phy and vir usable for the rows after them.
  const std::vector<Case> cases = {
      {"/dev/znmem", 1, 2, [&] { return HXDevMemMalloc(&out, 4096, 0u); },
       [&] { return HXDevMemMalloc(&out, 4096, h, zone); }},
      {"/dev/znmem", 3, 3, [&] { return HXDevMemFree(phy, 0u); }, [&] { return HXDevMemFree(phy, h); }},
      {"/dev/znmem", 6, 4, [&] { return HXDevAddrMap(phy, 4096, &out, 1, 0u); },
       [&] { return HXDevAddrMap(phy, 4096, &out, 1, h); }},
      {"/dev/znmem", 5, 4, [&] { return HXDevAddrMap(phy, 4096, &out, 0, 0u); },
       [&] { return HXDevAddrMap(phy, 4096, &out, 0, h); }},
      {"/dev/znmem", 10, 4, [&] { return HXDevAddrMapInDifferProcess(phy, 4096, &out, 1, 0u); },
       [&] { return HXDevAddrMapInDifferProcess(phy, 4096, &out, 1, h); }},
      {"/dev/znmem", 8, 5, [&] { return HXDevAddrUnmap(phy, vir, 4096, 0u); },
       [&] { return HXDevAddrUnmap(phy, vir, 4096, h); }},
      {"/dev/znmem", 8, 17, [&] { return HXDevAddrUnmapInDifferProcess(phy, vir, 4096, 0u); },
       [&] { return HXDevAddrUnmapInDifferProcess(phy, vir, 4096, h); }},
      {"/dev/znmem", 41, 6, [&] { return HXDevMemBlockFlush(phy, 0u); }, [&] { return HXDevMemBlockFlush(phy, h); }},
      {"/dev/znmem", 42, 7, [&] { return HXDevMemInvalidBlockFlush(phy, 0u); },
       [&] { return HXDevMemInvalidBlockFlush(phy, h); }},
      {"/dev/znmem", 81, 10, [&] { return HXGetAllDevInfo(&all, 0u); }, [&] { return HXGetAllDevInfo(&all, h); }},
      {"/dev/znmem", 61, 18, [&] { return HXDevMemBlockPartFlush(phy, vir, 64, 0u); },
       [&] { return HXDevMemBlockPartFlush(phy, vir, 64, h); }},
      {"/dev/znmem", 62, 19, [&] { return HXDevMemInvalidBlockPartFlush(phy, vir, 64, 0u); },
       [&] { return HXDevMemInvalidBlockPartFlush(phy, vir, 64, h); }},
      {"/dev/znmem", 83, 16, [&] { return HXGetZoneNameByPhyAddr(N(phy), zone, 0u); },
       [&] { return HXGetZoneNameByPhyAddr(N(phy), zone, h); }},
      {"/dev/znmem", 82, 20, [&] { return HXGetDevInfoByZoneName(0u, &one, zone); },
       [&] { return HXGetDevInfoByZoneName(&one, h, zone); }},
      {"/dev/sysdma0", 0x40046300UL, 14, [&] { return HXDevMemD2d(phy, phy, 128, 0u); },
       [&] { return HXDevMemD2d(phy, phy, 128, 0u, h); }},
  };
  for (const auto& c : cases) {
    for (int form = 0; form < 2; ++form) {
      // Old faults go first, so that only this row's request can fail and a status cannot come
      // from an earlier row.
      zn::emu::ClearFaults();
      zn::emu::Fault f;
      f.node = c.node;
      f.request = c.request;
      zn::emu::InjectFault(f);
      out = P(1);
      const int rc = form == 0 ? c.by_id() : c.by_handle();
      EXPECT_EQ(rc, c.expect) << c.node << " request " << c.request << (form ? " by handle" : " by id");
      if (c.expect == 4) {
        EXPECT_EQ(out, nullptr) << "a failed map leaves the out pointer null";
      }
      if (c.expect == 2) {
        EXPECT_EQ(out, P(1)) << "a failed allocation leaves the out pointer alone";
      }
    }
  }
  // The faults must be gone before the real unmap and free below, and before the next check, whose
  // 14 has to come from the library itself. The id-only copy form answers the same index 2 with
  // the bad-argument status instead.
  zn::emu::ClearFaults();
  EXPECT_EQ(HXDevMemD2d(phy, phy, 128, 2u, h), 14);  // DMA index the library rejects
  EXPECT_EQ(HXDevAddrUnmap(phy, vir, 4096, 0u), 0);
  EXPECT_EQ(HXDevMemFree(phy, 0u), 0);
}

// The die has to exist before its memory node can be deleted, hence EnsureDie first. Without the
// node, zone lookups for devices 0 and 1 fail with the no-zone status, and an allocation reports
// it too without writing its out pointer.
TEST(DevMemTest, NoMemoryManagerMeansNoZone) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  ASSERT_EQ(std::remove(zn::emu::RootPath("/dev/znmem").c_str()), 0);
  char zone[32];
  EXPECT_EQ(HXGetZoneName(0u, zone), HX_DEVMEM_NO_ZONE);
  EXPECT_EQ(HXGetZoneName(1u, zone), HX_DEVMEM_NO_ZONE);
  void* out = P(1);
  EXPECT_EQ(HXDevMemMalloc(&out, 4096, 1u), HX_DEVMEM_NO_ZONE);
  EXPECT_EQ(out, P(1));
  ASSERT_EQ(HXGetZoneName(2u, zone), 0);  // the scratch-pad names need no device
  EXPECT_STREQ(zone, "SP0");
  // An empty slot fails in the library, never with a stray descriptor.
  void* h = nullptr;
  ASSERT_EQ(HXGetResource(0u, &h), 0);
  EXPECT_EQ(static_cast<znmem_resource_struct*>(h)->mm_fd, -1);
  EXPECT_EQ(HXDevMemFree(P(0x1000), 0u), HX_DEVMEM_FREE_FAILED);
  // Host pools do not need the device.
  HXDynamicMemAllocator host(0, rts_x86_glibc_sytem_allocator, 1);
  // Only the allocator kind differs between these two pools: the host one is created, while the
  // device one cannot get its first chunk.
  EXPECT_TRUE(host.created_);
  HXDynamicMemAllocator dev(0, rts_arm_mmz_allocator, 1);
  EXPECT_FALSE(dev.created_);
}

// ---- Pools of device zone memory ----

TEST(DevicePoolTest, BlocksFromGrowingChunksAndRollBack) {
  HXDynamicMemAllocator alloc(0, rts_arm_mmz_allocator, 1024 * 1024);
  ASSERT_TRUE(alloc.created_);
  MemOperator* pool = alloc.pool();
  ASSERT_NE(pool, nullptr);
  // Asking for 1 MiB gives a first chunk of 105119744 bytes, which is 100 MiB plus 256 KiB.
  EXPECT_EQ(pool->total_size(), 105119744u);
  // This position is taken before the first block, so rolling back to it later drops every block
  // the test allocates.
  const int before = alloc.GetCurrentMemStautsIdx();
  unsigned long phys[3];
  void* virs[3];
  // Blocks take up multiples of 128 bytes: 1 uses 128 and 300 uses 384, which gives the two
  // distances checked after the loop. The fill value is 0x30 plus the index, so the third block
  // holds 0x32.
  const unsigned long sizes[] = {1, 300, 4096};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(alloc.NoLockMalloc(sizes[i], phys[i], &virs[i]), 1);
    ASSERT_NE(virs[i], nullptr);
    EXPECT_EQ(phys[i] % 128, 0u);
    EXPECT_EQ(HXCheckPhyAddressIsInvalid(P(phys[i]), sizes[i], 0u), 1);
    std::memset(virs[i], 0x30 + i, sizes[i]);
  }
  EXPECT_EQ(phys[1], phys[0] + 128);
  EXPECT_EQ(phys[2], phys[1] + 384);
  // The bytes are the device's: another mapping of the physical address sees them.
  void* again = nullptr;
  ASSERT_EQ(HXDevAddrMapInDifferProcess(P(phys[2]), 4096, &again, 0, alloc.GetDevMemResourceHandle()), 0);
  EXPECT_EQ(static_cast<unsigned char*>(again)[4095], 0x32);
  EXPECT_EQ(HXDevAddrUnmapInDifferProcess(P(phys[2]), again, 4096, alloc.GetDevMemResourceHandle()), 0);
  EXPECT_EQ(alloc.MemBlockPartFlush(phys[2], virs[2], 4096), 1);
  EXPECT_EQ(alloc.MemBlockPartInvalid(phys[2], virs[2], 4096), 1);
  // A request larger than the chunk grows the pool by a second chunk.
  unsigned long big;
  void* big_vir;
  // 101 MiB is 105906176 bytes, more than the whole first chunk, so no amount of free space there
  // could serve it.
  ASSERT_EQ(alloc.NoLockMalloc(101UL * 1024 * 1024, big, &big_vir), 1);
  EXPECT_EQ(pool->chunks().size(), 2u);
  EXPECT_EQ(pooltest::CheckInvariants(*pool), "");
  EXPECT_EQ(alloc.ClearMemPool(before), 1);
  EXPECT_EQ(alloc.GetCurrentMemStautsIdx(), before);
  EXPECT_EQ(pooltest::CheckInvariants(*pool), "");
}

// The constructor allocates a chunk and then maps it, so the fault has to be in place before the
// pool is built. With the map failing, the pool must report that it was not created and must give
// the chunk back.
TEST(DevicePoolTest, ChunkMapFailureFreesTheChunk) {
  zn::emu::Fault f;
  f.node = "/dev/znmem";
  f.request = 6;  // cached map
  zn::emu::InjectFault(f);
  zn::emu::ClearRequestLog();
  HXDynamicMemAllocator alloc(0, rts_arm_mmz_allocator, 1);
  EXPECT_FALSE(alloc.created_);
  bool freed = false;
  // Request 3 is the free request, and result 0 means the driver carried it out; an attempt that
  // failed would not count.
  for (const auto& r : zn::emu::RequestLog("/dev/znmem"))
    if (r.request == 3 && r.result == 0) freed = true;
  EXPECT_TRUE(freed);
  zn::emu::ClearFaults();
}

TEST(DevicePoolTest, PoolOverCallerMemoryNeverFreesIt) {
  void* phy = nullptr;
  ASSERT_EQ(HXDevMemMalloc(&phy, 4096, 0u), 0);
  HX_DeviceMem mem;
  std::memset(&mem, 0, sizeof mem);
  void* h = nullptr;
  ASSERT_EQ(HXGetResource(0u, &h), 0);
  mem.resource = *static_cast<znmem_resource_struct*>(h);
  mem.dev_id = 0;
  mem.phy_address = N(phy);
  mem.mem_size = 4096;
  hxmm_resource_info info;
  std::memset(&info, 0, sizeof info);
  info.dev_id = static_cast<uint32_t>(mem.dev_id);
  info.resource = mem.resource;
  {
    // The pool is built over the caller's block rather than a chunk of its own. The inner scope
    // matters: the pool's destructor runs before the caller frees the block, so that final free
    // succeeds only if the pool left the block alone.
    HXDynamicMemAllocator alloc(info, P(mem.phy_address), mem.mem_size, rts_arm_mmz_allocator, 0);
    ASSERT_TRUE(alloc.created_);
    unsigned long a;
    void* v;
    // This takes the caller's block whole, starting at its first byte, so that the next request
    // has no room left and must grow the pool.
    ASSERT_EQ(alloc.NoLockMalloc(4096, a, &v), 1);
    EXPECT_EQ(a, N(phy));
    unsigned long b;
    ASSERT_EQ(alloc.NoLockMalloc(128, b, &v), 1);  // grows with a chunk of its own
    EXPECT_NE(b, a);
  }
  {
    HXDynamicMemAllocator tiny(0, phy, 128, rts_arm_mmz_allocator, 0);
    EXPECT_TRUE(tiny.created_);
    // Caller memory is used at its given size; it is not raised to the size of a normal chunk.
    EXPECT_EQ(tiny.pool()->total_size(), 128u);
  }
  EXPECT_EQ(HXDevMemFree(phy, 0u), 0);  // still the caller's
}

TEST(DevicePoolTest, RandomSequenceDeviceMemory) {
  MemOperator pool(0, rts_arm_mmz_allocator, 1);
  ASSERT_TRUE(pool.created());
  // The fixed seed makes a failing step repeatable.
  std::mt19937 rng(11);
  std::vector<unsigned long> live;
  for (int step = 0; step < 600; ++step) {
    // Each step allocates when nothing is live, and otherwise about 55 times in 100. One in ten of
    // the remaining steps is a rollback, and the others free a single block.
    if (live.empty() || rng() % 100 < 55) {
      unsigned long phy;
      void* vir;
      ASSERT_EQ(pool.NoLockMalloc(rng() % 65536 + 1, phy, &vir), 1);
      static_cast<unsigned char*>(vir)[0] = 1;
      live.push_back(phy);
    } else if (rng() % 10 == 0) {
      // The index runs from 0, which drops all blocks, to live.size(), which drops none. With five
      // live blocks and index 2, the two oldest stay and the list is cut to match.
      const unsigned idx = rng() % (live.size() + 1);
      pool.MemReset(idx);
      live.resize(idx);
    } else {
      const size_t i = rng() % live.size();
      ASSERT_EQ(pool.NoLockFree(P(live[i])), 1);
      // Erasing in place keeps the list in allocation order. Moving the last entry into the gap
      // would be quicker, but a later rollback would then cut the wrong blocks from the list.
      live.erase(live.begin() + static_cast<long>(i));
    }
    ASSERT_EQ(pooltest::CheckInvariants(pool), "") << step;
  }
}

// ---- Stub memory-manager client ----

TEST(HalvixStubTest, FixedAnswers) {
  using namespace halvix_stub;
  // The stub reports its requests on standard output, so the output is captured around the
  // allocations and read back before the map calls.
  testing::internal::CaptureStdout();
  // The size limit is inclusive: 1 << 30 is accepted, while one byte more, or zero, returns 0.
  EXPECT_EQ(halvix_mm_block_alloc(1UL << 30, 64, "zone", "blk"), 12345678UL);
  EXPECT_EQ(halvix_mm_block_alloc((1UL << 30) + 1, 64, "zone", "blk"), 0UL);
  EXPECT_EQ(halvix_mm_block_alloc(0, 64, "zone", "blk"), 0UL);
  // These lengths sit on both sides of the name limit: 30 characters are printed in full, while 31
  // leave the zone name empty without failing the allocation. A null block name is printed as
  // empty too.
  const std::string z31(31, 'z'), z30(30, 'y');
  EXPECT_EQ(halvix_mm_block_alloc(16, 0, z31.c_str(), nullptr), 12345678UL);
  EXPECT_EQ(halvix_mm_block_alloc(16, 0, z30.c_str(), "b"), 12345678UL);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("hmbi.block_name = blk hmbi.zone_name = zone hmbi.size = 0x40000000 hmbi.special_align = 0x40\n"),
            std::string::npos);
  EXPECT_NE(out.find("hmbi.block_name =  hmbi.zone_name =  hmbi.size = 0x10"), std::string::npos);
  EXPECT_NE(out.find("hmbi.zone_name = " + z30 + " "), std::string::npos);
  // Five allocations were made and three accepted, so three lines means one for each accepted call
  // and none for the refused ones.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
  // The third argument may be 0 or 1, which give the same fixed address; 2 is refused with 0.
  EXPECT_EQ(halvix_mm_block_map(1, 2, 2), 0UL);
  EXPECT_EQ(halvix_mm_block_map(1, 2, 1), 456789UL);
  EXPECT_EQ(halvix_mm_block_map(1, 2, 0), 456789UL);
  EXPECT_EQ(halvix_mm_block_flush(), 0);
  EXPECT_EQ(halvix_mm_block_free(1), 0);
  EXPECT_EQ(halvix_mm_block_unmap(1), 0);
}

}  // namespace

// libznmem over the emulated memory manager: argument codes, exact request
// records, creation paths, zone and process reports, copies, and a second
// process that maps a block by its physical address.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/emu.h"
#include "platform/platform.h"
#include "znmem.h"

namespace {

using zn::emu::RequestLog;

std::vector<uint8_t> Bytes(const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

void PutU64(std::vector<uint8_t>& v, size_t off, uint64_t x) {
  for (int i = 0; i < 8; ++i) v[off + i] = static_cast<uint8_t>(x >> (8 * i));
}

void PutStr(std::vector<uint8_t>& v, size_t off, const char* s) {
  std::memcpy(v.data() + off, s, std::strlen(s));
}

std::vector<zn::emu::LoggedRequest> ZnmemLog() { return RequestLog("/dev/znmem"); }

int OpenFdCount() { return static_cast<int>(zn::platform::ListDir("/proc/self/fd").size()); }

class ZnmemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(znmem_resource_create(&res_), 0);
    zn::emu::ClearRequestLog();
  }
  void TearDown() override {
    zn::emu::ClearFaults();
    znmem_resource_free(res_);
  }
  uint64_t Alloc(uint64_t size, const char* zone = "AI1") {
    uint64_t phy = 0;
    EXPECT_EQ(znmem_block_alloc(res_, size, zone, &phy), 0);
    return phy;
  }
  znmem_resource_struct res_{-1, -1, -1};
};

TEST(ZnmemCodes, ArgumentCodeTable) {
  znmem_resource_struct res;
  ASSERT_EQ(znmem_resource_create(&res), 0);
  const znmem_resource_struct closed{-1, -1, -1};
  uint64_t phy = 0;
  void* vir = nullptr;
  int dummy = 0;
  char name[32];
  znmem_all_info all;
  znmem_pid_info pids;
  znmem_zone_entry zone;
  char long_zone[33];
  std::memset(long_zone, 'z', 32);
  long_zone[32] = '\0';
  struct Case {
    const char* what;
    std::function<int()> call;
    int expected;
  };
  const std::vector<Case> cases = {
      // Public checks come first, even on a closed resource.
      {"create null", [&] { return znmem_resource_create(nullptr); }, 1},
      {"alloc size 0", [&] { return znmem_block_alloc(closed, 0, "AI1", &phy); }, 1},
      {"alloc null zone", [&] { return znmem_block_alloc(closed, 64, nullptr, &phy); }, 1},
      {"alloc null out", [&] { return znmem_block_alloc(closed, 64, "AI1", nullptr); }, 1},
      {"map size 0", [&] { return znmem_block_map_cache(closed, 0x100000000, 0, &vir); }, 1},
      {"map null out", [&] { return znmem_block_map_no_cache(closed, 0x100000000, 64, nullptr); }, 1},
      {"share map size 0", [&] { return znmem_block_share_map_cache(closed, 1, 0, &vir); }, 1},
      {"unmap size 0", [&] { return znmem_block_unmap(closed, &dummy, 0); }, 1},
      {"unmap null", [&] { return znmem_block_unmap(closed, nullptr, 64); }, 1},
      {"share unmap null", [&] { return znmem_block_share_unmap(closed, nullptr, 64); }, 1},
      {"all info null", [&] { return znmem_get_all_info(closed, nullptr); }, 1},
      {"pid info null", [&] { return znmem_get_pid_info_sum(closed, nullptr); }, 1},
      {"zone by name null", [&] { return znmem_get_zoneinfo_by_name(closed, nullptr, &zone); }, 1},
      {"zone name null out", [&] { return znmem_get_zone_name(closed, 0, nullptr); }, 1},
      {"same pid null", [&] { return znmem_get_same_pid_resource(closed, 0, nullptr); }, 1},
      {"memcpy size 0", [&] { return znmem_memcpy_memcpy(closed, 1, 2, 0); }, 1},
      {"d2d index 2", [&] { return znmem_memcpy_d2d(res, 1, 2, 64, 2); }, 1},
      {"d2d index -1", [&] { return znmem_memcpy_d2d(res, 1, 2, 64, -1); }, 1},
      // Closed memory-manager descriptor: 51 from every memory-manager call.
      {"alloc closed", [&] { return znmem_block_alloc(closed, 64, "AI1", &phy); }, 51},
      {"free closed", [&] { return znmem_block_free(closed, 0x100000000); }, 51},
      {"map closed", [&] { return znmem_block_map_cache(closed, 0x100000000, 64, &vir); }, 51},
      {"unmap closed", [&] { return znmem_block_unmap(closed, &dummy, 64); }, 51},
      {"flush closed", [&] { return znmem_block_flush_cache(closed, 1); }, 51},
      {"invalid closed", [&] { return znmem_block_invaild_cache(closed, 1); }, 51},
      {"part flush closed", [&] { return znmem_block_part_flush_cache(closed, 1, &dummy, 4); }, 51},
      {"all info closed", [&] { return znmem_get_all_info(closed, &all); }, 51},
      {"pid info closed", [&] { return znmem_get_pid_info_sum(closed, &pids); }, 51},
      {"zone name closed", [&] { return znmem_get_zone_name(closed, 1, name); }, 51},
      {"memcpy closed", [&] { return znmem_memcpy_memcpy(closed, 1, 2, 4); }, 51},
      {"low alloc closed", [&] { return znmem_memory_block_alloc_t(-1, 0, nullptr, nullptr, nullptr); }, 51},
      // Low-level argument checks: 50.
      {"low init null", [&] { return znmem_memory_init_t(nullptr); }, 50},
      {"low alloc size 0", [&] { return znmem_memory_block_alloc_t(res.mm_fd, 0, "AI1", nullptr, &phy); }, 50},
      {"low alloc long zone", [&] { return znmem_memory_block_alloc_t(res.mm_fd, 64, long_zone, nullptr, &phy); }, 50},
      {"low map cached 2", [&] { return znmem_memory_block_map_t(res.mm_fd, 0x100000000, 64, 2, &vir); }, 50},
      {"low map cached -1", [&] { return znmem_memory_block_share_map_t(res.mm_fd, 0x100000000, 64, -1, &vir); }, 50},
      {"low unmap addr 0", [&] { return znmem_memory_block_unmap_t(res.mm_fd, nullptr, 64); }, 50},
      {"low part flush size 0", [&] { return znmem_memory_block_part_flush_cache_t(res.mm_fd, 1, &dummy, 0); }, 50},
      {"low part invalid addr 0", [&] { return znmem_memory_block_part_invalid_cache_t(res.mm_fd, 1, nullptr, 4); }, 50},
      {"low all info null", [&] { return znmem_memory_block_get_all_inifo_t(res.mm_fd, nullptr); }, 50},
      {"low pid null", [&] { return znmem_memory_block_get_pid_info_sum_t(res.mm_fd, nullptr); }, 50},
      {"low zone info long", [&] { return znmem_memory_block_get_zone_inifo_t(res.mm_fd, long_zone, &zone); }, 50},
      {"low p2v size 0", [&] { return znmem_memory_block_phyaddr_to_viraddr_t(res.mm_fd, 1, 0, &vir); }, 50},
      {"low set handle null", [&] { return znmem_memory_set_handle_t(res.mm_fd, nullptr); }, 50},
      {"low get handle null", [&] { return znmem_memory_get_handle_t(res.mm_fd, 0, nullptr); }, 50},
      // System DMA: 100.
      {"dma size 0", [&] { return znmem_sysdma_tran_data_t(res.sysdma0_fd, 1, 2, 0, 2000); }, 100},
      {"dma fd -1", [&] { return znmem_sysdma_tran_data_t(-1, 1, 2, 64, 2000); }, 100},
      {"dma d2d closed", [&] { return znmem_memcpy_d2d(closed, 1, 2, 64, 1); }, 100},
      {"dma init null", [&] { return znmem_sysdma0_init_t(nullptr); }, 100},
      // Driver refusals become the operation's own code.
      {"alloc unknown zone", [&] { return znmem_block_alloc(res, 64, "NOPE", &phy); }, 54},
      {"free unknown", [&] { return znmem_block_free(res, 0x100000000); }, 55},
      {"map unallocated", [&] { return znmem_block_map_cache(res, 0x100000000, 64, &vir); }, 56},
      {"unmap unmapped", [&] { return znmem_block_unmap(res, &dummy, 64); }, 57},
      {"flush unallocated", [&] { return znmem_block_flush_cache(res, 0x100000000); }, 58},
      {"zone by name unknown", [&] { return znmem_get_zoneinfo_by_name(res, "NOPE", &zone); }, 60},
      {"zone name outside", [&] { return znmem_get_zone_name(res, 0x10, name); }, 61},
      {"share map unallocated", [&] { return znmem_block_share_map_cache(res, 0x100000000, 64, &vir); }, 62},
      {"share unmap unmapped", [&] { return znmem_block_share_unmap(res, &dummy, 64); }, 63},
      {"memcpy unallocated", [&] { return znmem_memcpy_memcpy(res, 0x100000000, 0x100001000, 64); }, 64},
      {"invalid unallocated", [&] { return znmem_block_invaild_cache(res, 0x100000000); }, 65},
      {"get handle unknown", [&] { return znmem_get_same_pid_resource(res, 99, &res); }, 68},
      {"dma unallocated", [&] { return znmem_memcpy_d2d(res, 0x100000000, 0x100001000, 64, 0); }, 103},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  znmem_resource_free(res);
}

TEST_F(ZnmemTest, AllocRecordCarriesNullBlockName) {
  const uint64_t phy = Alloc(0x3000, "AI2");
  const auto log = ZnmemLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].request, 1u);
  std::vector<uint8_t> want(120, 0);
  PutU64(want, 16, 0x3000);
  PutStr(want, 40, "NULL");
  PutStr(want, 72, "AI2");
  EXPECT_EQ(log[0].sent, want);
  PutU64(want, 0, phy);
  EXPECT_EQ(log[0].reply, want);
  EXPECT_GE(phy, 0x140000000u);
}

TEST_F(ZnmemTest, NamedBlockRecordAndNameLimits) {
  uint64_t phy = 0;
  const std::string name30(30, 'b'), name31(31, 'b'), zone31(31, 'z'), zone32(32, 'z');
  ASSERT_EQ(znmem_memory_block_alloc_t(res_.mm_fd, 64, "AI1", name30.c_str(), &phy), 0);
  auto log = ZnmemLog();
  ASSERT_EQ(log.size(), 1u);
  std::vector<uint8_t> want(120, 0);
  PutU64(want, 16, 64);
  PutStr(want, 40, name30.c_str());
  PutStr(want, 72, "AI1");
  EXPECT_EQ(log[0].sent, want);
  EXPECT_EQ(znmem_block_free(res_, phy), 0);

  zn::emu::ClearRequestLog();
  EXPECT_EQ(znmem_memory_block_alloc_t(res_.mm_fd, 64, "AI1", name31.c_str(), &phy), 50);
  EXPECT_EQ(znmem_block_alloc(res_, 64, zone32.c_str(), &phy), 50);
  EXPECT_TRUE(ZnmemLog().empty()) << "refused names send no request";
  // 31 characters reach the driver, which knows no such zone.
  EXPECT_EQ(znmem_block_alloc(res_, 64, zone31.c_str(), &phy), 54);
  log = ZnmemLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(log[0].sent.data()) + 72), zone31);
}

TEST_F(ZnmemTest, MapRecordHasProtectionAndFlagWord) {
  const uint64_t phy = Alloc(8192);
  zn::emu::ClearRequestLog();
  void* vir = nullptr;
  ASSERT_EQ(znmem_block_map_cache(res_, phy, 8192, &vir), 0);
  void* vir2 = nullptr;
  ASSERT_EQ(znmem_block_map_no_cache(res_, phy, 4096, &vir2), 0);
  const auto log = ZnmemLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].request, 6u);
  EXPECT_EQ(log[1].request, 5u);
  std::vector<uint8_t> want(120, 0);
  PutU64(want, 0, phy);
  PutU64(want, 16, 8192);
  want[104] = 0x03;
  want[105] = 0x01;
  EXPECT_EQ(log[0].sent, want);
  PutU64(want, 32, reinterpret_cast<uintptr_t>(vir));
  EXPECT_EQ(log[0].reply, want);
  // Both mappings see the same bytes.
  static_cast<char*>(vir)[100] = 'x';
  EXPECT_EQ(static_cast<char*>(vir2)[100], 'x');
  EXPECT_EQ(znmem_block_unmap(res_, vir, 8192), 0);
  EXPECT_EQ(znmem_block_unmap(res_, vir2, 4096), 0);
  EXPECT_EQ(znmem_block_free(res_, phy), 0);
}

TEST_F(ZnmemTest, UnmapSendsEightThenSevenWithTheSameRecord) {
  const uint64_t phy = Alloc(4096);
  void* vir = nullptr;
  ASSERT_EQ(znmem_block_map_cache(res_, phy, 4096, &vir), 0);
  zn::emu::ClearRequestLog();
  ASSERT_EQ(znmem_block_unmap(res_, vir, 12345), 0);
  const auto log = ZnmemLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].request, 8u);
  EXPECT_EQ(log[1].request, 7u);
  std::vector<uint8_t> want(120, 0);
  PutU64(want, 32, reinterpret_cast<uintptr_t>(vir));
  EXPECT_EQ(log[0].sent, want) << "only the user address is sent; the size never is";
  EXPECT_EQ(log[1].sent, log[0].reply);
}

TEST_F(ZnmemTest, FailingEightStopsBeforeSeven) {
  const uint64_t phy = Alloc(4096);
  void* vir = nullptr;
  ASSERT_EQ(znmem_block_map_cache(res_, phy, 4096, &vir), 0);
  ASSERT_EQ(znmem_block_share_map_cache(res_, phy, 4096, &vir), 0);
  zn::emu::Fault f;
  f.node = "/dev/znmem";
  f.request = 8;
  f.times = 2;
  zn::emu::InjectFault(f);
  zn::emu::ClearRequestLog();
  EXPECT_EQ(znmem_block_unmap(res_, vir, 4096), 57);
  EXPECT_EQ(znmem_block_share_unmap(res_, vir, 4096), 63);
  const auto log = ZnmemLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].request, 8u);
  EXPECT_EQ(log[1].request, 8u);
  // The mapping is still there: the share unmap now goes through 8 then 11.
  zn::emu::ClearRequestLog();
  EXPECT_EQ(znmem_block_share_unmap(res_, vir, 4096), 0);
  const auto log2 = ZnmemLog();
  ASSERT_EQ(log2.size(), 2u);
  EXPECT_EQ(log2[1].request, 11u);
}

TEST_F(ZnmemTest, FailedSevenIsAnUnmapFailure) {
  const uint64_t phy = Alloc(4096);
  void* vir = nullptr;
  ASSERT_EQ(znmem_block_map_cache(res_, phy, 4096, &vir), 0);
  zn::emu::Fault f;
  f.node = "/dev/znmem";
  f.request = 7;
  zn::emu::InjectFault(f);
  EXPECT_EQ(znmem_block_unmap(res_, vir, 4096), 57);
  EXPECT_EQ(znmem_block_unmap(res_, vir, 4096), 0);
}

TEST_F(ZnmemTest, FailedMapLeavesOutArgumentAlone) {
  void* vir = reinterpret_cast<void*>(0x1234);
  uint64_t phy = 77;
  zn::emu::Fault f;
  f.node = "/dev/znmem";
  f.request = 1;
  zn::emu::InjectFault(f);
  EXPECT_EQ(znmem_block_alloc(res_, 4096, "AI1", &phy), 54);
  EXPECT_EQ(phy, 77u);
  EXPECT_EQ(znmem_block_map_cache(res_, 0x100000000, 4096, &vir), 56);
  EXPECT_EQ(vir, reinterpret_cast<void*>(0x1234));
}

TEST(ZnmemCreate, WithoutDmaNodes) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  ASSERT_EQ(unlink(zn::emu::RootPath("/dev/sysdma0").c_str()), 0);
  ASSERT_EQ(unlink(zn::emu::RootPath("/dev/sysdma1").c_str()), 0);
  znmem_resource_struct res;
  testing::internal::CaptureStdout();
  ASSERT_EQ(znmem_resource_create(&res), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "hx_sysdma_init: Cannot open file /dev/sysdma0 \n"
            "hx_sysdma_init: Cannot open file /dev/sysdma1 \n");
  EXPECT_GE(res.mm_fd, 0);
  EXPECT_EQ(res.sysdma0_fd, -1);
  EXPECT_EQ(res.sysdma1_fd, -1);
  // The registration carried the -1s.
  const auto log = ZnmemLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().request, 111u);
  std::vector<uint8_t> want(24, 0);
  std::memcpy(want.data(), &res.mm_fd, 4);
  std::memset(want.data() + 4, 0xff, 8);
  EXPECT_EQ(log.back().sent, want);
  uint64_t a = 0, b = 0;
  ASSERT_EQ(znmem_block_alloc(res, 4096, "AI1", &a), 0);
  ASSERT_EQ(znmem_block_alloc(res, 4096, "AI1", &b), 0);
  EXPECT_EQ(znmem_memcpy_d2d(res, a, b, 64, 1), 100);
  EXPECT_EQ(znmem_memcpy_d2d(res, a, b, 64, 0), 100);
  znmem_resource_free(res);
}

TEST(ZnmemCreate, WithoutMemoryManagerNode) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  ASSERT_EQ(unlink(zn::emu::RootPath("/dev/znmem").c_str()), 0);
  const int before = OpenFdCount();
  znmem_resource_struct res{7, 7, 7};
  testing::internal::CaptureStdout();
  EXPECT_EQ(znmem_resource_create(&res), 52);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "hx_mm_init: Cannot open file /dev/znmem \n");
  EXPECT_EQ(res.mm_fd, -1);
  EXPECT_EQ(OpenFdCount(), before) << "nothing else is opened";
}

TEST(ZnmemCreate, FailedRegistrationClosesEverything) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  const int before = OpenFdCount();
  zn::emu::Fault f;
  f.node = "/dev/znmem";
  f.request = 111;
  zn::emu::InjectFault(f);
  znmem_resource_struct res;
  testing::internal::CaptureStdout();
  EXPECT_EQ(znmem_resource_create(&res), 52);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "znmem_memory_set_handle_t fail error code = 67\n");
  EXPECT_EQ(OpenFdCount(), before);
  zn::emu::ClearFaults();
}

TEST_F(ZnmemTest, RegisteredTripleIsFoundBySelector) {
  znmem_resource_struct out{-5, -5, -5};
  ASSERT_EQ(znmem_get_same_pid_resource(res_, 0, &out), 0);
  EXPECT_EQ(out.mm_fd, res_.mm_fd);
  EXPECT_EQ(out.sysdma0_fd, res_.sysdma0_fd);
  EXPECT_EQ(out.sysdma1_fd, res_.sysdma1_fd);
  const auto log = ZnmemLog();
  ASSERT_EQ(log.size(), 1u);
  std::vector<uint8_t> want(24, 0);
  EXPECT_EQ(log[0].sent, want);
  // A registration naming a descriptor of another node is refused.
  znmem_resource_struct wrong = res_;
  wrong.sysdma0_fd = res_.sysdma1_fd;
  EXPECT_EQ(znmem_memory_set_handle_t(res_.mm_fd, &wrong), 67);
}

TEST_F(ZnmemTest, ZoneReports) {
  znmem_all_info info;
  std::memset(&info, 0xee, sizeof info);
  ASSERT_EQ(znmem_get_all_info(res_, &info), 0);
  const auto zones = zn::emu::Zones();
  ASSERT_EQ(info.zone_count, zones.size());
  for (size_t i = 0; i < zones.size(); ++i) {
    EXPECT_EQ(std::string(info.zones[i].zone_name), zones[i].name);
    EXPECT_EQ(info.zones[i].phy_addr, zones[i].phy_addr);
    EXPECT_EQ(info.zones[i].size, zones[i].size);
    EXPECT_EQ(info.zones[i].free_size, zones[i].size);
  }
  const uint64_t phy = Alloc(10000, "SP1");
  znmem_zone_entry e;
  ASSERT_EQ(znmem_get_zoneinfo_by_name(res_, "SP1", &e), 0);
  EXPECT_EQ(std::string(e.zone_name), "SP1");
  EXPECT_EQ(e.size - e.free_size, 12288u) << "blocks hold whole pages";
  char name[32];
  std::memset(name, 'q', sizeof name);
  ASSERT_EQ(znmem_get_zone_name(res_, phy + 5, name), 0);
  EXPECT_EQ(std::string(name), "SP1");
  EXPECT_EQ(name[4], 'q') << "writes the name and its terminator only";
}

TEST_F(ZnmemTest, DriverCountsAreClampedAndNamesTerminated) {
  zn::emu::Fault f;
  f.node = "/dev/znmem";
  f.request = 81;
  f.mutate = [](void* rec) {
    auto* info = static_cast<znmem_all_info*>(rec);
    info->zone_count = 200;
    std::memset(info->zones[3].zone_name, 'Z', 32);
  };
  zn::emu::InjectFault(f);
  zn::emu::Fault g;
  g.node = "/dev/znmem";
  g.request = 101;
  g.mutate = [](void* rec) { static_cast<znmem_pid_info*>(rec)->count = 100000; };
  zn::emu::InjectFault(g);
  zn::emu::Fault h;
  h.node = "/dev/znmem";
  h.request = 83;
  h.mutate = [](void* rec) { std::memset(static_cast<znmem_all_info*>(rec)->zones[0].zone_name, 'Y', 32); };
  zn::emu::InjectFault(h);
  znmem_all_info info;
  ASSERT_EQ(znmem_get_all_info(res_, &info), 0);
  EXPECT_EQ(info.zone_count, 32);
  EXPECT_EQ(std::strlen(info.zones[3].zone_name), 31u);
  znmem_pid_info pids;
  ASSERT_EQ(znmem_get_pid_info_sum(res_, &pids), 0);
  EXPECT_EQ(pids.count, 64u);
  char name[40];
  std::memset(name, 'q', sizeof name);
  ASSERT_EQ(znmem_get_zone_name(res_, 0x100000000, name), 0);
  EXPECT_EQ(std::strlen(name), 31u);
  EXPECT_EQ(name[32], 'q');
}

TEST_F(ZnmemTest, CpuCopyBetweenBlocksAndOverlapping) {
  const uint64_t a = Alloc(8192), b = Alloc(8192);
  void* va = nullptr;
  void* vb = nullptr;
  ASSERT_EQ(znmem_block_map_cache(res_, a, 8192, &va), 0);
  ASSERT_EQ(znmem_block_map_cache(res_, b, 8192, &vb), 0);
  for (int i = 0; i < 8192; ++i) static_cast<uint8_t*>(va)[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(znmem_memcpy_memcpy(res_, b + 100, a + 50, 5000), 0);
  EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(vb) + 100, static_cast<uint8_t*>(va) + 50, 5000), 0);
  // Overlapping copy inside one block behaves like memmove.
  std::vector<uint8_t> expect(static_cast<uint8_t*>(va), static_cast<uint8_t*>(va) + 8192);
  std::memmove(expect.data() + 10, expect.data(), 4000);
  ASSERT_EQ(znmem_memcpy_memcpy(res_, a + 10, a, 4000), 0);
  EXPECT_EQ(Bytes(va, 8192), expect);
  EXPECT_EQ(znmem_memcpy_memcpy(res_, a, b, 8193), 64) << "range past the block";
  // A freed block no longer translates, although this process still maps it.
  ASSERT_EQ(znmem_block_free(res_, b), 0);
  EXPECT_EQ(znmem_memcpy_memcpy(res_, b, a, 64), 64);
}

size_t MappedRegionCount() {
  std::ifstream in("/proc/self/maps");
  return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

TEST_F(ZnmemTest, TranslationsAreReusedAndEndWithTheirBlock) {
  const uint64_t a = Alloc(8192);
  void* first = nullptr;
  void* again = nullptr;
  ASSERT_EQ(znmem_memory_block_phyaddr_to_viraddr_t(res_.mm_fd, a + 4096, 4096, &first), 0);
  ASSERT_EQ(znmem_memory_block_phyaddr_to_viraddr_t(res_.mm_fd, a, 8192, &again), 0);
  EXPECT_EQ(static_cast<uint8_t*>(again) + 4096, first) << "the block's translation is reused";
  EXPECT_EQ(znmem_memory_block_phyaddr_to_viraddr_t(res_.mm_fd, a + 4096, 4097, &again), 64) << "past the block";
  // Once the block is freed its translation is gone from the process, so a
  // stale user address can never reach the block that takes its place.
  ASSERT_EQ(znmem_block_free(res_, a), 0);
  EXPECT_EQ(znmem_memory_block_phyaddr_to_viraddr_t(res_.mm_fd, a, 64, &again), 64);
  void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(first) & ~uintptr_t{4095});
  EXPECT_EQ(msync(page, 4096, MS_ASYNC), -1);
  EXPECT_EQ(errno, ENOMEM);
  // Block after block translated and freed leaves no mappings behind.
  const size_t regions = MappedRegionCount();
  for (int i = 0; i < 300; ++i) {
    const uint64_t b = Alloc(4096 * (1 + i % 3));
    void* v = nullptr;
    ASSERT_EQ(znmem_memory_block_phyaddr_to_viraddr_t(res_.mm_fd, b, 4096, &v), 0);
    ASSERT_EQ(znmem_block_free(res_, b), 0);
  }
  EXPECT_LT(MappedRegionCount(), regions + 20);
}

TEST_F(ZnmemTest, DmaCopiesArrive) {
  const uint64_t a = Alloc(1 << 20, "AI1"), b = Alloc(1 << 20, "AI2");
  void* va = nullptr;
  void* vb = nullptr;
  ASSERT_EQ(znmem_block_map_no_cache(res_, a, 1 << 20, &va), 0);
  ASSERT_EQ(znmem_block_map_no_cache(res_, b, 1 << 20, &vb), 0);
  for (int i = 0; i < (1 << 20); ++i) static_cast<uint8_t*>(va)[i] = static_cast<uint8_t>(i ^ (i >> 8));
  zn::emu::ClearRequestLog();
  ASSERT_EQ(znmem_memcpy_d2d(res_, b, a, 1 << 20, 0), 0);
  EXPECT_EQ(std::memcmp(va, vb, 1 << 20), 0);
  std::memset(vb, 0, 4096);
  ASSERT_EQ(znmem_memcpy_d2d(res_, b + 1, a + 3, 100, 1), 0);
  EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(vb) + 1, static_cast<uint8_t*>(va) + 3, 100), 0);
  EXPECT_EQ(static_cast<uint8_t*>(vb)[0], 0);
  EXPECT_EQ(static_cast<uint8_t*>(vb)[101], 0);
  const auto log = RequestLog("/dev/sysdma1");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].request, 0x40046300u);
  std::vector<uint8_t> want(32, 0);
  PutU64(want, 0, b + 1);
  PutU64(want, 8, a + 3);
  PutU64(want, 16, 100);
  want[24] = 2000 & 0xff;
  want[25] = 2000 >> 8;
  EXPECT_EQ(log[0].sent, want);
  // Copies that leave their blocks are refused.
  EXPECT_EQ(znmem_memcpy_d2d(res_, b, a, (1 << 20) + 1, 0), 103);
  EXPECT_EQ(znmem_memcpy_d2d(res_, b + 4096, a, 1 << 20, 0), 103);
}

TEST_F(ZnmemTest, CacheRequestsAreValidated) {
  const uint64_t a = Alloc(8192);
  void* va = nullptr;
  ASSERT_EQ(znmem_block_map_cache(res_, a, 8192, &va), 0);
  const auto before = zn::emu::GetCounters();
  EXPECT_EQ(znmem_block_flush_cache(res_, a), 0);
  EXPECT_EQ(znmem_block_invaild_cache(res_, a), 0);
  EXPECT_EQ(znmem_block_part_flush_cache(res_, a + 64, static_cast<char*>(va) + 64, 128), 0);
  EXPECT_EQ(znmem_block_part_invaild_cache(res_, a + 64, static_cast<char*>(va) + 64, 128), 0);
  // The user address must map the same physical byte.
  EXPECT_EQ(znmem_block_part_flush_cache(res_, a + 64, static_cast<char*>(va) + 128, 64), 58);
  EXPECT_EQ(znmem_block_part_invaild_cache(res_, a, va, 8193), 65);
  const auto after = zn::emu::GetCounters();
  EXPECT_EQ(after.cache_clean - before.cache_clean, 2u);
  EXPECT_EQ(after.cache_invalidate - before.cache_invalidate, 2u);
  const auto log = ZnmemLog();
  const auto& part = log[log.size() - 4];
  EXPECT_EQ(part.request, 61u);
  std::vector<uint8_t> want(24, 0);
  PutU64(want, 0, a + 64);
  PutU64(want, 8, reinterpret_cast<uintptr_t>(va) + 64);
  PutU64(want, 16, 128);
  EXPECT_EQ(part.sent, want);
}

// Reads one line from a descriptor.
std::string ReadLine(int fd) {
  std::string s;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') s += c;
  return s;
}

TEST_F(ZnmemTest, SecondProcessMapsByPhysicalAddressAndSeesSameBytes) {
  const uint64_t size = 3 * 4096 + 17;
  const uint64_t phy = Alloc(size, "AI1");
  void* vir = nullptr;
  ASSERT_EQ(znmem_block_map_cache(res_, phy, size, &vir), 0);
  std::memset(vir, 0xA5, size);

  char self[4096] = {0};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string peer = self;
  peer = peer.substr(0, peer.rfind('/')) + "/znmem_peer";
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[1]);
    close(from_child[0]);
    const std::string p = std::to_string(phy), s = std::to_string(size);
    execl(peer.c_str(), peer.c_str(), p.c_str(), s.c_str(), "0xA5", "0x5A", "20000", nullptr);
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  const std::string line = ReadLine(from_child[0]);
  ASSERT_EQ(line.rfind("ok ", 0), 0u) << line;
  const pid_t child_pid = std::stoi(line.substr(3));
  EXPECT_EQ(child_pid, pid);
  // The child's writes are in our mapping.
  EXPECT_EQ(Bytes(vir, size), std::vector<uint8_t>(size, 0x5A));
  // Both processes hold memory.
  znmem_pid_info pids;
  ASSERT_EQ(znmem_get_pid_info_sum(res_, &pids), 0);
  uint64_t mine = 0, theirs = 0;
  for (uint32_t i = 0; i < pids.count; ++i) {
    if (pids.entries[i].pid == getpid()) mine = pids.entries[i].bytes;
    if (pids.entries[i].pid == child_pid) theirs = pids.entries[i].bytes;
  }
  EXPECT_EQ(mine, 4 * 4096u);
  EXPECT_EQ(theirs, 5 * 4096u);
  ASSERT_EQ(write(to_child[1], "go\n", 3), 3);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(to_child[1]);
  close(from_child[0]);
  ASSERT_EQ(znmem_get_pid_info_sum(res_, &pids), 0);
  EXPECT_EQ(pids.count, 1u);
}

TEST_F(ZnmemTest, ConcurrentThreadsOnOneResource) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        uint64_t phy = 0;
        void* vir = nullptr;
        if (znmem_block_alloc(res_, 4096 * (1 + (t + i) % 3), t % 2 ? "AI1" : "AI2", &phy) != 0 ||
            znmem_block_map_cache(res_, phy, 4096, &vir) != 0) {
          ++failures;
          continue;
        }
        static_cast<uint8_t*>(vir)[0] = static_cast<uint8_t>(t);
        if (static_cast<uint8_t*>(vir)[0] != t) ++failures;
        if (znmem_block_unmap(res_, vir, 4096) != 0 || znmem_block_free(res_, phy) != 0) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  znmem_all_info info;
  ASSERT_EQ(znmem_get_all_info(res_, &info), 0);
  for (int i = 0; i < info.zone_count; ++i) EXPECT_EQ(info.zones[i].free_size, info.zones[i].size);
}

// Streams of one model send their requests from several threads at once:
// none may be lost from the request log or the counters, and every shared
// mapping made is undone.
TEST_F(ZnmemTest, ConcurrentRequestsAreAllLoggedAndCounted) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 30;  // stays under the log's 4096 records per node
  std::vector<uint64_t> blocks(kThreads);
  for (auto& phy : blocks) phy = Alloc(8192, "AI1");
  // One round: a shared mapping, a clean and an invalidation of part of it,
  // and the unmapping; it reports how many requests it sent.
  auto round = [&](int t, int i) {
    void* vir = nullptr;
    if (znmem_block_share_map_cache(res_, blocks[t], 8192, &vir) != 0) return false;
    static_cast<uint8_t*>(vir)[i] = static_cast<uint8_t>(t);
    return znmem_block_part_flush_cache(res_, blocks[t], vir, 4096) == 0 &&
           znmem_block_part_invaild_cache(res_, blocks[t], vir, 4096) == 0 &&
           znmem_block_share_unmap(res_, vir, 8192) == 0;
  };
  zn::emu::ClearRequestLog();
  ASSERT_TRUE(round(0, 0));
  const size_t per_round = ZnmemLog().size();
  ASSERT_GT(per_round, 0u);
  zn::emu::ClearRequestLog();
  const zn::emu::Counters before = zn::emu::GetCounters();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (!round(t, i)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const zn::emu::Counters after = zn::emu::GetCounters();
  EXPECT_EQ(after.cache_clean - before.cache_clean, uint64_t{kThreads * kRounds});
  EXPECT_EQ(after.cache_invalidate - before.cache_invalidate, uint64_t{kThreads * kRounds});
  const auto log = ZnmemLog();
  EXPECT_EQ(log.size(), per_round * kThreads * kRounds);
  for (const auto& r : log) EXPECT_EQ(r.result, 0) << "request " << r.request;
  for (uint64_t phy : blocks) EXPECT_EQ(znmem_block_free(res_, phy), 0);
}

}  // namespace

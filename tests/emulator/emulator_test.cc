// The emulated die: its files, registers, efuse, nodes, faults and the
// bookkeeping shared between processes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "emulator/emu.h"
#include "platform/platform.h"
#include "znmem.h"

namespace {

namespace zp = zn::platform;

std::string ReadFile(const std::string& system_path) {
  std::ifstream in(zp::MapPath(system_path));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads a register word the way discovery does: map the page of /dev/mem.
uint32_t ReadRegister(uint64_t addr) {
  const int fd = zp::Open("/dev/mem", O_RDONLY | O_SYNC);
  if (fd < 0) return 0xFFFFFFFF;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t off = addr % page;
  const size_t len = off + 32 > page ? 2 * page : page;
  void* p = zp::Mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(addr - off));
  if (p == MAP_FAILED) {
    zp::Close(fd);
    return 0xFFFFFFFF;
  }
  uint32_t v;
  std::memcpy(&v, static_cast<char*>(p) + off, 4);
  zp::Munmap(p, len);
  zp::Close(fd);
  return v;
}

TEST(Die, DefaultRegistersAndFiles) {
  const struct {
    uint64_t addr;
    uint32_t value;
  } regs[] = {{0x2840460, 0x400}, {0x1060050, 0xb}, {0x284072c, 0xb}, {0x2840720, 0}};
  for (const auto& r : regs) EXPECT_EQ(ReadRegister(r.addr), r.value) << std::hex << r.addr;
  for (const char* f : {"/sys/kernel/debug/clk/eng0_mem_clk/clk_rate",
                        "/sys/kernel/debug/clk/eng1_mem_clk/clk_rate",
                        "/sys/kernel/debug/clk/ppe0_mem_clk/clk_rate",
                        "/sys/kernel/debug/clk/ppe1_mem_clk/clk_rate"}) {
    EXPECT_EQ(ReadFile(f), "1000000000\n") << f;
  }
  EXPECT_EQ(ReadFile("/opt/zn/etc/product_info"),
            "product_sn: ZN72000000000001\ninterfaceboard_sn: IB0000000001\nboard_id: 0\n");
  for (const char* f : {"/sys/kernel/hx/board_number", "/sys/kernel/hx/board_start_status",
                        "/sys/kernel/hx/board_start_success_number"}) {
    EXPECT_EQ(ReadFile(f), "1\n") << f;
  }
  for (const char* n : {"/dev/znmem", "/dev/sysdma0", "/dev/sysdma1", "/dev/te0", "/dev/te1",
                        "/dev/ve0", "/dev/ve1", "/dev/sp0", "/dev/sp1", "/dev/vpu-decoder0",
                        "/dev/vpu-decoder3", "/dev/vpu-encoder", "/dev/jpu0", "/dev/jpu1"}) {
    EXPECT_TRUE(zp::Exists(n)) << n;
  }
  EXPECT_FALSE(zp::Exists("/dev/te2"));
  const std::string efuse = ReadFile(zp::kEfuseNvmemPath);
  ASSERT_EQ(efuse.size(), 256u);
  const unsigned char chip[16] = {0x5a, 0x4e, 0x0b, 0, 0, 0, 0, 1, 0xc0, 0xde, 0, 0, 0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(std::memcmp(efuse.data() + 172, chip, 16), 0);
  EXPECT_EQ(efuse[0], 0);
  const auto zones = zn::emu::Zones();
  ASSERT_EQ(zones.size(), 7u);
  EXPECT_EQ(zones[0].name, "AI1");
  EXPECT_EQ(zones[1].name, "AI2");
  std::string ip;
  ASSERT_EQ(zp::GetInterfaceIPv4("br0", &ip), 0);
  EXPECT_EQ(ip, "192.0.2.10");
}

TEST(Die, LayoutIsDataAndCanBeRebuilt) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  const std::string path = zn::emu::Root() + "/die.json";
  nlohmann::json j;
  {
    std::ifstream in(path);
    j = nlohmann::json::parse(in);
  }
  j["registers"]["0x1060050"] = "0x181";  // chip 1, product 1
  j["zones"].push_back({{"name", "AI0"}, {"phy_addr", "0x1d0000000"}, {"size", 4096}});
  j["files"]["/sys/kernel/debug/clk/eng0_mem_clk/clk_rate"] = "1200000000\n";
  {
    std::ofstream out(path);
    out << j.dump();
  }
  // The file is read once per root and process; another process sees it.
  const pid_t pid = fork();
  if (pid == 0) {
    bool ok = zn::emu::RebuildDie() == 0 && ReadRegister(0x1060050) == 0x181 &&
              zn::emu::Zones().size() == 8 && zn::emu::Zones().back().name == "AI0" &&
              ReadFile("/sys/kernel/debug/clk/eng0_mem_clk/clk_rate") == "1200000000\n";
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Die, MalformedLayoutFailsWithoutEndingTheProcess) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // A fresh root in the child with a broken layout.
    const std::string root = zn::emu::Root() + "/other";
    mkdir(root.c_str(), 0755);
    std::ofstream(root + "/die.json") << "{\"zones\": [}";
    setenv("ZN_EMU_ROOT", root.c_str(), 1);
    bool ok = zn::emu::EnsureDie() == -1 && zn::emu::Zones().empty() &&
              zn::emu::OpenNode("/dev/znmem", O_RDWR) == -1;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Efuse, BitsCanOnlyBeSet) {
  const int fd = zp::Open(zp::kEfuseNvmemPath, O_RDWR);
  ASSERT_GE(fd, 0);
  const unsigned char a = 0x0F, b = 0xF0, zero = 0;
  ASSERT_EQ(zp::Pwrite(fd, &a, 1, 160), 1);
  ASSERT_EQ(zp::Pwrite(fd, &zero, 1, 160), 1);
  unsigned char got = 0;
  ASSERT_EQ(zp::Pread(fd, &got, 1, 160), 1);
  EXPECT_EQ(got, 0x0F) << "writing 0 clears nothing";
  ASSERT_EQ(zp::Lseek(fd, 160, SEEK_SET), 160);
  ASSERT_EQ(zp::Write(fd, &b, 1), 1);
  EXPECT_EQ(zp::Lseek(fd, 0, SEEK_CUR), 161);
  ASSERT_EQ(zp::Pread(fd, &got, 1, 160), 1);
  EXPECT_EQ(got, 0xFF);
  // Writes are clipped to the array; past its end they fail.
  const unsigned char four[4] = {1, 2, 3, 4};
  EXPECT_EQ(zp::Pwrite(fd, four, 4, 254), 2);
  EXPECT_EQ(zp::Pwrite(fd, four, 4, 256), -1);
  EXPECT_EQ(zp::Flock(fd, LOCK_EX), 0);
  EXPECT_EQ(zp::Flock(fd, LOCK_UN), 0);
  const auto log = zn::emu::RequestLog(zp::kEfuseNvmemPath);
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[1].request, zn::emu::kOpWrite);
  EXPECT_EQ(log[1].sent, std::vector<uint8_t>{0x0F});
  EXPECT_EQ(zp::Close(fd), 0);
}

TEST(Nodes, MissingMarkerMeansNoNode) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  ASSERT_EQ(unlink(zn::emu::RootPath("/dev/sysdma1").c_str()), 0);
  EXPECT_FALSE(zp::Exists("/dev/sysdma1"));
  errno = 0;
  EXPECT_EQ(zp::Open("/dev/sysdma1", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(Nodes, DescriptorsAreRealAndUnknownRequestsRefused) {
  const int fd = zp::Open("/dev/znmem", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(zn::emu::OwnsFd(fd));
  char rec[120] = {0};
  errno = 0;
  EXPECT_EQ(zp::Ioctl(fd, 99, rec), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(zp::Ioctl(fd, 1, nullptr), -1);
  EXPECT_EQ(zp::Write(fd, rec, 4), -1) << "the memory manager takes no plain writes";
  EXPECT_EQ(zp::Close(fd), 0);
  EXPECT_FALSE(zn::emu::OwnsFd(fd));
  // A descriptor number reused by an ordinary file is not mistaken for the node.
  const int fd2 = zp::Open("/dev/znmem", O_RDWR);
  ASSERT_GE(fd2, 0);
  ASSERT_EQ(::close(fd2), 0);
  const int plain = ::open("/proc/self/exe", O_RDONLY);
  ASSERT_EQ(plain, fd2);
  EXPECT_FALSE(zn::emu::OwnsFd(plain));
  ::close(plain);
}

TEST(Faults, FailSkipAndTimes) {
  zn::emu::Fault f;
  f.node = "/dev/znmem";
  f.request = zn::emu::kOpOpen;
  f.skip = 1;
  f.times = 2;
  f.error = EACCES;
  zn::emu::InjectFault(f);
  const int a = zp::Open("/dev/znmem", O_RDWR);
  EXPECT_GE(a, 0);
  errno = 0;
  EXPECT_EQ(zp::Open("/dev/znmem", O_RDWR), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(zp::Open("/dev/znmem", O_RDWR), -1);
  const int b = zp::Open("/dev/znmem", O_RDWR);
  EXPECT_GE(b, 0);
  zp::Close(a);
  zp::Close(b);
  zn::emu::ClearFaults();
  zn::emu::Fault m;
  m.node = "/dev/mem";
  m.request = zn::emu::kOpMmap;
  zn::emu::InjectFault(m);
  EXPECT_EQ(ReadRegister(0x1060050), 0xFFFFFFFFu);
  EXPECT_EQ(ReadRegister(0x1060050), 0xbu);
  zn::emu::ClearFaults();
}

TEST(Memory, BlocksOfEndedProcessesAreReclaimed) {
  znmem_resource_struct res;
  ASSERT_EQ(znmem_resource_create(&res), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    znmem_resource_struct r;
    uint64_t phy = 0;
    bool ok = znmem_resource_create(&r) == 0 && znmem_block_alloc(r, 1 << 20, "SP0", &phy) == 0;
    _exit(ok ? 0 : 1);  // ends holding the block
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  znmem_zone_entry e;
  ASSERT_EQ(znmem_get_zoneinfo_by_name(res, "SP0", &e), 0);
  EXPECT_EQ(e.free_size, e.size);
  znmem_pid_info pids;
  ASSERT_EQ(znmem_get_pid_info_sum(res, &pids), 0);
  EXPECT_EQ(pids.count, 0u);
  znmem_resource_free(res);
}

TEST(Memory, ConcurrentProcessesNeverShareABlock) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  constexpr int kChildren = 4;
  pid_t pids[kChildren];
  for (int c = 0; c < kChildren; ++c) {
    pids[c] = fork();
    if (pids[c] == 0) {
      znmem_resource_struct r;
      if (znmem_resource_create(&r) != 0) _exit(2);
      const uint32_t mark = static_cast<uint32_t>(getpid());
      for (int i = 0; i < 40; ++i) {
        uint64_t phy = 0;
        void* v = nullptr;
        const uint64_t size = 4096 * (1 + i % 3);
        if (znmem_block_alloc(r, size, "SP1", &phy) != 0) _exit(3);
        if (znmem_block_map_cache(r, phy, size, &v) != 0) _exit(4);
        auto* words = static_cast<uint32_t*>(v);
        for (uint64_t k = 0; k < size / 4; ++k) words[k] = mark;
        sched_yield();
        for (uint64_t k = 0; k < size / 4; ++k) {
          if (words[k] != mark) _exit(5);  // another process got the same memory
        }
        if (znmem_block_unmap(r, v, size) != 0 || znmem_block_free(r, phy) != 0) _exit(6);
      }
      znmem_resource_free(r);
      _exit(0);
    }
    ASSERT_GT(pids[c], 0);
  }
  for (pid_t p : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  }
  znmem_resource_struct res;
  ASSERT_EQ(znmem_resource_create(&res), 0);
  znmem_zone_entry e;
  ASSERT_EQ(znmem_get_zoneinfo_by_name(res, "SP1", &e), 0);
  EXPECT_EQ(e.free_size, e.size);
  znmem_resource_free(res);
}

TEST(Memory, FreedBlocksReadZeroWhenReallocated) {
  znmem_resource_struct res;
  ASSERT_EQ(znmem_resource_create(&res), 0);
  uint64_t a = 0, b = 0;
  void* v = nullptr;
  ASSERT_EQ(znmem_block_alloc(res, 4096, "CODEC0", &a), 0);
  ASSERT_EQ(znmem_block_map_cache(res, a, 4096, &v), 0);
  std::memset(v, 0x77, 4096);
  ASSERT_EQ(znmem_block_unmap(res, v, 4096), 0);
  ASSERT_EQ(znmem_block_free(res, a), 0);
  ASSERT_EQ(znmem_block_alloc(res, 4096, "CODEC0", &b), 0);
  EXPECT_EQ(a, b) << "first fit";
  ASSERT_EQ(znmem_block_map_cache(res, b, 4096, &v), 0);
  EXPECT_EQ(static_cast<unsigned char*>(v)[100], 0);
  ASSERT_EQ(znmem_block_unmap(res, v, 4096), 0);
  EXPECT_EQ(znmem_block_free(res, b), 0);
  EXPECT_EQ(znmem_block_free(res, b), 55) << "double free";
  uint64_t big = 0;
  EXPECT_EQ(znmem_block_alloc(res, 0x10000001, "CODEC0", &big), 54) << "larger than the zone";
  znmem_resource_free(res);
}

}  // namespace

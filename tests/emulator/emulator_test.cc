// The emulated die: its files, registers, efuse, nodes, faults and the
// bookkeeping shared between processes.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "emulator/emu.h"
#include "platform/platform.h"
#include "zn_test/json_text.h"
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
    j = zn_test::ParseJson(in);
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
    zn::emu::RereadEnvironment();
    bool ok = zn::emu::EnsureDie() == -1 && zn::emu::Zones().empty() &&
              zn::emu::OpenNode("/dev/znmem", O_RDWR) == -1;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The root is read once; a change of the environment moves the process only
// through RereadEnvironment, and then every thread, also one that already
// served requests of the old root.
TEST(Die, RootMovesOnlyWhenTheEnvironmentIsReadAgain) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string old_root = zn::emu::Root();
    const std::string new_root = old_root + "/moved";
    std::atomic<int> step{0};
    std::string seen_before, seen_after;
    std::thread helper([&] {
      seen_before = zn::emu::Root();
      zp::Exists("/dev/znmem");
      step = 1;
      while (step.load() != 2) sched_yield();
      seen_after = zn::emu::Root();
    });
    while (step.load() != 1) sched_yield();
    setenv("ZN_EMU_ROOT", (new_root + "//").c_str(), 1);
    bool ok = zn::emu::Root() == old_root;
    zn::emu::RereadEnvironment();
    step = 2;
    helper.join();
    ok = ok && seen_before == old_root && seen_after == new_root && zn::emu::Root() == new_root &&
         zn::emu::EnsureDie() == 0 && access((new_root + "/die.json").c_str(), F_OK) == 0 &&
         zp::MapPath("/dev/znmem") == new_root + "/dev/znmem";
    // Reading an unchanged environment again keeps the root.
    zn::emu::RereadEnvironment();
    ok = ok && zn::emu::Root() == new_root;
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
  EXPECT_FALSE(zn::emu::HasNodeFd(fd));
  errno = 0;
  EXPECT_EQ(zp::Ioctl(fd, 1, rec), -1) << "a closed node serves no request";
  EXPECT_EQ(errno, EBADF);
  // A descriptor number reused by an ordinary file is not mistaken for the node.
  const int fd2 = zp::Open("/dev/znmem", O_RDWR);
  ASSERT_GE(fd2, 0);
  ASSERT_EQ(::close(fd2), 0);
  const int plain = ::open("/proc/self/exe", O_RDONLY);
  ASSERT_EQ(plain, fd2);
  EXPECT_FALSE(zn::emu::OwnsFd(plain));
  EXPECT_FALSE(zn::emu::HasNodeFd(plain)) << "the identity check drops the stale entry";
  EXPECT_EQ(zp::Close(plain), 0);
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
  // The register as the die holds it (an earlier test of the same process
  // may have rebuilt the die with another product).
  const uint32_t product = ReadRegister(0x1060050);
  EXPECT_NE(product, 0xFFFFFFFFu);
  zn::emu::Fault m;
  m.node = "/dev/mem";
  m.request = zn::emu::kOpMmap;
  zn::emu::InjectFault(m);
  EXPECT_EQ(ReadRegister(0x1060050), 0xFFFFFFFFu);
  EXPECT_EQ(ReadRegister(0x1060050), product);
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

namespace damaged_table {

// The shared block table as the memory manager keeps it: a 16-byte header
// (magic, version, capacity, change counter) and 4096 rows of 88 bytes
// (address, size, owner pid, in-use word, block name, zone name).
constexpr size_t kHeader = 16, kRow = 88, kRows = 4096;
constexpr size_t kTableBytes = kHeader + kRow * kRows;

struct Row {
  uint64_t phy;
  uint64_t size;
  int32_t pid;
  uint32_t in_use;
  char name[32];
  char zone[32];
};
static_assert(sizeof(Row) == kRow, "row layout");

std::string TablePath() { return zn::emu::Root() + "/.state/blocks.tab"; }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Another process changed the table: bump its change counter as a writer does.
void BumpChanges(std::string* table) {
  uint32_t changes;
  std::memcpy(&changes, table->data() + 12, 4);
  ++changes;
  std::memcpy(table->data() + 12, &changes, 4);
}

Row MakeRow(uint64_t phy, uint64_t size, int32_t pid, const char* zone) {
  Row r{};
  r.phy = phy;
  r.size = size;
  r.pid = pid;
  r.in_use = 1;
  std::strcpy(r.name, "damaged");
  std::strcpy(r.zone, zone);
  return r;
}

pid_t EndedPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A damaged table (each case changes one thing of a table that holds one live
// block of this process) is refused with a message naming the table: no
// request that needs it is served, nothing is zero-filled or freed, and the
// file stays as it is. Putting the good table back makes everything work.
TEST(Memory, DamagedBlockTableIsRefusedAndNeverUsed) {
  const pid_t ended = EndedPid();
  constexpr uint64_t kSp0 = 0x180000000, kSp0Size = 0x10000000;
  struct Case {
    const char* what;
    std::function<void(std::string*)> damage;
  };
  auto add_row = [](Row r, size_t index = 7) {
    return [r, index](std::string* t) { std::memcpy(t->data() + kHeader + index * kRow, &r, sizeof r); };
  };
  const Case cases[] = {
      // The row that once made the emulator write 47 GB of zeros past a zone.
      {"block far past its zone", add_row(MakeRow(kSp0 + 0x1000000, 47ULL << 30, ended, "SP0"))},
      {"block ending past its zone", add_row(MakeRow(kSp0 + kSp0Size - 4096, 8192, ended, "SP0"))},
      {"address below the zone", add_row(MakeRow(0x100000000, 4096, ended, "SP0"))},
      {"size wraps the address space", add_row(MakeRow(kSp0 + 0x100000, ~0ULL - 4095, ended, "SP0"))},
      {"zero size", add_row(MakeRow(kSp0 + 0x100000, 0, ended, "SP0"))},
      {"not whole pages", add_row(MakeRow(kSp0 + 0x100010, 4096, ended, "SP0"))},
      {"unknown zone", add_row(MakeRow(kSp0 + 0x100000, 4096, ended, "SP9"))},
      {"no owner", add_row(MakeRow(kSp0 + 0x100000, 4096, 0, "SP0"))},
      {"negative owner", add_row(MakeRow(kSp0 + 0x100000, 4096, -5, "SP0"))},
      {"overlaps the live block", add_row(MakeRow(kSp0, 4096, ended, "SP0"))},
      {"in-use word not 0 or 1",
       [&](std::string* t) {
         Row r = MakeRow(kSp0 + 0x100000, 4096, ended, "SP0");
         r.in_use = 7;
         std::memcpy(t->data() + kHeader + 7 * kRow, &r, sizeof r);
       }},
      {"unterminated zone name",
       [&](std::string* t) {
         Row r = MakeRow(kSp0 + 0x100000, 4096, ended, "SP0");
         std::memset(r.zone, 'A', sizeof r.zone);
         std::memcpy(t->data() + kHeader + 7 * kRow, &r, sizeof r);
       }},
      {"wrong magic", [](std::string* t) { (*t)[0] ^= 0x55; }},
      {"wrong capacity", [](std::string* t) { (*t)[8] ^= 1; }},
      {"short file", [](std::string* t) { t->resize(kTableBytes - kRow); }},
      {"rows without a header", [](std::string* t) { std::memset(t->data(), 0, kHeader); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(zn::emu::RebuildDie(), 0);
    znmem_resource_struct res;
    ASSERT_EQ(znmem_resource_create(&res), 0);
    uint64_t live = 0;
    void* v = nullptr;
    ASSERT_EQ(znmem_block_alloc(res, 4096, "SP0", &live), 0);
    ASSERT_EQ(live, kSp0);
    ASSERT_EQ(znmem_block_map_cache(res, live, 4096, &v), 0);
    std::memset(v, 0x5a, 4096);
    ASSERT_EQ(znmem_block_unmap(res, v, 4096), 0);

    const std::string good = ReadAll(TablePath());
    ASSERT_EQ(good.size(), kTableBytes);
    std::string bad = good;
    c.damage(&bad);
    BumpChanges(&bad);
    WriteAll(TablePath(), bad);

    // Another process (it opens the table afresh) asks for everything that
    // reads or changes the table, reclaiming the ended owner's blocks included.
    const pid_t child = fork();
    if (child == 0) {
      testing::internal::CaptureStderr();
      znmem_resource_struct r;
      uint64_t phy = 0;
      void* m = nullptr;
      znmem_zone_entry e;
      znmem_pid_info pids;
      const bool refused = znmem_resource_create(&r) == 0 && znmem_block_alloc(r, 4096, "SP0", &phy) != 0 &&
                           znmem_block_map_cache(r, live, 4096, &m) != 0 &&
                           znmem_block_share_map_cache(r, live, 4096, &m) != 0 &&
                           znmem_get_zoneinfo_by_name(r, "SP0", &e) != 0 &&
                           znmem_get_pid_info_sum(r, &pids) != 0;
      const std::string err = testing::internal::GetCapturedStderr();
      _exit(!refused ? 1 : err.find(TablePath() + " is damaged") == std::string::npos ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
    // This process reads the table again too once its change counter moved.
    if (bad.size() == kTableBytes && std::memcmp(bad.data(), good.data(), 12) == 0) {
      void* m = nullptr;
      EXPECT_NE(znmem_block_map_cache(res, live, 4096, &m), 0);
      EXPECT_NE(znmem_block_free(res, live), 0);
    }

    EXPECT_EQ(ReadAll(TablePath()), bad) << "the damaged table is left as it is";
    for (const auto& z : zn::emu::Zones()) {
      const std::string f = zn::emu::Root() + "/.state/zone-" + z.name + ".mem";
      const uint64_t size = FileSize(f);
      EXPECT_TRUE(size == 0 || size == z.size) << "nothing written past zone " << z.name << ": " << size;
    }

    // The good table back: the live block is there with its bytes.
    std::string repaired = good;
    BumpChanges(&repaired);
    BumpChanges(&repaired);
    WriteAll(TablePath(), repaired);
    ASSERT_EQ(znmem_block_map_cache(res, live, 4096, &v), 0);
    EXPECT_EQ(static_cast<unsigned char*>(v)[4095], 0x5a);
    ASSERT_EQ(znmem_block_unmap(res, v, 4096), 0);
    EXPECT_EQ(znmem_block_free(res, live), 0);
    znmem_resource_free(res);
  }
}

}  // namespace damaged_table

// A process frees only its own blocks: an address it holds from an earlier
// block (or guessed) never frees a block another process holds now.
TEST(Memory, FreeOnlyReleasesTheCallersOwnBlock) {
  znmem_resource_struct res;
  ASSERT_EQ(znmem_resource_create(&res), 0);
  uint64_t mine = 0;
  ASSERT_EQ(znmem_block_alloc(res, 8192, "CODEC1", &mine), 0);
  void* v = nullptr;
  ASSERT_EQ(znmem_block_map_cache(res, mine, 8192, &v), 0);
  std::memset(v, 0x3c, 8192);
  const pid_t pid = fork();
  if (pid == 0) {
    znmem_resource_struct r;
    if (znmem_resource_create(&r) != 0) _exit(2);
    // The parent's block, and the address of a block this child freed that
    // the parent was then given: neither is the child's to free.
    if (znmem_block_free(r, mine) == 0) _exit(3);
    uint64_t own = 0;
    if (znmem_block_alloc(r, 4096, "CODEC1", &own) != 0 || znmem_block_free(r, own) != 0) _exit(4);
    if (znmem_block_free(r, own) == 0) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  EXPECT_EQ(static_cast<unsigned char*>(v)[8191], 0x3c) << "the block was not released";
  znmem_zone_entry e;
  ASSERT_EQ(znmem_get_zoneinfo_by_name(res, "CODEC1", &e), 0);
  EXPECT_EQ(e.size - e.free_size, 8192u);
  ASSERT_EQ(znmem_block_unmap(res, v, 8192), 0);
  EXPECT_EQ(znmem_block_free(res, mine), 0);
  znmem_resource_free(res);
}

// A block range mapped again after its unmap shows the same bytes (and what
// another process wrote meanwhile); once the block is freed, no earlier
// mapping of it stays in the process.
TEST(Memory, RemappedRangesShowTheBlockAndFreedBlocksLeaveNoMapping) {
  znmem_resource_struct res;
  ASSERT_EQ(znmem_resource_create(&res), 0);
  uint64_t phy = 0;
  ASSERT_EQ(znmem_block_alloc(res, 3 * 4096, "CODEC2", &phy), 0);
  std::vector<void*> seen;
  for (uint32_t round = 0; round < 3; ++round) {
    void* v = nullptr;
    ASSERT_EQ(znmem_block_share_map_cache(res, phy, 3 * 4096, &v), 0);
    auto* words = static_cast<uint32_t*>(v);
    EXPECT_EQ(words[100], round == 0 ? 0u : 0xabc00000u + round) << "written by the child";
    seen.push_back(v);
    ASSERT_EQ(znmem_block_share_unmap(res, v, 3 * 4096), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      znmem_resource_struct r;
      void* c = nullptr;
      if (znmem_resource_create(&r) != 0 || znmem_block_share_map_cache(r, phy, 3 * 4096, &c) != 0) _exit(2);
      static_cast<uint32_t*>(c)[100] = 0xabc00000u + round + 1;
      _exit(znmem_block_share_unmap(r, c, 3 * 4096) == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_EQ(znmem_block_free(res, phy), 0);
  for (void* v : seen) {
    const uintptr_t page = reinterpret_cast<uintptr_t>(v) & ~uintptr_t{4095};
    errno = 0;
    EXPECT_EQ(msync(reinterpret_cast<void*>(page), 4096, MS_ASYNC), -1) << "still mapped after the free";
    EXPECT_EQ(errno, ENOMEM);
  }
  znmem_resource_free(res);
}

// Many mappings of one block, so that several share each shard of the
// user-address index: taking some out leaves the others found, an address
// already given back or inside a mapping but not at its start is refused,
// and every mapping shows the same pages.
TEST(Memory, ManyMappingsOfOneBlockAreFoundUntilEachIsGivenBack) {
  znmem_resource_struct res;
  ASSERT_EQ(znmem_resource_create(&res), 0);
  uint64_t phy = 0;
  ASSERT_EQ(znmem_block_alloc(res, 4096, "CODEC2", &phy), 0);
  constexpr int kMappings = 3000;  // about three per shard
  std::vector<void*> maps(kMappings, nullptr);
  for (auto& v : maps) ASSERT_EQ(znmem_block_share_map_cache(res, phy, 4096, &v), 0);
  static_cast<uint32_t*>(maps.front())[7] = 0x5a5a0001u;
  for (int i = 0; i < kMappings; i += 2) ASSERT_EQ(znmem_block_share_unmap(res, maps[i], 4096), 0) << i;
  for (int i = 0; i < kMappings; i += 2) {
    EXPECT_NE(znmem_block_share_unmap(res, maps[i], 4096), 0) << "given back twice: " << i;
  }
  EXPECT_NE(znmem_block_share_unmap(res, static_cast<char*>(maps[1]) + 64, 4096), 0) << "not a mapping's start";
  for (int i = 1; i < kMappings; i += 2) {
    EXPECT_EQ(static_cast<uint32_t*>(maps[i])[7], 0x5a5a0001u) << i;
    ASSERT_EQ(znmem_block_share_unmap(res, maps[i], 4096), 0) << i;
  }
  ASSERT_EQ(znmem_block_free(res, phy), 0);
  znmem_resource_free(res);
}

// The table and the zone backing files are the root's own regular files: a
// link placed there is refused and the file it points to is left alone.
TEST(Memory, StateFilesThatAreLinksAreRefused) {
  const std::string state = zn::emu::Root() + "/.state";
  const std::string outside = zn::emu::Root() + "/outside.bin";
  for (const char* name : {"/blocks.tab", "/zone-SP1.mem"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(zn::emu::RebuildDie(), 0);
    { std::ofstream(outside, std::ios::binary | std::ios::trunc) << "keep"; }
    ASSERT_EQ(symlink(outside.c_str(), (state + name).c_str()), 0);
    znmem_resource_struct res;
    ASSERT_EQ(znmem_resource_create(&res), 0);
    uint64_t phy = 0;
    EXPECT_NE(znmem_block_alloc(res, 4096, "SP1", &phy), 0);
    znmem_resource_free(res);
    struct stat st;
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4) << "the linked file was not changed";
    unlink((state + name).c_str());
  }
}

// Streams of one process send requests on one node from several threads while
// another process allocates and frees (so the shared table keeps changing
// under their copies of it): every mapping, translation, clean and copy sees
// the thread's own block, nothing is lost from the counters, and the node's
// log (merged from the threads' logs) keeps each thread's order: a shared
// mapping's unmapping follows its mapping.
// A destructor that runs after the emulator's per-thread state of its thread
// is gone (a thread-local made before the thread's first request, a static
// object at process exit) can still allocate and free: the calls use a late
// copy of that state instead of destroyed memory.
namespace {
struct LateRequests {
  znmem_resource_struct res{};
  bool have_res = false;
  int* result = nullptr;
  ~LateRequests() {
    // Allocation and free (the block table), a copy (the zone files).
    uint64_t a = 0, b = 0;
    int rc = have_res ? znmem_block_alloc(res, 4096, "SP1", &a) : -1;
    if (rc == 0) rc = znmem_block_alloc(res, 4096, "SP1", &b);
    if (rc == 0) rc = znmem_memcpy_d2d(res, b, a, 4096, 0);
    if (b != 0 && znmem_block_free(res, b) != 0) rc = -2;
    if (a != 0 && znmem_block_free(res, a) != 0) rc = -3;
    if (have_res) znmem_resource_free(res);
    *result = rc;
  }
};
}  // namespace

TEST(Memory, RequestsFromDestructorsAtThreadEndWork) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  int result = 1;
  std::thread([&result] {
    // Made before the thread's first request, so destroyed after the
    // emulator's thread-locals.
    thread_local LateRequests late;
    late.result = &result;
    late.have_res = znmem_resource_create(&late.res) == 0;
    uint64_t a = 0, b = 0;
    if (late.have_res && znmem_block_alloc(late.res, 4096, "SP1", &a) == 0 &&
        znmem_block_alloc(late.res, 4096, "SP1", &b) == 0) {
      znmem_memcpy_d2d(late.res, b, a, 4096, 0);
    }
    if (b != 0) znmem_block_free(late.res, b);
    if (a != 0) znmem_block_free(late.res, a);
  }).join();
  EXPECT_EQ(result, 0);
}

TEST(Memory, ThreadsShareOneNodeWhileAnotherProcessAllocates) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(go[1]);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(2);
    znmem_resource_struct r;
    if (znmem_resource_create(&r) != 0) _exit(3);
    for (int i = 0; i < 300; ++i) {
      uint64_t phy = 0;
      if (znmem_block_alloc(r, 4096 * (1 + i % 4), "SP1", &phy) != 0) _exit(4);
      if (znmem_block_free(r, phy) != 0) _exit(5);
    }
    znmem_resource_free(r);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  close(go[0]);
  znmem_resource_struct res;
  ASSERT_EQ(znmem_resource_create(&res), 0);
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;  // 5 requests a round stay under the log's 4096 per node
  constexpr uint64_t kSize = 2 * 4096;
  uint64_t src[kThreads], dst[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(znmem_block_alloc(res, kSize, "AI1", &src[t]), 0);
    ASSERT_EQ(znmem_block_alloc(res, kSize, "AI2", &dst[t]), 0);
  }
  zn::emu::ClearRequestLog();
  const zn::emu::Counters before = zn::emu::GetCounters();
  ASSERT_EQ(write(go[1], "g", 1), 1);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const uint32_t mark = static_cast<uint32_t>(t << 16 | i);
        void* v = nullptr;
        void* tv = nullptr;
        if (znmem_block_share_map_no_cache(res, src[t], kSize, &v) != 0) {
          ++failures;
          continue;
        }
        static_cast<uint32_t*>(v)[i] = mark;
        bool ok = znmem_block_part_flush_cache(res, src[t], v, kSize) == 0 &&
                  znmem_memcpy_d2d(res, dst[t], src[t], kSize, t % 2) == 0 &&
                  znmem_memory_block_phyaddr_to_viraddr_t(res.mm_fd, dst[t], kSize, &tv) == 0 &&
                  static_cast<uint32_t*>(tv)[i] == mark;
        ok = znmem_block_share_unmap(res, v, kSize) == 0 && ok;
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  EXPECT_EQ(failures.load(), 0);
  const zn::emu::Counters after = zn::emu::GetCounters();
  EXPECT_EQ(after.cache_clean - before.cache_clean, uint64_t{kThreads * kRounds});
  EXPECT_EQ(after.dma_transfers - before.dma_transfers, uint64_t{kThreads * kRounds});
  // Requests 9, 8, 11, 12 and 61 of every round, from threads that have ended.
  const auto log = zn::emu::RequestLog("/dev/znmem");
  ASSERT_EQ(log.size(), size_t{5 * kThreads * kRounds});
  std::map<unsigned long, size_t> counts;
  std::set<uint64_t> mapped;  // user addresses mapped and not yet unmapped
  for (const auto& r : log) {
    ++counts[r.request];
    EXPECT_EQ(r.result, 0) << "request " << r.request;
    uint64_t vir = 0;
    if (r.request == 9) {
      std::memcpy(&vir, r.reply.data() + 32, 8);
      EXPECT_TRUE(mapped.insert(vir).second) << "two live mappings at one address";
    } else if (r.request == 11) {
      std::memcpy(&vir, r.sent.data() + 32, 8);
      EXPECT_EQ(mapped.erase(vir), 1u) << "an unmapping logged before its mapping";
    }
  }
  EXPECT_TRUE(mapped.empty());
  for (unsigned long req : {9ul, 8ul, 11ul, 12ul, 61ul}) EXPECT_EQ(counts[req], size_t{kThreads * kRounds}) << req;
  EXPECT_EQ(zn::emu::RequestLog("/dev/sysdma0").size() + zn::emu::RequestLog("/dev/sysdma1").size(),
            size_t{kThreads * kRounds});
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(znmem_block_free(res, src[t]), 0);
    EXPECT_EQ(znmem_block_free(res, dst[t]), 0);
  }
  znmem_resource_free(res);
}

namespace block_table {

// The bookkeeping of the block table, step by step against a plain model of
// it: blocks in address order, each allocation the first fit in its zone, the
// blocks of an ended owner taken back at the next allocation or report (and
// not before: a look-up still finds them), a live owner's blocks kept and not
// the caller's to free, another process's changes followed, every row of the
// table used. Each scenario starts on a fresh die.
constexpr uint64_t kZone = 0x190000000, kZoneSize = 0x10000000, kPage = 4096;
constexpr int kRows = 4096;
const char* const kZoneName = "SP1";

enum class Op {
  kAlloc,        // count blocks of `pages` by this process, each the model's first fit (or refused when none)
  kFree,         // blocks ref, ref + stride, ... (count of them): freed when this process's and allocated
  kLookUp,       // blocks ref, ...: mapped from this process and translated, only while allocated
  kChildEnds,    // another process allocates count blocks of `pages` and ends holding them
  kChildStays,   // another process allocates count blocks of `pages` and lives to the scenario's end
  kChildChurns,  // another process allocates and frees count blocks of 1 to 4 pages, then ends
  kReport,       // the zone's free bytes and the owners' sums match the model (ended owners reclaimed)
};
struct Step {
  Op op;
  int count;
  uint64_t pages = 1;
  int ref = 0;
  int stride = 1;
};

struct Block {
  uint64_t phy, size;
  int owner;  // 0 this process, else the child's number
  bool live;  // allocated
};

struct Model {
  std::vector<Block> blocks;  // in allocation order, as the steps refer to them
  std::set<int> ended;        // children that ended

  bool FirstFit(uint64_t size, uint64_t* at) const {
    std::map<uint64_t, uint64_t> used;
    for (const Block& b : blocks) {
      if (b.live) used[b.phy] = b.size;
    }
    uint64_t cursor = kZone;
    for (const auto& [p, s] : used) {
      if (p - cursor >= size) break;
      cursor = p + s;
    }
    if (kZone + kZoneSize - cursor < size) return false;
    *at = cursor;
    return true;
  }
  size_t LiveBlocks() const {
    return static_cast<size_t>(std::count_if(blocks.begin(), blocks.end(), [](const Block& b) { return b.live; }));
  }
  // The live block that holds [phy, phy + size), or null: requests name
  // addresses, and a freed block's address may belong to a later block.
  Block* Holding(uint64_t phy, uint64_t size) {
    for (Block& b : blocks) {
      if (b.live && phy >= b.phy && phy - b.phy < b.size && size <= b.size - (phy - b.phy)) return &b;
    }
    return nullptr;
  }
  void Reclaim() {
    for (Block& b : blocks) {
      if (b.owner != 0 && ended.count(b.owner) != 0) b.live = false;
    }
  }
};

// A child that allocates `count` blocks and writes their addresses to the
// pipe; it then ends or, given the pipe `hold`, waits for its write end to close.
pid_t AllocatingChild(int count, uint64_t pages, const int* hold, std::vector<uint64_t>* phys) {
  int out[2];
  if (pipe(out) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    if (hold != nullptr) close(hold[1]);
    znmem_resource_struct r;
    if (znmem_resource_create(&r) != 0) _exit(2);
    for (int i = 0; i < count; ++i) {
      uint64_t phy = 0;
      if (znmem_block_alloc(r, pages * kPage, kZoneName, &phy) != 0) _exit(3);
      if (write(out[1], &phy, sizeof phy) != sizeof phy) _exit(4);
    }
    close(out[1]);
    char c;
    if (hold != nullptr) (void)!read(hold[0], &c, 1);
    _exit(0);
  }
  close(out[1]);
  uint64_t phy = 0;
  while (read(out[0], &phy, sizeof phy) == sizeof phy) phys->push_back(phy);
  close(out[0]);
  return pid;
}

struct Scenario {
  const char* what;
  std::vector<Step> steps;
};

TEST(Memory, BlockTableKeepsItsBookkeepingThroughEveryChange) {
  const Scenario scenarios[] = {
      {"holes left by frees are filled first fit",
       {{Op::kAlloc, 4}, {Op::kAlloc, 1, 2}, {Op::kAlloc, 2}, {Op::kFree, 1, 1, 1}, {Op::kFree, 1, 1, 4},
        {Op::kLookUp, 7}, {Op::kAlloc, 1, 3}, {Op::kAlloc, 1, 2}, {Op::kAlloc, 2}, {Op::kLookUp, 10},
        {Op::kFree, 10}, {Op::kFree, 10}, {Op::kLookUp, 10}, {Op::kAlloc, 3, 5}, {Op::kReport, 1}}},
      {"an ended owner's blocks are found until the next allocation takes them back",
       {{Op::kAlloc, 2}, {Op::kChildEnds, 3, 2}, {Op::kLookUp, 5}, {Op::kFree, 1, 1, 2}, {Op::kAlloc, 1, 2},
        {Op::kLookUp, 6}, {Op::kAlloc, 1}, {Op::kReport, 1}}},
      {"an ended owner's blocks are taken back by a report",
       {{Op::kChildEnds, 4}, {Op::kReport, 1}, {Op::kLookUp, 4}, {Op::kAlloc, 2}, {Op::kReport, 1}}},
      {"a live owner's blocks stay and are not the caller's to free",
       {{Op::kAlloc, 1}, {Op::kChildStays, 3, 2}, {Op::kFree, 3, 1, 1}, {Op::kLookUp, 4}, {Op::kAlloc, 2},
        {Op::kFree, 1}, {Op::kAlloc, 1}, {Op::kReport, 1}}},
      {"another process's changes are followed",
       {{Op::kAlloc, 3}, {Op::kChildChurns, 200}, {Op::kLookUp, 3}, {Op::kFree, 1, 1, 1},
        {Op::kChildChurns, 50}, {Op::kChildEnds, 2}, {Op::kChildChurns, 20}, {Op::kAlloc, 3}, {Op::kLookUp, 8},
        {Op::kReport, 1}}},
      {"every row of the table, then the rows freed in between",
       {{Op::kAlloc, kRows}, {Op::kAlloc, 1}, {Op::kFree, kRows / 2, 1, 0, 2}, {Op::kLookUp, kRows},
        {Op::kAlloc, 1, 2}, {Op::kAlloc, kRows / 2 - 1}, {Op::kAlloc, 1}, {Op::kReport, 1}}},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.what);
    ASSERT_EQ(zn::emu::RebuildDie(), 0);
    znmem_resource_struct res;
    ASSERT_EQ(znmem_resource_create(&res), 0);
    Model m;
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    std::vector<pid_t> children;
    int next_child = 1;
    for (size_t s = 0; s < sc.steps.size(); ++s) {
      const Step& st = sc.steps[s];
      SCOPED_TRACE("step " + std::to_string(s));
      const uint64_t size = st.pages * kPage;
      switch (st.op) {
        case Op::kAlloc:
          for (int i = 0; i < st.count; ++i) {
            m.Reclaim();
            uint64_t want = 0, phy = 0;
            const bool fits = m.LiveBlocks() < kRows && m.FirstFit(size, &want);
            const int rc = znmem_block_alloc(res, size, kZoneName, &phy);
            ASSERT_EQ(rc == 0, fits) << "allocation " << i;
            if (!fits) continue;
            ASSERT_EQ(phy, want) << "allocation " << i;
            m.blocks.push_back({phy, size, 0, true});
          }
          break;
        case Op::kFree:
          for (int i = 0; i < st.count; ++i) {
            const uint64_t phy = m.blocks.at(static_cast<size_t>(st.ref + i * st.stride)).phy;
            Block* now = m.Holding(phy, 1);
            const bool mine = now != nullptr && now->phy == phy && now->owner == 0;
            EXPECT_EQ(znmem_block_free(res, phy) == 0, mine) << "block " << st.ref + i * st.stride;
            if (mine) now->live = false;
          }
          break;
        case Op::kLookUp:
          for (int i = 0; i < st.count; ++i) {
            const Block& b = m.blocks.at(static_cast<size_t>(st.ref + i * st.stride));
            const bool held = m.Holding(b.phy, b.size) != nullptr;
            void* v = nullptr;
            const int rc = znmem_block_share_map_cache(res, b.phy, b.size, &v);
            EXPECT_EQ(rc == 0, held) << "mapping block " << st.ref + i * st.stride;
            if (rc == 0) {
              EXPECT_EQ(znmem_block_share_unmap(res, v, b.size), 0);
            }
            void* t = nullptr;
            EXPECT_EQ(znmem_memory_block_phyaddr_to_viraddr_t(res.mm_fd, b.phy + b.size - 1, 1, &t) == 0,
                      m.Holding(b.phy + b.size - 1, 1) != nullptr)
                << "translating block " << st.ref + i * st.stride;
          }
          break;
        case Op::kChildEnds:
        case Op::kChildStays: {
          std::vector<uint64_t> phys;
          const bool stays = st.op == Op::kChildStays;
          const pid_t pid = AllocatingChild(st.count, st.pages, stays ? hold : nullptr, &phys);
          ASSERT_GT(pid, 0);
          ASSERT_EQ(phys.size(), static_cast<size_t>(st.count));
          m.Reclaim();  // the child's allocations took back what had ended
          for (uint64_t phy : phys) {
            uint64_t want = 0;
            ASSERT_TRUE(m.FirstFit(size, &want));
            EXPECT_EQ(phy, want) << "the child's allocation";
            m.blocks.push_back({phy, size, next_child, true});
          }
          if (stays) {
            children.push_back(pid);
          } else {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            m.ended.insert(next_child);
          }
          ++next_child;
          break;
        }
        case Op::kChildChurns: {
          const pid_t pid = fork();
          if (pid == 0) {
            znmem_resource_struct r;
            if (znmem_resource_create(&r) != 0) _exit(2);
            for (int i = 0; i < st.count; ++i) {
              uint64_t phy = 0;
              if (znmem_block_alloc(r, kPage * (1 + i % 4), kZoneName, &phy) != 0) _exit(3);
              if (i % 3 != 0 && znmem_block_free(r, phy) != 0) _exit(4);
            }
            _exit(0);  // a third of its blocks still held
          }
          ASSERT_GT(pid, 0);
          int status = 0;
          ASSERT_EQ(waitpid(pid, &status, 0), pid);
          ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
          // Its allocations reclaimed what had ended before; its own held
          // blocks are not in the model, so take them back now.
          m.Reclaim();
          znmem_zone_entry e;
          ASSERT_EQ(znmem_get_zoneinfo_by_name(res, kZoneName, &e), 0);
          break;
        }
        case Op::kReport: {
          m.Reclaim();
          uint64_t used = 0;
          std::set<int> owners;
          for (const Block& b : m.blocks) {
            if (!b.live) continue;
            used += b.size;
            owners.insert(b.owner);
          }
          znmem_zone_entry e;
          ASSERT_EQ(znmem_get_zoneinfo_by_name(res, kZoneName, &e), 0);
          EXPECT_EQ(e.size - e.free_size, used);
          znmem_pid_info pids;
          ASSERT_EQ(znmem_get_pid_info_sum(res, &pids), 0);
          EXPECT_EQ(pids.count, owners.size());
          uint64_t summed = 0;
          for (uint32_t i = 0; i < pids.count && i < 64; ++i) summed += pids.entries[i].bytes;
          EXPECT_EQ(summed, used);
          break;
        }
      }
    }
    close(hold[1]);
    close(hold[0]);
    for (pid_t pid : children) {
      int status = 0;
      EXPECT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (const Block& b : m.blocks) {
      if (b.live && b.owner == 0) {
        EXPECT_EQ(znmem_block_free(res, b.phy), 0);
      }
    }
    znmem_resource_free(res);
  }
}

}  // namespace block_table

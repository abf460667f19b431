// The emulator root and the layout of the emulated die: "die.json" holds the
// die as data (registers, zones, device nodes, files, efuse contents,
// interface addresses); it is written with the default die on first use and
// every file of the die is created from it then.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "die_files.h"
#include "env/startup_env.h"
#include "internal.h"

namespace zn {
namespace emu {

namespace {

using nlohmann::json;
using internal::DieModes;
using internal::Layout;
using internal::LockDieFile;
using internal::MakeDieDir;
using internal::MakeDieDirs;
using internal::ModesOfRoot;
using internal::NewTempFile;
using internal::OpenDieFile;
using internal::WriteDieFileAtomic;

std::mutex g_die_mutex;
std::set<std::string> g_ensured_roots;                             // guarded
std::map<std::string, std::shared_ptr<const Layout>> g_layouts;  // guarded

// Moves on whenever a root's layout is read anew (RebuildDie): every thread
// then drops the layout it holds and looks it up again.
std::atomic<uint64_t> g_layout_generation{0};

void ForgetLastLayout() { g_layout_generation.fetch_add(1, std::memory_order_acq_rel); }

// The default die: product 11 booted from its own flash (boot-mode bit set),
// chip 0, board 0; two devices whose tensor engines work in "AI2" and "AI1".
const char kDefaultDie[] = R"json({
  "comment": "Emulated die. Numbers may be written as JSON numbers or as strings such as \"0x1000\".",
  "registers": {
    "0x2840460": "0x400",
    "0x1060050": "0xb",
    "0x284072c": "0xb",
    "0x2840720": "0x0",
    "0x2840400": "0x5a4e0400",
    "0x2840404": "0x5a4e0404",
    "0x3800000": "0x20260801"
  },
  "phys_mem_size": "0x4000000",
  "zones": [
    {"name": "AI1",    "phy_addr": "0x100000000", "size": "0x40000000"},
    {"name": "AI2",    "phy_addr": "0x140000000", "size": "0x40000000"},
    {"name": "SP0",    "phy_addr": "0x180000000", "size": "0x10000000"},
    {"name": "SP1",    "phy_addr": "0x190000000", "size": "0x10000000"},
    {"name": "CODEC0", "phy_addr": "0x1a0000000", "size": "0x10000000"},
    {"name": "CODEC1", "phy_addr": "0x1b0000000", "size": "0x10000000"},
    {"name": "CODEC2", "phy_addr": "0x1c0000000", "size": "0x10000000"}
  ],
  "nodes": [
    "/dev/znmem", "/dev/sysdma0", "/dev/sysdma1",
    "/dev/te0", "/dev/te1", "/dev/ve0", "/dev/ve1", "/dev/sp0", "/dev/sp1",
    "/dev/vpu-decoder0", "/dev/vpu-decoder1", "/dev/vpu-decoder2", "/dev/vpu-decoder3",
    "/dev/vpu-encoder", "/dev/jpu0", "/dev/jpu1", "/dev/halvix_memory_manage_userdev"
  ],
  "scratch_pads": [
    {"name": "SCPD0", "phy_addr": "0x3ff000000", "size": "0x800000"},
    {"name": "SCPD1", "phy_addr": "0x3ff800000", "size": "0x800000"}
  ],
  "files": {
    "/sys/kernel/debug/clk/eng0_mem_clk/clk_rate": "1000000000\n",
    "/sys/kernel/debug/clk/eng1_mem_clk/clk_rate": "1000000000\n",
    "/sys/kernel/debug/clk/ppe0_mem_clk/clk_rate": "1000000000\n",
    "/sys/kernel/debug/clk/ppe1_mem_clk/clk_rate": "1000000000\n",
    "/opt/zn/etc/product_info": "product_sn: ZN72000000000001\ninterfaceboard_sn: IB0000000001\nboard_id: 0\n",
    "/sys/kernel/hx/board_number": "1\n",
    "/sys/kernel/hx/board_start_status": "1\n",
    "/sys/kernel/hx/board_start_success_number": "1\n",
    "/sys/class/gpio/export": "",
    "/sys/class/gpio/gpio54/direction": "in\n",
    "/sys/class/gpio/gpio54/value": "0\n",
    "/sys/class/gpio/gpio57/direction": "in\n",
    "/sys/class/gpio/gpio57/value": "0\n"
  },
  "efuse": {
    "size": 256,
    "bytes": {"172": "5a4e0b0000000001c0de000011223344"}
  },
  "interfaces": {
    "lo": "127.0.0.1",
    "br0": "192.0.2.10",
    "meth0": "192.0.2.11"
  },
  "pcie_boards": {
    "region_size0": "0x4000000",
    "dma_write_buffer": "0x400000",
    "register_window": "0x100000",
    "down_wait_ms": 200,
    "boards": [{"bdf": "0x10000", "chips": 3}]
  },
  "hwmon": [
    {"name": "asr_temp_sensor", "files": {
      "temp1_input": "40", "temp2_input": "41", "temp3_input": "42", "temp4_input": "43",
      "temp5_input": "44", "temp6_input": "45", "temp7_input": "46", "temp8_input": "47",
      "temp9_input": "48", "temp10_input": "49"}},
    {"name": "max20796", "files": {
      "in1_label": "vin", "in1_input": "12000", "in2_label": "vout", "in2_input": "850",
      "curr1_label": "iout", "curr1_input": "30000"}},
    {"name": "ina226", "files": {"in1_input": "12000", "curr1_input": "2500", "power1_input": "30000"}},
    {"name": "tmp75b", "files": {"temp1_input": "35000"}}
  ]
})json";

uint64_t ToU64(const json& v) {
  if (v.is_number_unsigned() || v.is_number_integer()) return v.get<uint64_t>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    errno = 0;
    char* end = nullptr;
    unsigned long long x = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || end == s.c_str() || *end != '\0') throw std::runtime_error("bad number " + s);
    return x;
  }
  throw std::runtime_error("not a number");
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length");
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Parses die.json; throws on a malformed document.
Layout ParseLayout(const json& j) {
  Layout l;
  for (auto& [k, v] : j.at("registers").items()) {
    l.registers[ToU64(json(k))] = static_cast<uint32_t>(ToU64(v));
  }
  l.phys_mem_size = ToU64(j.at("phys_mem_size"));
  for (const auto& z : j.at("zones")) {
    ZoneLayout zl;
    zl.name = z.at("name").get<std::string>();
    zl.phy_addr = ToU64(z.at("phy_addr"));
    zl.size = ToU64(z.at("size"));
    // Zone names travel in 32-byte fields with their terminator; backing
    // files are mapped by page.
    if (zl.name.empty() || zl.name.size() > 31 || zl.name.find('/') != std::string::npos) {
      throw std::runtime_error("bad zone name");
    }
    if (zl.phy_addr % 4096 != 0 || zl.size == 0 || zl.size % 4096 != 0 ||
        zl.phy_addr + zl.size < zl.phy_addr) {
      throw std::runtime_error("bad zone " + zl.name);
    }
    l.zones.push_back(zl);
  }
  if (l.zones.size() > 32) throw std::runtime_error("more than 32 zones");
  for (const auto& n : j.at("nodes")) l.nodes.push_back(n.get<std::string>());
  for (auto& [k, v] : j.at("files").items()) l.files[k] = v.get<std::string>();
  const json& e = j.at("efuse");
  l.efuse_size = static_cast<uint32_t>(ToU64(e.at("size")));
  if (l.efuse_size == 0 || l.efuse_size > 65536) throw std::runtime_error("bad efuse size");
  for (auto& [k, v] : e.at("bytes").items()) {
    l.efuse_bytes[static_cast<uint32_t>(ToU64(json(k)))] = FromHex(v.get<std::string>());
  }
  if (j.contains("scratch_pads")) {
    for (const auto& z : j.at("scratch_pads")) {
      ZoneLayout zl;
      zl.name = z.at("name").get<std::string>();
      zl.phy_addr = ToU64(z.at("phy_addr"));
      zl.size = ToU64(z.at("size"));
      if (zl.name.empty() || zl.name.size() > 31 || zl.name.find('/') != std::string::npos || zl.size == 0 ||
          zl.phy_addr % 4096 != 0 || zl.size % 4096 != 0 || zl.phy_addr + zl.size < zl.phy_addr) {
        throw std::runtime_error("bad scratch pad " + zl.name);
      }
      l.scratch_pads.push_back(zl);
    }
  }
  if (j.contains("interfaces")) {
    for (auto& [k, v] : j.at("interfaces").items()) l.interfaces[k] = v.get<std::string>();
  }
  internal::ParsePcieLayout(j, &l);
  if (j.contains("hwmon")) internal::AddHwmonFiles(j.at("hwmon"), &l.files);
  if (j.contains("time_scale")) l.time_scale = j.at("time_scale").get<double>();
  if (j.contains("serial_publish_delay_ms")) {
    l.serial_publish_delay_ms = j.at("serial_publish_delay_ms").get<int>();
    if (l.serial_publish_delay_ms < 0 || l.serial_publish_delay_ms > 60000) {
      throw std::runtime_error("serial_publish_delay_ms outside 0 to 60000");
    }
  }
  if (j.contains("failing_commands")) l.failing_commands = j.at("failing_commands").get<std::vector<std::string>>();
  return l;
}

// Writes a whole file of the die under root (its folders made as needed).
int WriteLayoutFile(const std::string& root, const std::string& rel, const std::string& data, const DieModes& m) {
  const auto slash = rel.rfind('/');
  if (slash != std::string::npos && slash > 0 && MakeDieDirs(root, rel.substr(0, slash), m.dir) != 0) return -1;
  return WriteDieFileAtomic(root + rel, data, m.file);
}

// Creates every file of the die from its layout, replacing what is there.
int Materialise(const std::string& root, const Layout& l, const DieModes& m) {
  internal::ClearHwmon(root);
  for (const auto& n : l.nodes) {
    if (n == internal::kPhysMemNode || n == internal::kEfuseNode) continue;
    if (WriteLayoutFile(root, n, "", m) != 0) return -1;
  }
  for (const auto& [p, data] : l.files) {
    if (WriteLayoutFile(root, p, data, m) != 0) return -1;
  }
  // "/dev/mem": a sparse file whose byte at offset a is the byte at physical
  // address a; register words are little-endian as on the die.
  {
    const std::string p = root + "/dev/mem";
    if (MakeDieDirs(root, "/dev", m.dir) != 0) return -1;
    std::string tmp;
    const int fd = NewTempFile(p, m.file, &tmp);
    if (fd < 0) return -1;
    bool ok = ftruncate(fd, static_cast<off_t>(l.phys_mem_size)) == 0;
    for (const auto& [addr, word] : l.registers) {
      if (addr + 4 > l.phys_mem_size) continue;
      uint8_t b[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                      static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
      ok = ok && pwrite(fd, b, 4, static_cast<off_t>(addr)) == 4;
    }
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), p.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return -1;
    }
  }
  // The efuse array: unburned bits read 0.
  {
    std::string data(l.efuse_size, '\0');
    for (const auto& [off, bytes] : l.efuse_bytes) {
      for (size_t i = 0; i < bytes.size() && off + i < data.size(); ++i) {
        data[off + i] = static_cast<char>(bytes[i]);
      }
    }
    if (WriteLayoutFile(root, internal::kEfuseNode, data, m) != 0) return -1;
  }
  // The die's shared-memory folder, where the runtime service writes its
  // utilisation files.
  if (MakeDieDirs(root, "/dev/shm", m.dir) != 0) return -1;
  // The die's /tmp, for the files that the platform places there (the MCU
  // port's lock file).
  if (MakeDieDirs(root, "/tmp", m.dir) != 0) return -1;
  // Driver state starts empty: no blocks allocated, zones zero-filled.
  const std::string state = root + "/.state";
  if (MakeDieDir(state, m.dir) != 0) return -1;
  for (const auto& z : l.zones) ::unlink((state + "/zone-" + z.name + ".mem").c_str());
  for (const auto& z : l.scratch_pads) ::unlink((state + "/scpd-" + z.name + ".mem").c_str());
  for (const char* e : {"te0", "te1", "ve0", "ve1"}) ::unlink((state + "/engine-" + e + ".mem").c_str());
  ::unlink((state + "/blocks.tab").c_str());
  ::unlink((root + "/commands.log").c_str());
  ::unlink((root + "/clock_offset").c_str());
  return internal::MaterialisePcie(root, l);
}

// The largest die.json taken (a die of every feature is a few kilobytes).
constexpr size_t kMaxDieJsonBytes = 16 << 20;

std::shared_ptr<const Layout> LoadLayoutLocked(const std::string& root) {
  auto it = g_layouts.find(root);
  if (it != g_layouts.end()) return it->second;
  const int fd = OpenDieFile(root + "/die.json", O_RDONLY, 0);
  if (fd < 0) return nullptr;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<size_t>(n) > kMaxDieJsonBytes) {
      ::close(fd);
      return nullptr;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  try {
    json j = json::parse(text);
    auto l = std::make_shared<const Layout>(ParseLayout(j));
    g_layouts[root] = l;
    return l;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Serialises die creation between processes sharing one root. A process that
// keeps the lock ends the wait after the bound (LockDieFile) and ok() is
// false.
class RootLock {
 public:
  explicit RootLock(const std::string& root) {
    const std::string path = root + "/.die.lock";
    fd_ = OpenDieFile(path, O_RDWR | O_CREAT, ModesOfRoot(root).file);
    if (fd_ >= 0 && LockDieFile(fd_, LOCK_EX, path) != 0) {
      const int e = errno;
      ::close(fd_);
      fd_ = -1;
      errno = e;
    }
  }
  ~RootLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

const std::string& DefaultRoot();

// CanonicalRoot, where the last part is left as it is when it names keep_last
// (the default root's place: a link there is refused, never followed).
std::string Canonical(const std::string& path, const std::string& keep_last) {
  if (path.empty() || path[0] != '/') return path;
  std::vector<std::string> parts;
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    at = end + 1;
  }
  std::string done;     // what the parts so far name; "" is "/"
  bool real = true;     // done exists and is its real path (no link in it)
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") {
      // done holds no link (a real path, or folders still to be made), so
      // its parent is the one ".." leads to.
      const size_t slash = done.rfind('/');
      done.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    std::string next = done + "/" + parts[i];
    if (real && !(i + 1 == parts.size() && next == keep_last)) {
      char found[PATH_MAX];
      if (::realpath(next.c_str(), found) != nullptr) {
        next = found;
      } else {
        real = false;  // the rest is made, folder by folder, as it is named
      }
    }
    done = std::move(next);
  }
  return done.empty() ? "/" : done;
}

// The root used without ZN_EMU_ROOT, by the user the process started as:
// taken once, since every emulated request asks for the root and a system
// call per request costs more than the request itself.
const std::string& DefaultRoot() {
  static const std::string root = DefaultRootIn(Canonical("/tmp", std::string()));
  return root;
}

// Roots this process refused, with the line that said why (printed once).
std::map<std::string, std::string> g_refused_roots;  // guarded by g_die_mutex

// Where the paths of a refused root lead: a folder in which nothing can be
// made or found, also by the superuser, so no file of the system lands in a
// folder another user prepared.
constexpr char kNoRoot[] = "/proc/self/zn-emu-root-refused";

// Roots whose folder passed PrepareRoot in this process.
std::set<std::string> g_checked_roots;  // guarded by g_die_mutex

// Checks (or makes) the root folder once per process; a refusal is printed
// once and remembered.
int CheckRootLocked(const std::string& root) {
  if (g_checked_roots.count(root)) return 0;
  if (g_refused_roots.count(root)) {
    errno = EACCES;
    return -1;
  }
  std::string refusal;
  if (PrepareRoot(root, KindOfRoot(root), &refusal) != 0) {
    const int e = errno;
    if (!refusal.empty()) {
      internal::ReportRefusal(refusal);
      g_refused_roots[root] = refusal;
    }
    errno = e;
    return -1;
  }
  g_checked_roots.insert(root);
  return 0;
}

int EnsureDieLocked(const std::string& root) {
  if (g_ensured_roots.count(root)) return 0;
  if (CheckRootLocked(root) != 0) return -1;
  RootLock lock(root);
  if (!lock.ok()) return -1;
  const std::string die = root + "/die.json";
  struct stat st;
  if (::lstat(die.c_str(), &st) != 0) {
    const DieModes m = ModesOfRoot(root);
    Layout l = ParseLayout(json::parse(kDefaultDie));
    if (Materialise(root, l, m) != 0) return -1;
    if (WriteDieFileAtomic(die, json::parse(kDefaultDie).dump(2) + "\n", m.file) != 0) return -1;
  }
  if (!LoadLayoutLocked(root)) {
    errno = EINVAL;
    return -1;
  }
  g_ensured_roots.insert(root);
  return 0;
}

// Makes every missing folder of path (an absolute path named by the user),
// each new one private (0700); existing ones are taken as they are.
int MakeNamedRootDirs(const std::string& path) {
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    if (at == std::string::npos) return 0;
  }
}

}  // namespace

std::string DefaultRootIn(const std::string& parent) { return parent + "/zn-emu-" + std::to_string(getuid()); }

std::string CanonicalRoot(const std::string& path) { return Canonical(path, DefaultRoot()); }

RootKind KindOfRoot(const std::string& canonical_root) {
  return canonical_root == DefaultRoot() ? RootKind::kDefault : RootKind::kNamed;
}

namespace {

// True when this process may act as a member of group gid.
bool InGroup(gid_t gid) {
  if (::getegid() == gid) return true;
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = ::getgroups(n, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// A refusal's reason and what to do.
struct Refusal {
  std::string reason;
  std::string remedy;
};

constexpr char kOwnFolder[] = "set ZN_EMU_ROOT to a folder of your own";

// Why a root folder of kind with status st is not used (empty when it may
// be): who owns it, who else may write it, and whether this process may.
Refusal RootFolderRefusal(const std::string& root, RootKind kind, const struct stat& st) {
  const uid_t me = ::geteuid();
  const std::string owner_mode = internal::OwnerAndMode(st.st_uid, st.st_mode);
  const std::string runs_as = "this process runs as uid " + std::to_string(me);
  const std::string own_folder = kOwnFolder;
  if (kind == RootKind::kNamed && (st.st_mode & 0002)) {
    return {"may be written by any user (" + owner_mode + ")",
            "take other users' write right away (chmod o-w " + root + ") and share it with a group instead, or " +
                own_folder};
  }
  // A root shared with a group: its owner's, whose group (one this process
  // is in) may write it.
  const bool shared_with_me =
      kind == RootKind::kNamed && st.st_uid != me && (st.st_mode & 0020) != 0 && InGroup(st.st_gid);
  if (st.st_uid != me && !shared_with_me) {
    return {"belongs to another user (" + owner_mode + "; " + runs_as + ")",
            kind == RootKind::kDefault
                ? "its owner (or the superuser) must remove it, or " + own_folder
                : "its owner may share it with a group of yours (install -d -m 2770 -g GROUP " + root +
                      " makes such a folder), or " + own_folder};
  }
  if (kind == RootKind::kDefault && (st.st_mode & 0022)) {
    // A umask of 002 (a group of one's own) makes a folder group-writable:
    // the line says that the group's write bit is what refuses it.
    const std::string group_bit =
        (st.st_mode & 0002) ? std::string()
                            : ": its group write bit (g+w) lets group " + std::to_string(st.st_gid) + " write it";
    return {"may be written by other users (" + owner_mode + group_bit + ")",
            "remove it (its files may have been changed by others), or " + own_folder};
  }
  // The die makes files and folders in it: the owner's write and search
  // bits, or the group's in a root shared with it (the superuser needs none).
  const mode_t needed = st.st_uid == me ? 0300 : 0030;
  if (me != 0 && (st.st_mode & needed) != needed) {
    return {"cannot be written by this user (" + owner_mode + "; " + runs_as + ")",
            "set ZN_EMU_ROOT to a folder you may write"};
  }
  return {};
}

}  // namespace

int PrepareRoot(const std::string& root, RootKind kind, std::string* refusal) {
  const auto refuse = [&](const std::string& reason, const std::string& remedy) {
    if (refusal) *refusal = "znemu: the emulator root " + root + " " + reason + ": it is not used; " + remedy;
    errno = EACCES;
    return -1;
  };
  const std::string own_folder = kOwnFolder;
  if (refusal) refusal->clear();
  if (root.empty() || root[0] != '/') return refuse("is not an absolute path", own_folder);
  if (kind == RootKind::kDefault) {
    // Made by its user alone; what another user made first at its name is
    // never taken.
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
      return refuse(std::string("cannot be made (") + std::strerror(errno) + ")", own_folder);
    }
  } else if (MakeNamedRootDirs(root) != 0) {
    return refuse(std::string("cannot be made (") + std::strerror(errno) + ")", "name a folder you may write");
  }
  // The folder itself: a link at its name (the root's name was made
  // canonical, so one there was put in since) is never followed.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    struct stat ls;
    if (::lstat(root.c_str(), &ls) != 0) {
      return refuse(std::string("cannot be opened (") + std::strerror(e) + ")", own_folder);
    }
    if (S_ISLNK(ls.st_mode) || !S_ISDIR(ls.st_mode)) {
      return refuse(std::string(S_ISLNK(ls.st_mode) ? "is a symbolic link" : "is not a folder") + " (" +
                        internal::OwnerAndMode(ls.st_uid, ls.st_mode) + ")",
                    "remove it, or " + own_folder);
    }
    // A folder this process may not open: whose it is says why.
    const Refusal r = RootFolderRefusal(root, kind, ls);
    if (!r.reason.empty()) return refuse(r.reason, r.remedy);
    return refuse(std::string("cannot be opened as a folder (") + std::strerror(e) + "; " +
                      internal::OwnerAndMode(ls.st_uid, ls.st_mode) + ")",
                  "name a folder you may write");
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return refuse(std::string("cannot be read (") + std::strerror(e) + ")", own_folder);
  }
  const Refusal r = RootFolderRefusal(root, kind, st);
  if (!r.reason.empty()) {
    ::close(fd);
    return refuse(r.reason, r.remedy);
  }
  if (kind == RootKind::kDefault) {
    // The default root is private to its user: a root of an earlier version
    // (0755) is closed to others.
    if ((st.st_mode & 0077) != 0 && ::fchmod(fd, 0700) != 0) {
      const int e = errno;
      ::close(fd);
      return refuse(std::string("cannot be made private (") + std::strerror(e) + ")", own_folder);
    }
    ::close(fd);
    internal::SetRootModes(root, DieModes{});
    return 0;
  }
  ::close(fd);
  internal::SetRootModes(root, internal::ModesFromRootMode(st.st_mode, st.st_gid));
  return 0;
}

std::string Root() { return internal::CurrentRoot(); }

std::string RootPath(const std::string& system_path) {
  const std::string root = Root();
  {
    std::lock_guard<std::mutex> g(g_die_mutex);
    if (g_refused_roots.count(root)) return kNoRoot + system_path;
  }
  return root + system_path;
}

int EnsureDie() {
  const std::string root = Root();
  std::lock_guard<std::mutex> g(g_die_mutex);
  try {
    return EnsureDieLocked(root);
  } catch (const std::exception&) {
    errno = EINVAL;
    return -1;
  }
}

namespace {

// The entries of one folder of the die that a start looks at: a die has a
// few dozen; a folder filled by others is checked as its files are opened.
constexpr size_t kStartCheckEntries = 4096;

// Checks the entry name of the folder dfd (path names it, for the line) as
// its use would: a folder as MakeDieDir takes it (one of this user's that
// others may reach is closed to them first), a file as OpenDieFile opens it.
// Links and other kinds are left to the open, which never follows or waits
// on them; a missing entry is no refusal. 0, or -1 (EACCES) with the line
// printed.
int CheckEntryAt(int dfd, const char* name, const std::string& path) {
  struct stat st;
  if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISDIR(st.st_mode)) return internal::MakeDieDir(path, internal::CurrentDieModes().dir) == 0 ? 0 : -1;
  return S_ISREG(st.st_mode) ? internal::CheckDieEntry(path, st) : 0;
}

// CheckEntryAt for the entries of folder (a folder of the die, which may be
// missing): 0, or -1 at the first refused one.
int CheckFolderEntries(const std::string& folder) {
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    ::close(dfd);
    return 0;
  }
  int rc = 0;
  size_t seen = 0;
  for (struct dirent* e; rc == 0 && seen < kStartCheckEntries && (e = ::readdir(dir)) != nullptr;) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    ++seen;
    rc = CheckEntryAt(dfd, e->d_name, folder + "/" + e->d_name);
  }
  ::closedir(dir);
  return rc;
}

// The root's own entries that the die serves from, beside die.json and
// .die.lock, which EnsureDie has opened (and so checked) in this process;
// other names in the root are a user's (a serial script, say).
constexpr const char* kRootEntries[] = {"commands.log", "clock_offset", "dev", ".state"};

}  // namespace

int StartDie() {
  const unsigned said = internal::LinesSaid();
  int rc = EnsureDie();
  if (rc == 0) {
    const std::string root = Root();
    for (const char* name : kRootEntries) {
      const std::string path = root + "/" + name;
      if (rc == 0) rc = CheckEntryAt(AT_FDCWD, path.c_str(), path);
    }
    for (const char* folder : {"/dev", "/.state"}) {
      if (rc == 0) rc = CheckFolderEntries(root + folder);
    }
  }
  if (rc == 0) return 0;
  const int e = errno;
  // A refusal is said once a process: one said before this start stands.
  const bool told = internal::LinesSaid() != said || (e == EACCES && internal::LinesSaid() > 0);
  if (!told) {
    std::fprintf(stderr, "znemu: no usable die at %s: %s\n", Root().c_str(), std::strerror(e));
  }
  internal::KeepRefusalLast();
  errno = e;
  return -1;
}

int RebuildDie() {
  const std::string root = Root();
  std::lock_guard<std::mutex> g(g_die_mutex);
  try {
    if (EnsureDieLocked(root) != 0) return -1;
    RootLock lock(root);
    g_layouts.erase(root);
    ForgetLastLayout();
    auto l = LoadLayoutLocked(root);
    if (!l) {
      errno = EINVAL;
      return -1;
    }
    internal::ZnmemForgetState();
    return Materialise(root, *l, ModesOfRoot(root));
  } catch (const std::exception&) {
    errno = EINVAL;
    return -1;
  }
}

int AppendRootRecord(const std::string& name, const std::string& line) {
  if (EnsureDie() != 0) return -1;
  const int fd = OpenDieFile(Root() + "/" + name, O_WRONLY | O_APPEND | O_CREAT, internal::CurrentDieModes().file);
  if (fd < 0) return -1;
  // One write per line with O_APPEND keeps lines of several processes whole.
  const ssize_t n = ::write(fd, line.data(), line.size());
  const int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    errno = n < 0 ? e : EIO;
    return -1;
  }
  return 0;
}

int WriteRootFile(const std::string& name, const std::string& bytes) {
  if (EnsureDie() != 0) return -1;
  return WriteDieFileAtomic(Root() + "/" + name, bytes, internal::CurrentDieModes().file);
}

int ReadRootFile(const std::string& name, size_t limit, std::string* out) {
  // The root is checked, but no die is made for a read.
  const std::string root = Root();
  {
    std::lock_guard<std::mutex> g(g_die_mutex);
    if (CheckRootLocked(root) != 0) return -1;
  }
  const int fd = OpenDieFile(root + "/" + name, O_RDONLY, 0);
  if (fd < 0) return -1;
  std::string data;
  char buf[4096];
  while (data.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out) *out = std::move(data);
  return 0;
}

std::vector<ZoneLayout> Zones() {
  auto l = internal::CurrentLayout();
  return l ? l->zones : std::vector<ZoneLayout>{};
}

int InterfaceIPv4(const std::string& name, std::string* out) {
  auto l = internal::CurrentLayout();
  if (!l) return -1;
  // The query carries the name in a 16-byte field.
  const std::string key = name.substr(0, 15);
  auto it = l->interfaces.find(key);
  if (it == l->interfaces.end()) {
    errno = ENODEV;
    return -1;
  }
  if (out) *out = it->second;
  return 0;
}

double TimeScale() {
  auto l = internal::CurrentLayout();
  return l ? l->time_scale : 1.0;
}

int SerialPublishDelayMs() {
  auto l = internal::CurrentLayout();
  return l ? l->serial_publish_delay_ms : 0;
}

namespace internal {

uint64_t JsonNumber(const json& v) { return ToU64(v); }

namespace {

// The emulator's settings as the environment gave them. A state is never
// changed or freed once published: a thread may still be copying from one that
// a later RereadEnvironment() replaced (kept in g_all_settings, a few per
// process, in tests).
struct Settings {
  std::string root;          // ZN_EMU_ROOT or the default root, no trailing slash
  std::string firmware_log;  // ZN_EMU_FIRMWARE_LOG, empty when unset
  uint64_t serial = 0;       // moves on whenever root changes (1 for the first)
};

// Taken from the environment as it was at start-up (env/startup_env.h), while
// the library loads, and again only by an explicit RereadEnvironment(): every
// request asks for the root, also on threads that serve the die for the
// caller (engine firmware, the runtime's samplers and pools).
std::atomic<const Settings*> g_settings{nullptr};
std::mutex g_settings_mutex;  // taken by readers of the environment only
auto* g_all_settings = new std::vector<std::unique_ptr<const Settings>>;  // guarded

const Settings* ReadSettingsLocked() {
  const Settings* old = g_settings.load(std::memory_order_relaxed);
  auto s = std::make_unique<Settings>();
  s->root = env::GetOr("ZN_EMU_ROOT", "");
  s->root = s->root.empty() ? DefaultRoot() : CanonicalRoot(s->root);
  s->firmware_log = env::GetOr("ZN_EMU_FIRMWARE_LOG", "");
  if (old != nullptr && old->root == s->root && old->firmware_log == s->firmware_log) return old;
  s->serial = old == nullptr ? 1 : old->root == s->root ? old->serial : old->serial + 1;
  g_all_settings->push_back(std::move(s));
  const Settings* now = g_all_settings->back().get();
  g_settings.store(now, std::memory_order_release);
  return now;
}

const Settings& CurrentSettings() {
  if (const Settings* s = g_settings.load(std::memory_order_acquire)) return *s;
  std::lock_guard<std::mutex> g(g_settings_mutex);
  if (const Settings* s = g_settings.load(std::memory_order_acquire)) return *s;
  return *ReadSettingsLocked();
}

// Taken while the library loads, or earlier where another initialiser asks.
const bool g_settings_at_load = (CurrentSettings(), true);

// This thread's copy of the root, taken again only when the serial moved.
struct RootCache {
  uint64_t serial = 0;  // Settings::serial it was copied under (0: none yet)
  std::string root;
};

// The layout this thread uses, with the root and the layout generation it
// was found under: held (one reference per thread) so that a request reaches
// it with no lock and no reference-count change on a shared line.
struct LayoutCache {
  std::shared_ptr<const Layout> layout;
  uint64_t root_serial = 0;  // Settings::serial it was found under
  uint64_t generation = 0;
};

// One thread-local object, reached once per call (each reach of a
// thread-local of a shared library is a call into the dynamic loader).
struct DieThread {
  RootCache root;
  LayoutCache layout;
};

DieThread& ThisDieThread() { return ThreadState<DieThread>::Get(); }

RootCache& FreshRoot(DieThread& t) {
  const Settings& s = CurrentSettings();
  if (t.root.serial != s.serial) {
    t.root.root = s.root;
    t.root.serial = s.serial;
  }
  return t.root;
}

}  // namespace

const std::string& CurrentRoot() { return FreshRoot(ThisDieThread()).root; }

uint64_t RootSerial() { return FreshRoot(ThisDieThread()).serial; }

const Layout* ActiveLayout() {
  DieThread& t = ThisDieThread();
  const RootCache& rc = FreshRoot(t);
  const std::string& root = rc.root;
  const uint64_t generation = g_layout_generation.load(std::memory_order_acquire);
  LayoutCache& c = t.layout;
  if (c.layout && c.generation == generation && c.root_serial == rc.serial) return c.layout.get();
  std::shared_ptr<const Layout> l;
  {
    std::lock_guard<std::mutex> g(g_die_mutex);
    try {
      if (EnsureDieLocked(root) != 0) return nullptr;
    } catch (const std::exception&) {
      return nullptr;
    }
    l = LoadLayoutLocked(root);
  }
  if (!l) return nullptr;
  c.layout = std::move(l);
  c.root_serial = rc.serial;
  // A layout read before a rebuild forgot it is used for this request only.
  c.generation = generation;
  return c.layout.get();
}

std::shared_ptr<const Layout> CurrentLayout() {
  if (!ActiveLayout()) return nullptr;
  return ThisDieThread().layout.layout;
}

std::string StateDir() { return CurrentRoot() + "/.state"; }

const std::string& FirmwareLogPath() { return CurrentSettings().firmware_log; }

bool RootIs(const std::string& root) { return CurrentRoot() == root; }

namespace {
std::atomic<pid_t> g_pid{0};
void ForgetPid() { g_pid.store(0, std::memory_order_relaxed); }
}  // namespace

pid_t CurrentPid() {
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, ForgetPid); });
  pid = getpid();
  g_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

}  // namespace internal

void RereadEnvironment() {
  env::Retake();
  std::lock_guard<std::mutex> g(internal::g_settings_mutex);
  internal::ReadSettingsLocked();
}

}  // namespace emu
}  // namespace zn

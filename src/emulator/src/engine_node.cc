// Emulated engine nodes and their firmware.
//
// Each engine's memory (ATCM, two data banks, core registers, system-DMA and
// control windows: 0x40000 bytes) is a file of the die's state folder, mapped
// once per process; that one view is what the node's mmap hands out, what the
// firmware thread works on and what the banks' physical aliases reach.
// Register words are read and written atomically on both sides; the host
// fills a bank with plain stores and then rings the doorbell, whose store
// wakes the firmware under the engine's mutex, so the bank hand-off is
// ordered. The firmware answers by storing the reply words and then setting
// the status bit.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "die_files.h"
#include "emulator/engine.h"
#include "engine_internal.h"
#include "internal.h"
#include "talvo_common/engine_wire.h"

namespace zn {
namespace emu {

namespace {

using zndriver::VORDADmaDesc;

constexpr size_t kNodeBytes = 0x40000;
constexpr size_t kAtcmBytes = 0x10000;
constexpr size_t kBank0 = 0x10000;
constexpr uint32_t kBankBytes = 0x8000;
constexpr size_t kCore = 0x20000;
// Core registers (offsets in the core window).
constexpr uint32_t kRegStatus = 0x1C, kRegMailEnable = 0xA0, kRegDoorbell = 0xA4, kRegReplyStatus = 0xCC;
constexpr uint32_t kReadyBit = 1u << 19;
constexpr int kChannels = 4;  // host-to-core word pairs 0xA8..0xC4
// Counter records: one 8-byte record per processed message record at this
// bank offset; the bank's last 0x1000 bytes hold at most 512.
constexpr uint32_t kCounterOffset = 0x7000;
constexpr size_t kMaxCounterRecords = 512;
constexpr size_t kMaxMessages = 1024;

constexpr unsigned long kReqCoreControl = 0x40046300UL;
constexpr unsigned long kReqResetCsr = 0x40046301UL;
constexpr unsigned long kReqReset = 0x40046302UL;
constexpr unsigned long kReqColdReset = 0x40046303UL;
constexpr unsigned long kReqSwReset = 0x40046304UL;
constexpr unsigned long kReqRecv = 0x40046309UL;
constexpr unsigned long kReqFullReset = 0x4004630AUL;

struct EngineDef {
  const char* path;
  uint64_t phys;  // physical base; the banks sit at +0x10000 and +0x18000
  bool tensor;
};
constexpr EngineDef kEngines[4] = {{"/dev/te0", 0x0E000000ULL, true},
                                   {"/dev/te1", 0x0E040000ULL, true},
                                   {"/dev/ve0", 0x0E080000ULL, false},
                                   {"/dev/ve1", 0x0E0C0000ULL, false}};

struct ScriptState {
  FirmwareScript script;
  int seen = 0;
  int fired = 0;
};

struct Engine {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<uint8_t*> view{nullptr};
  std::set<int> fds;        // guarded by mu
  std::thread fw;           // guarded by mu (joined outside it)
  bool running = false;     // guarded
  bool stop = false;        // guarded
  bool wake = false;        // guarded
  bool counters = false;    // firmware thread only
  std::deque<EngineMessage> messages;  // guarded
  std::vector<ScriptState> scripts;    // guarded
};

// Engines live for the whole process (their views are never unmapped and the
// firmware threads are stopped at exit).
Engine* g_engines[4] = {new Engine, new Engine, new Engine, new Engine};
std::once_flag g_atexit_once;

uint32_t* RegPtr(uint8_t* v, uint32_t off) { return reinterpret_cast<uint32_t*>(v + kCore + off); }
uint32_t Reg(uint8_t* v, uint32_t off) { return __atomic_load_n(RegPtr(v, off), __ATOMIC_SEQ_CST); }
void SetReg(uint8_t* v, uint32_t off, uint32_t x) { __atomic_store_n(RegPtr(v, off), x, __ATOMIC_SEQ_CST); }

// The process's view of an engine's memory, made on first use.
uint8_t* ViewOf(int e) {
  Engine& en = *g_engines[e];
  uint8_t* v = en.view.load(std::memory_order_acquire);
  if (v) return v;
  std::lock_guard<std::mutex> g(en.mu);
  v = en.view.load(std::memory_order_relaxed);
  if (v) return v;
  if (EnsureDie() != 0) return nullptr;
  const std::string dir = internal::StateDir();
  const internal::DieModes modes = internal::CurrentDieModes();
  if (internal::MakeDieDir(dir, modes.dir) != 0) return nullptr;
  const std::string path = dir + "/engine-" + std::string(kEngines[e].path + 5) + ".mem";
  const int fd = internal::OpenDieFile(path, O_RDWR | O_CREAT, modes.file);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (static_cast<size_t>(st.st_size) < kNodeBytes && ftruncate(fd, kNodeBytes) != 0)) {
    ::close(fd);
    return nullptr;
  }
  void* p = ::mmap(nullptr, kNodeBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return nullptr;
  v = static_cast<uint8_t*>(p);
  en.view.store(v, std::memory_order_release);
  return v;
}

void LogStore(int e, uint32_t off, uint32_t value) {
  LoggedRequest r;
  r.request = kOpRegWrite;
  uint32_t rec[2] = {off, value};
  r.sent.assign(reinterpret_cast<uint8_t*>(rec), reinterpret_cast<uint8_t*>(rec) + sizeof rec);
  r.reply = r.sent;
  internal::LogRequest(kEngines[e].path, std::move(r));
}

// ---- Scratch pads ---------------------------------------------------------

std::mutex g_scpd_mutex;
std::map<std::string, uint8_t*> g_scpd_views;  // root + name -> view, never unmapped

uint8_t* ScratchPadView(const ZoneLayout& z) {
  std::lock_guard<std::mutex> g(g_scpd_mutex);
  const std::string key = Root() + "\n" + z.name;
  auto it = g_scpd_views.find(key);
  if (it != g_scpd_views.end()) return it->second;
  const std::string dir = internal::StateDir();
  const internal::DieModes modes = internal::CurrentDieModes();
  if (internal::MakeDieDir(dir, modes.dir) != 0) return nullptr;
  const int fd = internal::OpenDieFile(dir + "/scpd-" + z.name + ".mem", O_RDWR | O_CREAT, modes.file);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (static_cast<uint64_t>(st.st_size) < z.size && ftruncate(fd, static_cast<off_t>(z.size)) != 0)) {
    ::close(fd);
    return nullptr;
  }
  void* p = ::mmap(nullptr, static_cast<size_t>(z.size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return nullptr;
  g_scpd_views[key] = static_cast<uint8_t*>(p);
  return static_cast<uint8_t*>(p);
}

// ---- Firmware -------------------------------------------------------------

bool ImageLoaded(uint8_t* v) {
  for (size_t i = 0; i < kAtcmBytes; i += 8) {
    uint64_t w;
    std::memcpy(&w, v + i, 8);
    if (w != 0) return true;
  }
  return false;
}

// A descriptor is accepted when it is absent, moves nothing, or reaches only
// bytes of one allocated block, one bank or one scratch pad.
bool DescriptorAccepted(const VORDADmaDesc& d, std::string* why) {
  if (!d.valid_) return true;
  const Extent x = DescriptorExtent(d);
  char line[160];
  if (!x.ok) {
    std::snprintf(line, sizeof line, "descriptor at 0x%llx+0x%llx: extent overflows",
                  static_cast<unsigned long long>(d.offset_addr_), static_cast<unsigned long long>(d.addr_));
    *why = line;
    return false;
  }
  if (x.end == x.first) return true;
  std::shared_ptr<void> keep;
  if (internal::PhysRange(x.first, x.end - x.first, &keep) != nullptr) return true;
  std::snprintf(line, sizeof line, "descriptor [0x%llx, 0x%llx) is outside allocated memory, banks and scratch pads",
                static_cast<unsigned long long>(x.first), static_cast<unsigned long long>(x.end));
  *why = line;
  return false;
}

using zndriver::wire::DescBytes;

// Copies one memory-to-memory record: the source rows are gathered and
// scattered over the destination rows, as many bytes as the smaller side.
bool CopyRecord(const VORDADmaDesc& in, const VORDADmaDesc& out, std::string* why) {
  if (!in.valid_ || !out.valid_) {
    *why = "copy record without a valid input and output descriptor";
    return false;
  }
  if (!DescriptorAccepted(in, why) || !DescriptorAccepted(out, why)) return false;
  const uint64_t n = std::min(DescBytes(in), DescBytes(out));
  if (n == 0) return true;
  if (n > internal::kMaxDmaBytes) {
    *why = "copy record larger than 256 MiB";
    return false;
  }
  const Extent xi = DescriptorExtent(in), xo = DescriptorExtent(out);
  std::shared_ptr<void> ki, ko;
  const uint8_t* src = internal::PhysRange(xi.first, xi.end - xi.first, &ki);
  uint8_t* dst = internal::PhysRange(xo.first, xo.end - xo.first, &ko);
  if (!src || !dst) {
    *why = "copy record outside memory";
    return false;
  }
  std::vector<uint8_t> buf(static_cast<size_t>(n));
  zndriver::wire::ForEachRow(in, n, [&](uint64_t off, uint64_t at, uint64_t len) {
    std::memcpy(buf.data() + at, src + off, len);
    return true;
  });
  zndriver::wire::ForEachRow(out, n, [&](uint64_t off, uint64_t at, uint64_t len) {
    std::memcpy(dst + off, buf.data() + at, len);
    return true;
  });
  return true;
}

struct Counter {
  uint32_t layer;
  uint32_t count;
};

// Decodes (and for copies, carries out) the message in the bank. Fills the
// message's records and refusals; returns the counter records.
std::vector<Counter> Execute(const EngineDef& def, const uint8_t* msg, uint32_t size, EngineMessage* m) {
  std::vector<Counter> counters;
  auto refuse = [&](const std::string& why) { m->refusals.push_back(why); };
  uint32_t pos = 0;
  if (m->kind == EngineMessage::kMem2Mem) {
    if (size % zndriver::wire::kM2MRecordBytes != 0) {
      refuse("copy message of " + std::to_string(size) + " bytes is not a whole number of records");
      return counters;
    }
    for (; pos < size; pos += zndriver::wire::kM2MRecordBytes) {
      EngineRecord r;
      r.layer = zndriver::wire::GetU32(msg + pos);
      r.length = zndriver::wire::kM2MRecordBytes;
      const VORDADmaDesc in = zndriver::ReadWireDesc(msg + pos + 4);
      const VORDADmaDesc out = zndriver::ReadWireDesc(msg + pos + 60);
      r.mask = (in.valid_ ? 1u : 0u) | (out.valid_ ? 2u : 0u);
      r.descs = {in, out};
      std::string why;
      if (!CopyRecord(in, out, &why)) refuse("record " + std::to_string(m->records.size()) + ": " + why);
      counters.push_back({r.layer, static_cast<uint32_t>(std::min(DescBytes(in), DescBytes(out)))});
      m->records.push_back(std::move(r));
    }
    return counters;
  }
  const bool te = m->kind == EngineMessage::kTensor;
  const uint32_t header = te ? zndriver::wire::kTeHeaderBytes : zndriver::wire::kVeHeaderBytes;
  const int slots = te ? zndriver::wire::kTeSlots : zndriver::wire::kVeSlots;
  (void)def;
  while (pos < size) {
    // A message may be longer than its records: a graph document can fix its
    // size, and the encoder fills what the records leave with zeros. A zero
    // tail is that filling, not a record; a record's length is never 0.
    if (std::all_of(msg + pos, msg + size, [](uint8_t b) { return b == 0; })) break;
    if (size - pos < header) {
      refuse("record at byte " + std::to_string(pos) + " is cut short");
      break;
    }
    const uint8_t* p = msg + pos;
    EngineRecord r;
    if (te) {
      r.mask = zndriver::wire::GetU32(p);
      r.length = zndriver::wire::GetU16(p + 4);
      r.flags = zndriver::wire::GetU16(p + 6);
      r.layer = zndriver::wire::GetU32(p + 20);
    } else {
      r.mask = zndriver::wire::GetU16(p);
      r.length = zndriver::wire::GetU16(p + 2);
      r.layer = zndriver::wire::GetU32(p + 8);
    }
    const uint32_t n = static_cast<uint32_t>(__builtin_popcount(r.mask));
    if ((r.mask >> slots) != 0 || r.length != header + zndriver::wire::kDescBytes * n || r.length > size - pos) {
      refuse("record at byte " + std::to_string(pos) + " has a bad slot mask or length");
      break;
    }
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const VORDADmaDesc d = zndriver::ReadWireDesc(p + header + zndriver::wire::kDescBytes * i);
      std::string why;
      if (!DescriptorAccepted(d, &why)) refuse("record " + std::to_string(m->records.size()) + ": " + why);
      bytes += DescBytes(d);
      r.descs.push_back(d);
    }
    counters.push_back({r.layer, static_cast<uint32_t>(bytes)});
    pos += r.length;
    m->records.push_back(std::move(r));
  }
  return counters;
}

bool TakeScript(Engine& en, FirmwareScript* out) {
  std::lock_guard<std::mutex> g(en.mu);
  for (auto& s : en.scripts) {
    if (s.script.times >= 0 && s.fired >= s.script.times) continue;
    if (s.seen++ < s.script.skip) continue;
    ++s.fired;
    *out = s.script;
    return true;
  }
  return false;
}

const char* KindName(EngineMessage::Kind k) {
  switch (k) {
    case EngineMessage::kTensor: return "tensor";
    case EngineMessage::kVector: return "vector";
    case EngineMessage::kMem2Mem: return "m2m";
    case EngineMessage::kCountersOn: return "counters_on";
    case EngineMessage::kCountersOff: return "counters_off";
    default: return "unknown";
  }
}

// With ZN_EMU_FIRMWARE_LOG (read with the root, see emu.h) naming a file,
// every message the firmware took is appended to it as one JSON line (node,
// kind, bytes, reply, and per record its layer, slot mask, flags, length and
// descriptors as [region base, address, row bytes]), so that programs of
// other processes can be checked against the records they should have sent.
void AppendFirmwareLog(int e, const EngineMessage& m, size_t bytes) {
  static std::mutex file_mu;
  const std::string& path = internal::FirmwareLogPath();
  if (path.empty()) return;
  std::string line = "{\"node\":\"" + std::string(kEngines[e].path) + "\",\"kind\":\"" + KindName(m.kind) +
                     "\",\"bytes\":" + std::to_string(bytes) + ",\"reply\":" + std::to_string(m.reply0) +
                     ",\"refusals\":" + std::to_string(m.refusals.size()) + ",\"records\":[";
  for (size_t i = 0; i < m.records.size(); ++i) {
    const EngineRecord& r = m.records[i];
    line += (i ? ",{" : "{") + std::string("\"layer\":") + std::to_string(r.layer) +
            ",\"mask\":" + std::to_string(r.mask) + ",\"flags\":" + std::to_string(r.flags) +
            ",\"length\":" + std::to_string(r.length) + ",\"descs\":[";
    for (size_t k = 0; k < r.descs.size(); ++k) {
      const VORDADmaDesc& d = r.descs[k];
      line += (k ? ",[" : "[") + std::to_string(d.offset_addr_) + "," + std::to_string(d.addr_) + "," +
              std::to_string(d.len_) + "]";
    }
    line += "]}";
  }
  line += "]}\n";
  std::lock_guard<std::mutex> g(file_mu);
  // Opened once per path (the environment may be read again and name
  // another), never through a link and never another user's file; one write
  // per line keeps the lines of several processes whole.
  static std::string open_path;  // guarded by file_mu
  static int fd = -1;            // guarded by file_mu
  static bool refused = false;   // guarded by file_mu: the line was printed for open_path
  if (path != open_path) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    refused = false;
    open_path = path;
  }
  if (fd < 0 && !refused) {
    std::string why;
    fd = internal::OpenRecordFile(path, 0600, &why);
    if (fd < 0) {
      refused = true;
      std::fprintf(stderr, "znemu: the firmware log %s is not written: %s\n", path.c_str(), why.c_str());
    }
  }
  if (fd < 0) return;
  for (size_t off = 0; off < line.size();) {
    const ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void Record(int e, const EngineMessage& m, const std::vector<uint8_t>& bytes) {
  AppendFirmwareLog(e, m, bytes.size());
  Engine& en = *g_engines[e];
  LoggedRequest r;
  r.request = kOpMailbox;
  uint32_t head[3] = {m.channel, m.word0, m.word1};
  r.sent.assign(reinterpret_cast<uint8_t*>(head), reinterpret_cast<uint8_t*>(head) + sizeof head);
  r.sent.insert(r.sent.end(), bytes.begin(), bytes.end());
  if (m.answered) {
    uint32_t reply[2] = {m.reply0, m.reply1};
    r.reply.assign(reinterpret_cast<uint8_t*>(reply), reinterpret_cast<uint8_t*>(reply) + sizeof reply);
  }
  internal::LogRequest(kEngines[e].path, std::move(r));
  std::lock_guard<std::mutex> g(en.mu);
  if (en.messages.size() >= kMaxMessages) en.messages.pop_front();
  en.messages.push_back(m);
}

// Handles the message on one channel; false when the firmware was stopped
// while it waited.
bool Process(int e, uint8_t* v, int ch) {
  Engine& en = *g_engines[e];
  const EngineDef& def = kEngines[e];
  EngineMessage m;
  m.channel = static_cast<uint32_t>(ch);
  m.word0 = Reg(v, 0xA8 + 8 * ch);
  m.word1 = Reg(v, 0xAC + 8 * ch);
  FirmwareScript script;
  const bool scripted = TakeScript(en, &script);
  if (scripted && script.delay_ms > 0) {
    std::unique_lock<std::mutex> lk(en.mu);
    if (en.cv.wait_for(lk, std::chrono::milliseconds(script.delay_ms), [&] { return en.stop; })) return false;
  }
  const uint32_t bank = m.word1 >> 31;
  const uint32_t offset = (m.word1 >> 16) & 0x7FFF;
  const uint32_t size = m.word1 & 0xFFFF;
  const uint32_t c = m.word0;
  if (c == 0x90300000u) {
    m.kind = EngineMessage::kCountersOn;
  } else if (c == 0x90400000u) {
    m.kind = EngineMessage::kCountersOff;
  } else if (def.tensor && c == 0x10000000u) {
    m.kind = EngineMessage::kTensor;
  } else if (!def.tensor && (c == 0x20000000u || c == 0x20000008u)) {
    m.kind = EngineMessage::kVector;
  } else if (c == (def.tensor ? 0x10100000u : 0x20100000u)) {
    m.kind = EngineMessage::kMem2Mem;
  }
  std::vector<uint8_t> bytes;
  std::vector<Counter> counters;
  uint8_t* bank_base = v + kBank0 + bank * kBankBytes;
  if (m.kind == EngineMessage::kUnknown) {
    char line[64];
    std::snprintf(line, sizeof line, "unknown command 0x%08x", c);
    m.refusals.push_back(line);
  } else if (m.kind == EngineMessage::kCountersOn || m.kind == EngineMessage::kCountersOff) {
    en.counters = m.kind == EngineMessage::kCountersOn;
  } else if (offset + size > kBankBytes) {
    m.refusals.push_back("message of " + std::to_string(size) + " bytes at bank offset " +
                         std::to_string(offset) + " passes the bank");
  } else {
    bytes.assign(bank_base + offset, bank_base + offset + size);
    counters = Execute(def, bytes.data(), size, &m);
  }
  if (en.counters && !counters.empty()) {
    const size_t n = std::min(counters.size(), kMaxCounterRecords);
    std::memcpy(bank_base + kCounterOffset, counters.data(), n * sizeof(Counter));
  }
  if (scripted && script.refuse) m.refusals.push_back("refused by the firmware script");
  m.reply0 = m.refusals.empty() ? 0 : 1;
  m.reply1 = static_cast<uint32_t>(m.records.size());
  m.answered = !(scripted && script.silent);
  Record(e, m, bytes);
  if (!m.answered) return true;
  SetReg(v, 0xD0 + 8 * ch, m.reply0);
  SetReg(v, 0xD4 + 8 * ch, m.reply1);
  __atomic_fetch_or(RegPtr(v, kRegReplyStatus), 1u << ch, __ATOMIC_SEQ_CST);
  std::lock_guard<std::mutex> g(en.mu);
  en.cv.notify_all();
  return true;
}

void FirmwareLoop(int e, uint8_t* v) {
  Engine& en = *g_engines[e];
  std::unique_lock<std::mutex> lk(en.mu);
  for (;;) {
    en.cv.wait(lk, [&] { return en.stop || en.wake; });
    if (en.stop) return;
    en.wake = false;
    lk.unlock();
    bool stopped = false;
    for (;;) {
      const uint32_t bits = Reg(v, kRegDoorbell) & Reg(v, kRegMailEnable) & ((1u << kChannels) - 1);
      if (bits == 0) break;
      const int ch = __builtin_ctz(bits);
      __atomic_fetch_and(RegPtr(v, kRegDoorbell), ~(1u << ch), __ATOMIC_SEQ_CST);
      if (!Process(e, v, ch)) {
        stopped = true;
        break;
      }
    }
    lk.lock();
    if (stopped) return;
  }
}

void StopFirmware(int e) {
  Engine& en = *g_engines[e];
  std::thread t;
  {
    std::lock_guard<std::mutex> g(en.mu);
    if (!en.running) return;
    en.stop = true;
    en.cv.notify_all();
    t = std::move(en.fw);
  }
  if (t.joinable()) t.join();
  std::lock_guard<std::mutex> g(en.mu);
  en.running = false;
  en.stop = false;
}

// The process whose exit stops the firmware threads: a child made with
// fork() has none of them, and leaves them alone at its exit.
std::atomic<pid_t> g_firmware_process{0};

void StopAllFirmware() {
  if (g_firmware_process.load() != ::getpid()) return;
  for (int e = 0; e < 4; ++e) StopFirmware(e);
}

void StartFirmware(int e, uint8_t* v) {
  std::call_once(g_atexit_once, [] {
    g_firmware_process.store(::getpid());
    std::atexit(StopAllFirmware);
  });
  Engine& en = *g_engines[e];
  std::lock_guard<std::mutex> g(en.mu);
  if (en.running) return;
  en.running = true;
  en.stop = false;
  en.wake = true;  // doorbells rung before the core ran are answered now
  en.counters = false;
  en.fw = std::thread(FirmwareLoop, e, v);
}

int Fail(int err) {
  errno = err;
  return -1;
}

}  // namespace

Extent DescriptorExtent(const VORDADmaDesc& d) {
  Extent x;
  uint64_t base, span, end;
  if (__builtin_add_overflow(d.offset_addr_, d.addr_, &base)) return x;
  x.first = base;
  if (!zndriver::wire::DescSpan(d, &span) || __builtin_add_overflow(base, span, &end)) return x;
  x.end = end;
  x.ok = true;
  return x;
}

void EngineRegisterStored(uint32_t* word, uint32_t value) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(word);
  for (int e = 0; e < 4; ++e) {
    uint8_t* v = g_engines[e]->view.load(std::memory_order_acquire);
    if (v == nullptr || p < v || p >= v + kNodeBytes) continue;
    const uint32_t off = static_cast<uint32_t>(p - v);
    LogStore(e, off, value);
    if (off == kCore + kRegDoorbell || off == kCore + kRegMailEnable) {
      Engine& en = *g_engines[e];
      std::lock_guard<std::mutex> g(en.mu);
      en.wake = true;
      en.cv.notify_all();
    }
    return;
  }
}

std::vector<EngineMessage> EngineMessages(const std::string& node) {
  const int e = internal::EngineIndex(node);
  if (e < 0) return {};
  std::lock_guard<std::mutex> g(g_engines[e]->mu);
  return std::vector<EngineMessage>(g_engines[e]->messages.begin(), g_engines[e]->messages.end());
}

void ScriptFirmware(const std::string& node, const FirmwareScript& script) {
  const int e = internal::EngineIndex(node);
  if (e < 0) return;
  std::lock_guard<std::mutex> g(g_engines[e]->mu);
  g_engines[e]->scripts.push_back(ScriptState{script, 0, 0});
}

void ClearFirmwareScripts() {
  for (Engine* en : g_engines) {
    std::lock_guard<std::mutex> g(en->mu);
    en->scripts.clear();
  }
}

bool EngineCoreRunning(const std::string& node) {
  const int e = internal::EngineIndex(node);
  if (e < 0) return false;
  std::lock_guard<std::mutex> g(g_engines[e]->mu);
  return g_engines[e]->running;
}

uint64_t EnginePhysBase(const std::string& node) {
  const int e = internal::EngineIndex(node);
  return e < 0 ? 0 : kEngines[e].phys;
}

namespace internal {

int EngineIndex(const std::string& system_path) {
  for (int e = 0; e < 4; ++e) {
    if (system_path == kEngines[e].path) return e;
  }
  return -1;
}

size_t EngineRecordSize(unsigned long request) {
  switch (request) {
    case kReqCoreControl: case kReqResetCsr: case kReqReset: case kReqColdReset: case kReqSwReset:
    case kReqRecv: case kReqFullReset:
      return 4;
    default:
      return 0;
  }
}

int EngineRequest(int e, unsigned long request, void* arg) {
  uint8_t* v = ViewOf(e);
  if (v == nullptr) return Fail(EIO);
  int32_t value;
  std::memcpy(&value, arg, sizeof value);
  Engine& en = *g_engines[e];
  switch (request) {
    case kReqCoreControl:
      // The core runs only with an image in its instruction memory.
      if (value == 1) {
        if (ImageLoaded(v)) StartFirmware(e, v);
      } else {
        StopFirmware(e);
      }
      return 0;
    case kReqColdReset:
      if (value == 1) {
        StopFirmware(e);
        __atomic_fetch_and(RegPtr(v, kRegStatus), ~kReadyBit, __ATOMIC_SEQ_CST);
      } else {
        __atomic_fetch_or(RegPtr(v, kRegStatus), kReadyBit, __ATOMIC_SEQ_CST);
      }
      return 0;
    case kReqFullReset:
      // Everything of the engine returns to its power-on state.
      StopFirmware(e);
      std::memset(v, 0, kNodeBytes);
      return 0;
    case kReqResetCsr:
    case kReqReset:
    case kReqSwReset:
      return 0;
    case kReqRecv: {
      // Waits for a reply of the core; there is none to wait for while the
      // core does not run.
      std::unique_lock<std::mutex> lk(en.mu);
      for (;;) {
        if (Reg(v, kRegReplyStatus) != 0) return 0;
        if (!en.running) return Fail(EAGAIN);
        en.cv.wait_for(lk, std::chrono::milliseconds(10));
      }
    }
    default:
      return Fail(ENOTTY);
  }
}

int Sp1Request(unsigned long request, void*) {
  return request == kReqCoreControl ? 0 : Fail(ENOTTY);
}

void* EngineMmap(int e, size_t length, int, int flags, off_t offset) {
  if (offset != 0 || length == 0 || length > kNodeBytes || (flags & MAP_SHARED) == 0) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  uint8_t* v = ViewOf(e);
  if (v == nullptr) {
    errno = EIO;
    return MAP_FAILED;
  }
  return v;
}

bool IsEngineView(const void* addr, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(addr);
  for (Engine* en : g_engines) {
    const uint8_t* v = en->view.load(std::memory_order_acquire);
    if (v != nullptr && p >= v && p < v + kNodeBytes && length <= kNodeBytes - static_cast<size_t>(p - v)) {
      return true;
    }
  }
  return false;
}

void ClearEngineMessages() {
  for (Engine* en : g_engines) {
    std::lock_guard<std::mutex> g(en->mu);
    en->messages.clear();
  }
}

void EngineOpened(int e, int fd) {
  std::lock_guard<std::mutex> g(g_engines[e]->mu);
  g_engines[e]->fds.insert(fd);
}

void EngineClosed(int e, int fd) {
  bool last;
  {
    std::lock_guard<std::mutex> g(g_engines[e]->mu);
    g_engines[e]->fds.erase(fd);
    last = g_engines[e]->fds.empty();
  }
  if (last) StopFirmware(e);
}

uint8_t* AliasedRange(uint64_t phy, uint64_t size, std::shared_ptr<void>* keep) {
  keep->reset();
  for (int e = 0; e < 4; ++e) {
    for (uint32_t b = 0; b < 2; ++b) {
      const uint64_t base = kEngines[e].phys + kBank0 + b * kBankBytes;
      if (phy < base || phy - base >= kBankBytes || size > kBankBytes - (phy - base)) continue;
      uint8_t* v = ViewOf(e);
      return v ? v + kBank0 + b * kBankBytes + (phy - base) : nullptr;
    }
  }
  auto layout = CurrentLayout();
  if (!layout) return nullptr;
  for (const auto& z : layout->scratch_pads) {
    if (phy < z.phy_addr || phy - z.phy_addr >= z.size || size > z.size - (phy - z.phy_addr)) continue;
    uint8_t* v = ScratchPadView(z);
    return v ? v + (phy - z.phy_addr) : nullptr;
  }
  return nullptr;
}

}  // namespace internal

}  // namespace emu
}  // namespace zn

// Engine fronts: set-up, run protocol, utilisation and trace.
#include "runtime_rts_server/engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <system_error>

#include "common/hx_error_code.h"
#include "common/logging.h"
#include "common/runtime_env.h"
#include "platform/engine_regs.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "runtime_rts_server/rts_status.h"
#include "talvo_common/ini_config.h"
#include "tools/ARM/HXDevMem.h"

namespace zp = zn::platform;
using namespace runtime::log;

namespace rts_service {

namespace {

constexpr uint32_t kTeHeaderBytes = 24;  // tensor-engine block header
constexpr uint32_t kVeHeaderBytes = 12;  // vector-engine block header
constexpr uint16_t kChainFlag = 2;       // preload-next-block: chained to the next record
// Takes the place of run_word_ for the chunks of a split vector message; it differs from the
// vector run word 0x20000000 in bit 3.
constexpr uint32_t kVeChunkWord = 0x20000008;
// Core register with one reply bit per bank, tested by Send as 1 << bank: bit 0 for bank 0, bit 1
// for bank 1.
constexpr uint32_t kReplyStatus = 0xCC;

// The capture switch of every front; written by tensor-engine constructors
// during start-up only.
std::atomic<bool> g_dump_it_data{false};

// Wall-clock time, used for trace timestamps. Durations come from the steady clock instead, so
// that setting the system clock cannot distort the busy figures.
long WallMicros() {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Goes through memcpy because records start at whatever byte the previous length leads to, so the
// field need not be aligned. The value is taken in host byte order.
uint16_t ReadU16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Bank physical addresses (DMA targets), by engine and device.
uint32_t BankPhysOf(bool tensor, unsigned dev, int bank) {
  // The second bank lies 0x8000 above the first: tensor engine, device 1, bank 1 gives 0x0E050000
  // + 0x8000 = 0x0E058000.
  const uint32_t base = tensor ? (dev != 0 ? 0x0E050000u : 0x0E010000u) : (dev != 0 ? 0x0E0D0000u : 0x0E090000u);
  return base + (bank != 0 ? 0x8000u : 0u);
}

// Packs the bank into bit 31, the offset into bits 16 to 30 and the size into the low 16 bits:
// bank 1, offset 0, size 0x7000 gives 0x80007000. An offset must stay below 0x8000 and a size
// below 0x10000, since higher bits are masked off without notice.
uint32_t Word1(unsigned bank, uint32_t offset, uint32_t size) {
  return (static_cast<uint32_t>(bank) << 31) | ((offset << 16) & 0x7FFFFFFFu) | (size & 0xFFFFu);
}

}  // namespace

// Writes a matched begin and end event whose name is also its row (tid), with times in
// microseconds. The trailing comma lets records follow one another as elements of one JSON array.
void print_time(const std::string& name, int dev, long begin_us, long end_us) {
  ctrace(
      "{\"name\": \"%s\", \"ph\": \"B\", \"pid\": \"DEV%d\", \"tid\": \"%s\", \"ts\": %lld}, \n"
      "{\"name\": \"%s\", \"ph\": \"E\", \"pid\": \"DEV%d\", \"tid\": \"%s\", \"ts\": %lld}, \n",
      name.c_str(), dev, name.c_str(), static_cast<long long>(begin_us), name.c_str(), dev, name.c_str(),
      static_cast<long long>(end_us));
}

// ---- VordaAccessor ------------------------------------------------------------

int32_t VordaAccessor::readData(const char* dst, int len, unsigned long phys) {
  // The bytes land in dst despite its const type, so it must point to writable memory. -1 means
  // nothing was copied; -2 means the copy was made but the unmapping failed. A negative len is
  // refused first because the cast to unsigned long would turn it into a huge one.
  void* virt = nullptr;
  if (len < 0 || HXDevAddrMap(reinterpret_cast<void*>(phys), static_cast<unsigned long>(len), &virt, 0, 0u) != 0) {
    std::printf("vorda accessor map phy address to vir is error in readData func!");
    return -1;
  }
  std::memcpy(const_cast<char*>(dst), virt, static_cast<size_t>(len));
  if (HXDevAddrUnmap(reinterpret_cast<void*>(phys), virt, static_cast<unsigned long>(len), 0u) != 0) {
    std::printf("vorda accessor unmap phy address is error in readData func!");
    return -2;
  }
  return 0;
}

int32_t VordaAccessor::writeData(const char* src, int len, unsigned long phys) {
  // Mirrors readData: after -1 the device memory is unchanged, after -2 the bytes have already
  // been written.
  void* virt = nullptr;
  if (len < 0 || HXDevAddrMap(reinterpret_cast<void*>(phys), static_cast<unsigned long>(len), &virt, 0, 0u) != 0) {
    std::printf("vorda accessor map phy address to vir is error in writeData func!");
    return -1;
  }
  std::memcpy(virt, src, static_cast<size_t>(len));
  if (HXDevAddrUnmap(reinterpret_cast<void*>(phys), virt, static_cast<unsigned long>(len), 0u) != 0) {
    std::printf("vorda accessor unmap phy address is error in writeData func!");
    return -2;
  }
  return 0;
}

uint32_t VordaAccessor::readRegister(unsigned long offset) {
  // Without a base, which InitOn sets from the engine's mapping, a read gives 0 and a write is
  // dropped yet still returns 0. Callers cannot tell either from a real access.
  if (base_ == nullptr) return 0;
  return zp::RegRead32(base_ + offset);
}

int32_t VordaAccessor::writeRegister(unsigned long offset, unsigned int value) {
  if (base_ != nullptr) zp::RegWrite32(base_ + offset, value);
  return 0;
}

// ---- Chunk planning -------------------------------------------------------------

bool PlanChunks(MessageKind kind, const char* msg, uint32_t size, uint32_t records, uint32_t budget,
                uint32_t max_records, std::vector<MessageChunk>* out) {
  // On false, out may already hold the chunks closed before the failing group, so callers must go
  // by the return value and not by the contents of out.
  out->clear();
  if (max_records == 0) return false;
  if (kind == MessageKind::kMem2Mem) {
    // Copy records have a fixed size, so the plan needs no headers. With 116-byte records and a
    // budget of 0x8000, 32768 / 116 gives 282 per chunk; 600 records then split into 282, 282 and
    // 36.
    const uint32_t fit = budget / EngineFront::kM2MRecordBytes;
    const uint32_t per = fit < max_records ? fit : max_records;
    // A per of 0 would keep first from advancing and the loop below from ending.
    if (per == 0 && records != 0) return false;
    for (uint32_t first = 0; first < records; first += per) {
      const uint32_t n = records - first < per ? records - first : per;
      out->push_back({first * EngineFront::kM2MRecordBytes, n * EngineFront::kM2MRecordBytes, n});
    }
    return true;
  }
  if (msg == nullptr && records != 0) return false;
  // Record lengths, checked against the message before any is used.
  const uint32_t header = kind == MessageKind::kTensor ? kTeHeaderBytes : kVeHeaderBytes;
  std::vector<uint32_t> len(records);
  std::vector<bool> chained(records, false);
  uint32_t at = 0;
  for (uint32_t i = 0; i < records; ++i) {
    // at never exceeds size, because a length is accepted only when it fits the bytes left. The
    // subtraction therefore cannot wrap, and the header fields read next lie inside the message.
    if (size - at < header) return false;
    len[i] = kind == MessageKind::kTensor ? ReadU16(msg + at + 4) : ReadU16(msg + at + 2);
    // The lower bound also rules out a zero length, which would read the same header again for the
    // next record.
    if (len[i] < header || len[i] > size - at) return false;
    // Vector records stay unchained, so in a vector message each record forms a group of its own.
    if (kind == MessageKind::kTensor) chained[i] = (ReadU16(msg + at + 6) & kChainFlag) != 0;
    at += len[i];
  }
  // cur is the chunk being filled, and i moves on only once a whole group has been added. With a
  // budget of 32768 and groups of 20000, 10000 and 8000 bytes, the first two make a chunk of 30000
  // and the third starts a new one at offset 30000.
  MessageChunk cur{0, 0, 0};
  uint32_t i = 0;
  while (i < records) {
    // The group starting at record i: a chained record takes the following
    // records up to the first unchained one, or up to the last record.
    uint32_t end = i;
    uint32_t bytes = len[i];
    // Chained records must share a chunk, because the engine preloads the next block and would not
    // find it in the bank otherwise. The second test ends the group at the last record even if
    // that one carries the flag.
    while (chained[end] && end + 1 < records) {
      ++end;
      bytes += len[end];
    }
    const uint32_t count = end - i + 1;
    if (cur.bytes + bytes > budget || cur.count + count > max_records) {
      if (cur.count == 0) return false;  // the group alone does not fit
      // Closes the full chunk and tries the same group again on an empty one. That second try
      // either fits or returns false above, so the loop cannot repeat without progress.
      out->push_back(cur);
      cur = MessageChunk{cur.offset + cur.bytes, 0, 0};
      continue;
    }
    cur.bytes += bytes;
    cur.count += count;
    i = end + 1;
  }
  // Zero records leave the plan empty and still return true; Execute treats such a plan as an
  // error.
  if (cur.count != 0) out->push_back(cur);
  return true;
}

// ---- Front set-up ---------------------------------------------------------------

EngineFront::EngineFront(bool tensor, unsigned device_id)
    : tensor_(tensor),
      device_id_(device_id),
      name_(std::string(tensor ? "ENG_" : "PPE_") + std::to_string(device_id)),
      bank_prefix_(name_ + "_TCM"),
      util_path_(UtilFilePath(tensor, device_id)),
      run_word_(tensor ? 0x10000000u : 0x20000000u),
      copy_word_(tensor ? 0x10100000u : 0x20100000u) {
  // Bit 0 of the setting turns the counters on: 1 and 3 do, 2 does not. The budget then drops from
  // 0x8000 to 0x7000, because the counter records are read back from the same bank as the message.
  const auto perf = runtime::GetEnv<int>("znrt_hw_perf_stat");
  counters_on_ = perf && (*perf & 1) != 0;
  budget_ = counters_on_ ? 0x7000u : 0x8000u;
  std::memset(stamp_, 0, sizeof stamp_);
}

EngineFront::~EngineFront() {
  // The sampler uses the front: stop and join it first.
  timer_.reset();
  it_helper_.finishDataCollect();
}

bool EngineFront::DumpItData() { return g_dump_it_data.load(); }

int EngineFront::InitOn(std::shared_ptr<MMapDevice> own, zndriver::EngineControllerBase& controller,
                        const char* capture_error) {
  // Never read from the environment here: a load starts the engines on a
  // caller's thread while another may be changing it.
  real_util_ = runtime::CurrentEnvironment()->real_util;
  own_ = std::move(own);
  if (it_helper_.init() != 0) {
    std::puts(capture_error);
    return -1;
  }
  bank_phys_[0] = BankPhysOf(tensor_, device_id_, 0);
  bank_phys_[1] = BankPhysOf(tensor_, device_id_, 1);
  // The base must be set before controller.init, which reaches the registers through io_ and this
  // accessor.
  accessor_.SetBase(own_ ? own_->getVordaCtrlBase() : nullptr);
  io_.setAccessor(&accessor_);
  if (controller.init(0, &io_) != 0) {
    std::puts("Error init cec");
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(free_mtx_);
    free_banks_ = {0, 1};
  }
  if (DumpItData()) {
    it_data_.setITHelper(&it_helper_);
    it_data_.setIOHelper(&io_);
  }
  // The sampler's localtime_r reads no environment: the time zone was read
  // once at start-up (env/startup_env.h).
  timer_ = std::make_shared<Timer>();
  // Started after the steps that can fail, and after real_util_ is set: SampleUtil reads that
  // field on the timer's thread without a lock.
  timer_->StartTimer(kSamplePeriodS * 1000, [this] { SampleUtil(); });
  if (counters_on_) {
    // Turns the firmware's counters on; its answer changes nothing here.
    std::lock_guard<SpinLock> lock(mailbox_lock_);
    Send(0, 0x90300000u, 0);
    own_->pollMail(0);
  }
  // These three 10-microsecond intervals measure no work. They put the rows of bank 0, bank 1 and
  // the engine into the trace before the first call.
  const long t = WallMicros();
  print_time(bank_prefix_ + "0", static_cast<int>(device_id_), t, t + 10);
  print_time(bank_prefix_ + "1", static_cast<int>(device_id_), t + 20, t + 30);
  print_time(name_, static_cast<int>(device_id_), t + 40, t + 50);
  return 0;
}

TensorEngine::TensorEngine(unsigned device_id) : EngineFront(true, device_id) {
  zndriver::CConfig ini;
  // The switch is shared by the fronts, so the tensor engine constructed last decides it, and
  // InitOn must run after that to see its value. A device.ini that cannot be read counts as off.
  g_dump_it_data.store(ini.ReadConfig("device.ini") && ini.ReadInt("DEVICE", "DUMP_IT_DATA", 0) != 0);
}

TensorEngine::~TensorEngine() = default;

int TensorEngine::Init(std::shared_ptr<MMapDevice> te) {
  // te_ and own_ hold the same mapping here; on a vector front own_ is the vector engine's and te_
  // the tensor engine's.
  te_ = te;
  return InitOn(std::move(te), controller_, "Error init te m_it_helper");
}

VectorEngine::VectorEngine(unsigned device_id) : EngineFront(false, device_id) {}

VectorEngine::~VectorEngine() = default;

int VectorEngine::Init(std::shared_ptr<MMapDevice> te, std::shared_ptr<MMapDevice> ve) {
  te_ = std::move(te);
  return InitOn(std::move(ve), controller_, "Error init ve m_it_helper");
}

// ---- Utilisation ------------------------------------------------------------------

void EngineFront::AddBusy(double ms) {
  // A failed exchange reloads cur, so the sum is redone on the fresh total. No addition is lost to
  // another worker or to the sampler resetting the total.
  double cur = busy_total_.load();
  while (!busy_total_.compare_exchange_weak(cur, cur + ms)) {
  }
}

void EngineFront::SampleUtil() {
  // Reads and clears the total in one step, so time added meanwhile counts for the next period.
  // Half a period of busy time gives 0.5. A call is booked in full when it ends, so one begun in
  // the previous period can push the figure above 1; unless real_util_ is set, it is then reported
  // as 0.999999.
  double value = busy_total_.exchange(0.0) / (kSamplePeriodS * 1000.0);
  if (!real_util_ && value >= 1) value = 0.999999;
  util_.store(value);
  WriteUtilFile(value);
}

void EngineFront::WriteUtilFile(double value) {
  // The stamp goes out at its full fixed width, zero bytes included, so that ReadUtilFile finds
  // the figure at a fixed position. A figure of 0.25 makes 80 + 6 bytes, the last six being a
  // space, 0.25 and the newline. If the local time cannot be had, the stamp stays zero and the
  // layout is unchanged.
  std::memset(stamp_, 0, sizeof stamp_);
  const time_t now = std::time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) std::strftime(stamp_, sizeof stamp_, "%Y-%m-%d %H:%M:%S", &local);
  std::ostringstream text;
  text << " " << value << "\n";
  std::string record(stamp_, sizeof stamp_);
  record += text.str();
  // Other processes read the file at any moment: it is replaced whole, so
  // none of them meets it emptied or half written. One that cannot be
  // written is skipped for this period.
  zp::WriteFileReplacing(util_path_, record);
}

std::string UtilFilePath(bool tensor, unsigned device_id) {
  // The constructor and ReadDieUtilRate both build the path here, so writer and reader agree on
  // it. Any non-zero device maps to 1.
  return std::string("/dev/shm/util_") + (tensor ? "te" : "ve") + (device_id != 0 ? "1" : "0");
}

double ReadUtilFile(const std::string& path, long fresh_s) {
  // A record is 80 + 1 + the figure (six significant digits, at most a
  // dozen characters) + 1 bytes: anything longer is no record of ours.
  constexpr size_t kMaxRecord = EngineFront::kStampBytes + 40;
  // Anyone may place files in the die's /dev/shm: no link, FIFO or device
  // there is followed or waited on.
  std::string record;
  long long age_ns = 0;
  // Asks for one byte more than a record may have, so that an overlong file shows up as such
  // instead of being cut to a plausible length. Every rejection returns 0.0, which a caller cannot
  // tell from an idle engine.
  if (zp::ReadSharedFileUpTo(path, kMaxRecord + 1, &record, &age_ns) != 0 || record.size() > kMaxRecord) return 0.0;
  const long long fresh_ns = static_cast<long long>(fresh_s) * 1000000000LL;
  // A negative age means the file's time lies ahead of the clock; that is tolerated within the
  // same window as a past one.
  if (age_ns > fresh_ns || age_ns < -fresh_ns) return 0.0;
  const size_t at = EngineFront::kStampBytes;
  // The shortest record has a space, one digit and the newline after the stamp.
  if (record.size() < at + 3 || record[at] != ' ' || record.back() != '\n') return 0.0;
  double value = 0.0;
  const char* first = record.data() + at + 1;
  const char* last = record.data() + record.size() - 1;
  const auto parsed = std::from_chars(first, last, value);
  // The figure must fill the text up to the newline. from_chars also accepts inf and nan, hence
  // the finite test.
  if (parsed.ec != std::errc() || parsed.ptr != last || !std::isfinite(value) || value < 0.0) return 0.0;
  return value;
}

std::pair<double, double> ReadDieUtilRate(unsigned dev) {
  // Refused here because UtilFilePath would answer for device 1.
  if (dev > 1) return {0.0, 0.0};
  return {ReadUtilFile(UtilFilePath(true, dev)), ReadUtilFile(UtilFilePath(false, dev))};
}

// ---- Helpers ----------------------------------------------------------------------

std::error_code EngineFront::SendPerfStatMessage() {
  std::lock_guard<SpinLock> lock(mailbox_lock_);
  Send(0, counters_on_ ? 0x90300000u : 0x90400000u, 0);
  return own_->pollMail(0);
}

std::error_code EngineFront::RunEngine(uint32_t word0, int offset, int size, unsigned bank) {
  std::error_code ec;
  const auto t1 = std::chrono::steady_clock::now();
  {
    // The lock spans send and poll, so no other exchange comes between a message and its answer.
    // The bank itself is not locked here: the caller must have the message in place and keep
    // others out of that bank until this returns.
    std::lock_guard<SpinLock> lock(mailbox_lock_);
    own_->sendMsgToCore(bank, word0, Word1(bank, static_cast<uint32_t>(offset), static_cast<uint32_t>(size)));
    ec = own_->pollMail(bank);
  }
  AddBusy(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count());
  return ec;
}

void EngineFront::WriteTCM(char* data, int offset, int size, BTCMID bank) {
  own_->writeBTCMAlign4Byte(data, offset, size, bank);
}

int EngineFront::GetAvailTcmId() {
  std::lock_guard<std::mutex> lock(free_mtx_);
  // Returns -1 at once when no bank is free instead of waiting. Execute does not draw on this
  // list; it alternates the banks through bank_counter_.
  if (free_banks_.empty()) return -1;
  const int id = free_banks_.front();
  free_banks_.pop_front();
  return id != 0 ? 1 : 0;
}

std::error_code TensorEngine::RunTensorEngine(int offset, int, int size, unsigned bank) {
  return RunEngine(0x10000000u, offset, size, bank);
}

std::error_code TensorEngine::SendTeNormalNodeReq(char* data, int offset, int size, int, BTCMID bank) {
  WriteTCM(data, offset, size, bank);
  return RunEngine(0x10000000u, offset, size, static_cast<unsigned>(bank));
}

std::error_code VectorEngine::RunVectorEngine(int offset, int, int size, unsigned bank) {
  return RunEngine(0x20000000u, offset, size, bank);
}

std::error_code VectorEngine::SendVeM2MReq(char* data, int offset, int size, int count, BTCMID bank) {
  WriteTCM(data, offset, size, bank);
  // The count takes 18 bits from bit 2 up, so even its largest value stays clear of the fixed
  // bits: a count of 3 gives 0x2010000C.
  const uint32_t word0 = ((static_cast<uint32_t>(count) & 0x3FFFFu) << 2) | 0x20100000u;
  return RunEngine(word0, offset, size, static_cast<unsigned>(bank));
}

// ---- Run protocol -------------------------------------------------------------------

struct EngineFront::Stamp {
  // Both clocks are read together at construction: mono serves durations, wall_us the trace.
  std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::now();
  long wall_us = WallMicros();
};

void EngineFront::Run(LocalCallData* call) { Execute(call, false); }
void EngineFront::Mem2Mem(LocalCallData* call) { Execute(call, true); }

// The caller must hold the lock of the bank. A failure is only reported through the return value;
// the caller puts the error into the call record.
bool EngineFront::CopyIntoBank(const HwOpView& op, const MessageChunk& c, int bank, const char* fn) {
  const Stamp begin;
  bool ok = true;
  if (op.MessageInDeviceMemory()) {
    // c.offset applies to the source alone. A chunk lands at the start of the bank in both
    // branches, which matches the offset 0 that Send puts into the message.
    const uint64_t src = op.MessagePhyAddr() + c.offset;
    const auto status = HXDevMemD2d(reinterpret_cast<void*>(static_cast<uintptr_t>(bank_phys_[bank])),
                                    reinterpret_cast<void*>(static_cast<uintptr_t>(src)), c.bytes, device_id_);
    if (status != 0) {
      runtime::log::LogMananger::Instance().Log2(SourceLoc{__FILE__, __LINE__, fn}, 4,
                                                  "Failed to memcpy d2d, src 0x%lx, dest 0x%lx! ec:%d",
                                                  static_cast<unsigned long>(src),
                                                  static_cast<unsigned long>(bank_phys_[bank]), static_cast<int>(status));
      ok = false;
    }
  } else if (op.MessageHostAddr() == nullptr && c.bytes != 0) {
    ok = false;
  } else {
    own_->writeBTCMAlign4Byte(const_cast<char*>(op.MessageHostAddr()) + c.offset, 0, static_cast<int>(c.bytes),
                              static_cast<BTCMID>(bank));
  }
  const Stamp end;
  print_time(bank_prefix_ + std::to_string(bank), static_cast<int>(device_id_), begin.wall_us, end.wall_us);
  return ok;
}

std::error_code EngineFront::Send(int bank, uint32_t word0, uint32_t bytes) {
  // A reply bit left by an earlier exchange (one that timed out and was
  // answered late) would end the coming poll before the firmware answers.
  const uint32_t status = own_->readCoreCsr(kReplyStatus);
  // Must run under mailbox_lock_. Only this bank's bit is cleared: for bank 1 a status of 3 is
  // written back as 1, which leaves bank 0's reply standing.
  if ((status & (1u << bank)) != 0) {
    cwarn("%s: stale reply status bit %d cleared before sending", name_.c_str(), bank);
    own_->writeCoreCsr(kReplyStatus, status & ~(1u << bank));
  }
  own_->sendMsgToCore(static_cast<uint32_t>(bank), word0, Word1(static_cast<unsigned>(bank), 0, bytes));
  return {};
}

void EngineFront::CollectCounters(LocalCallData* call, int bank, uint32_t records) {
  // Reads one 8-byte record per message record, so 3 records take 24 bytes. Call it after the poll
  // and before the bank lock is released, or the next message may overwrite the counters.
  std::vector<perf_stat> stats(records);
  own_->dumpBTCM(reinterpret_cast<char*>(stats.data()), kCounterOffset, static_cast<int>(records * sizeof(perf_stat)),
                 static_cast<BTCMID>(bank));
  call->perf_stats.push_back(std::move(stats));
}

void EngineFront::Execute(LocalCallData* call, bool copy) {
  const char* fn = copy ? "Mem2Mem" : "Run";
  const std::shared_ptr<HwOpView> op = call->attr;  // alive for the whole call
  if (!op || !own_) {
    call->result = HX_UNKNOWN_ERROR;
    return;
  }
  const uint32_t records = op->RecordCount();
  // The product is formed in 64 bits because 32 could wrap to a small size that passes the checks:
  // 40 million records of 116 bytes come to 4640000000, which is refused below.
  const uint64_t size64 = copy ? uint64_t{records} * kM2MRecordBytes : op->MessageSize();
  const uint32_t max_records = counters_on_ ? kMaxCounterRecords : 0xFFFFFFFFu;
  // Successive calls alternate between the banks, so one worker can fill a bank while another's
  // message runs from the other.
  const int bank = static_cast<int>(bank_counter_.fetch_add(1) & 1u);
  if (size64 > 0xFFFFFFFFu) {
    call->result = HX_UNKNOWN_ERROR;
    return;
  }
  uint32_t size = static_cast<uint32_t>(size64);
  const uint32_t word0 = copy ? copy_word_ : run_word_;
  const SourceLoc here{__FILE__, __LINE__, fn};

  // A message above the budget is split: every chunk is planned before
  // anything is sent. A message longer than its records (a graph document
  // may fix a size above what its records need; the rest is zero filling)
  // can plan as one chunk: its records fit one bank and go whole, without
  // the filling.
  std::vector<MessageChunk> chunks;
  // A message of 0x7800 bytes goes whole with counters off but has to be planned with them on,
  // where the budget is 0x7000.
  bool whole = size <= budget_ && records <= max_records;
  bool planned = false;
  if (!whole) {
    const char* headers = op->MessageInDeviceMemory() ? op->MessageVirAddr() : op->MessageHostAddr();
    const MessageKind kind = copy ? MessageKind::kMem2Mem : tensor_ ? MessageKind::kTensor : MessageKind::kVector;
    planned = PlanChunks(kind, headers, size, records, budget_, max_records, &chunks);
    if (planned && chunks.size() == 1) {
      whole = true;
      size = chunks[0].bytes;
    }
  }

  if (whole) {
    // Whole message in the call's bank.
    std::lock_guard<SpinLock> bank_lock(bank_locks_[bank]);
    const bool copied = CopyIntoBank(*op, MessageChunk{0, size, records}, bank, fn);
    Stamp t1, t2;
    {
      std::lock_guard<SpinLock> mailbox(mailbox_lock_);
      // Taken again once the lock is held, so that waiting for another call's exchange does not
      // count as busy time.
      t1 = Stamp();
      if (copied) {
        Send(bank, word0, size);
        const std::error_code st = own_->pollMail(static_cast<uint32_t>(bank));
        // Error codes compare by category as well as value, so the 10 has to come from
        // vorda_manager and not from this namespace's own make_error_code.
        if (st != vorda_manager::make_error_code(10)) call->result = TransVordaEcToRtEc(st);
      } else {
        call->result = HX_UNKNOWN_ERROR;
      }
      t2 = Stamp();
    }
    const double busy = std::chrono::duration<double, std::milli>(t2.mono - t1.mono).count();
    AddBusy(busy);
    print_time(name_, static_cast<int>(device_id_), t1.wall_us, t2.wall_us);
    // The mailbox is already free for another call, but the bank lock still protects the counters.
    if (counters_on_ && copied) CollectCounters(call, bank, records);
    call->busy_ms.push_back(busy);
    return;
  }

  // Split message.
  if (!planned || chunks.size() < 2) {
    runtime::log::LogMananger::Instance().Log2(
        here, 4, "%s: a record of the message (%u bytes, %u records) does not fit the bank budget %u",
        name_.c_str(), size, records, budget_);
    call->result = HX_UNKNOWN_ERROR;
    return;
  }
  const uint32_t chunk_word = (!copy && !tensor_) ? kVeChunkWord : word0;
  double busy = 0;
  std::vector<bool> sent(chunks.size(), false);
  Stamp start;
  std::vector<bool> copied(chunks.size(), false);
  // A chunk whose copy failed is not sent, since the bank does not hold its message; the later
  // chunks still go out.
  auto send_chunk = [&](size_t i, int p) {
    if (copied[i]) {
      Send(p, chunk_word, chunks[i].bytes);
      sent[i] = true;
    } else {
      call->result = HX_UNKNOWN_ERROR;
    }
  };
  auto wait_chunk = [&](size_t i, int p) {
    // Nothing was sent, so a poll would wait for an answer that does not come.
    if (!sent[i]) return;
    const std::error_code st = own_->pollMail(static_cast<uint32_t>(p));
    const Stamp end;
    const double ms = std::chrono::duration<double, std::milli>(end.mono - start.mono).count();
    busy += ms;
    AddBusy(ms);
    print_time(name_, static_cast<int>(device_id_), start.wall_us, end.wall_us);
    if (counters_on_) CollectCounters(call, p, chunks[i].count);
    // The next interval starts after the counters are read, which keeps that reading out of the
    // busy time.
    start = Stamp();
    // A later success leaves an earlier error in place; of several failures the last one remains.
    if (st != vorda_manager::make_error_code(10)) call->result = TransVordaEcToRtEc(st);
  };

  // split_lock_ lets one split message at a time gather both banks; two of them starting from
  // opposite banks could otherwise each hold one and wait for the other. A whole-message call
  // holds a single bank and then takes the mailbox, which is free while this path still waits for
  // a bank, so it can finish.
  split_lock_.lock();
  bank_locks_[bank].lock();
  copied[0] = CopyIntoBank(*op, chunks[0], bank, fn);
  bank_locks_[1 - bank].lock();
  // Kept until the last chunk is answered, so that no other call's message runs between the
  // chunks.
  mailbox_lock_.lock();
  start = Stamp();
  int p = bank;
  size_t i = 0;
  // The next chunk is copied into the idle bank while the current one runs. With three chunks
  // starting in bank 0: send 0, copy 1 into bank 1, wait for 0, send 1, copy 2 into bank 0, leave
  // the loop. A bank is refilled only after its previous chunk has been waited for.
  for (;;) {
    send_chunk(i, p);
    copied[i + 1] = CopyIntoBank(*op, chunks[i + 1], 1 - p, fn);
    if (i + 2 == chunks.size()) break;
    wait_chunk(i, p);
    p = 1 - p;
    ++i;
  }
  wait_chunk(i, p);
  // This bank is finished and its counters are read, so another call may fill it while the last
  // chunk runs from the other bank. That call cannot send yet, because the mailbox is still held.
  bank_locks_[p].unlock();
  split_lock_.unlock();
  send_chunk(i + 1, 1 - p);
  wait_chunk(i + 1, 1 - p);
  mailbox_lock_.unlock();
  bank_locks_[1 - p].unlock();
  // One sum for the whole message; wait_chunk has already added the parts to the utilisation
  // total.
  call->busy_ms.push_back(busy);
}

}  // namespace rts_service

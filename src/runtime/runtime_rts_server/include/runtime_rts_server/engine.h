// Engine fronts of the local runtime service: one per engine of a started
// device. A front owns the engine's mapping, its register accessor and host
// driver objects, the utilisation sampler, and the run machinery that places
// a hardware op's firmware message into the two banks of the engine (whole,
// or in chunks double-buffered over both banks) and exchanges mailbox words
// with the engine firmware.
#ifndef RUNTIME_RTS_SERVER_ENGINE_H_
#define RUNTIME_RTS_SERVER_ENGINE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "device_runner/engine_controllers.h"
#include "device_runner/io_helper.h"
#include "device_runner/it_capture.h"
#include "runtime_rts_server/local_call.h"
#include "runtime_rts_server/thread_pool.h"
#include "vorda_manager/mmap_device.h"

namespace rts_service {

// The fronts' locks: held only around bank copies and mailbox exchanges.
class SpinLock {
 public:
  void lock() {
    while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

// One begin/end trace event pair of track name on device dev (wall-clock
// microseconds), logged at trace level when the trace log is on.
void print_time(const std::string& name, int dev, long begin_us, long end_us);

// Register and memory access of the engine drivers, resolved against the
// engine's control window.
class VordaAccessor : public DeviceAccessor {
 public:
  virtual ~VordaAccessor() = default;
  int32_t deviceInit() override { return 0; }
  int32_t readData(const char* dst, int len, unsigned long phys) override;
  int32_t writeData(const char* src, int len, unsigned long phys) override;
  uint32_t readRegister(unsigned long offset) override;
  int32_t writeRegister(unsigned long offset, unsigned int value) override;
  void SetBase(char* base) { base_ = base; }

 private:
  char* base_ = nullptr;
};

// A run of whole records of a message, as it goes into one bank.
struct MessageChunk {
  uint32_t offset = 0;
  uint32_t bytes = 0;
  uint32_t count = 0;
  bool operator==(const MessageChunk& o) const {
    return offset == o.offset && bytes == o.bytes && count == o.count;
  }
};

enum class MessageKind { kTensor, kVector, kMem2Mem };

// Cuts a message of `size` bytes and `records` records into chunks of at most
// `budget` bytes and `max_records` records. Tensor-engine records chained to
// the next one (flag bit 1) move with it; a chain that runs off the end ends
// at the last record. False when a record or chained group cannot fit a
// chunk, or a record header is cut short or leaves the message.
bool PlanChunks(MessageKind kind, const char* msg, uint32_t size, uint32_t records, uint32_t budget,
                uint32_t max_records, std::vector<MessageChunk>* out);

class EngineFront {
 public:
  static constexpr uint32_t kM2MRecordBytes = 116;
  static constexpr int kCounterOffset = 0x7000;
  static constexpr uint32_t kMaxCounterRecords = 512;
  static constexpr long kSamplePeriodS = 2;
  static constexpr size_t kStampBytes = 80;

  virtual ~EngineFront();
  EngineFront(const EngineFront&) = delete;
  EngineFront& operator=(const EngineFront&) = delete;

  // An op of this engine, and a memory-to-memory copy run by this engine's
  // firmware. They block until the last reply arrived or timed out; the
  // outcome is in the call record (which they do not complete).
  void Run(LocalCallData* call);
  void Mem2Mem(LocalCallData* call);

  double GetUtilRate() const { return util_.load(); }
  // One utilisation sample: busy total / period (capped below 1 unless
  // ZNRT_REAL_UTIL is ON), reset of the total, and the /dev/shm record.
  void SampleUtil();
  void AddBusy(double ms);
  const std::string& UtilPath() const { return util_path_; }

  bool CountersOn() const { return counters_on_; }
  uint32_t Budget() const { return budget_; }
  const std::string& Name() const { return name_; }
  unsigned DeviceId() const { return device_id_; }
  uint32_t BankPhys(int bank) const { return bank_phys_[bank & 1]; }

  std::error_code SendPerfStatMessage();
  void WriteTCM(char* data, int offset, int size, BTCMID bank);
  // A free bank id from the queue filled at Init, or -1 when none is left
  // (never waits: nothing gives ids back).
  int GetAvailTcmId();
  std::shared_ptr<MMapDevice> GetTeDevice() const { return te_; }
  static uint32_t getHighAddr(unsigned long a) { return static_cast<uint32_t>(a >> 32); }
  static uint32_t getLowAddr(unsigned long a) { return static_cast<uint32_t>(a); }

  static bool DumpItData();

 protected:
  EngineFront(bool tensor, unsigned device_id);
  // Init steps shared by both engines, on the engine's own mapping.
  int InitOn(std::shared_ptr<MMapDevice> own, zndriver::EngineControllerBase& controller, const char* capture_error);
  // One exchange under the mailbox lock (the helpers' form of word 1).
  std::error_code RunEngine(uint32_t word0, int offset, int size, unsigned bank);

  std::shared_ptr<MMapDevice> te_;   // tensor engine of the device
  std::shared_ptr<MMapDevice> own_;  // the engine this front drives
  zndriver::IOHelper io_;
  VordaAccessor accessor_;
  zndriver::ITDmaHelper it_dma_;
  zndriver::ITHelper it_helper_;
  zndriver::ITDataHelper it_data_;
  SpinLock mailbox_lock_;

 private:
  struct Stamp;
  void Execute(LocalCallData* call, bool copy);
  bool CopyIntoBank(const HwOpView& op, const MessageChunk& c, int bank, const char* fn);
  std::error_code Send(int bank, uint32_t word0, uint32_t bytes);
  void CollectCounters(LocalCallData* call, int bank, uint32_t records);
  void WriteUtilFile(double value);

  bool tensor_;
  unsigned device_id_;
  std::string name_;
  std::string bank_prefix_;
  std::string util_path_;
  uint32_t run_word_;
  uint32_t copy_word_;
  uint32_t bank_phys_[2] = {0, 0};
  bool counters_on_ = false;
  uint32_t budget_ = 0x8000;
  bool real_util_ = false;
  SpinLock split_lock_;
  SpinLock bank_locks_[2];
  std::atomic<uint32_t> bank_counter_{0};
  std::atomic<double> busy_total_{0.0};
  std::atomic<double> util_{0.0};
  std::mutex free_mtx_;
  std::deque<int> free_banks_;
  char stamp_[kStampBytes];
  std::shared_ptr<Timer> timer_;
};

// The utilisation file of an engine on the die: "/dev/shm/util_te0" for the
// tensor engine of device 0, util_te1, util_ve0, util_ve1 (any non-zero
// device id selects device 1's). The front that runs the engine writes it
// each sample period so that other processes can read the figure.
std::string UtilFilePath(bool tensor, unsigned device_id);

// How long a utilisation file stays current: three sample periods. A loaded
// die may run its sampler a period late now and then; a file that went three
// periods without a new record has a writer that stopped (its process ended
// or released the engines), and the engine is idle as far as anyone knows.
constexpr long kUtilFileFreshS = 3 * EngineFront::kSamplePeriodS;

// The figure of the one record in the utilisation file at path (80 bytes of
// time stamp, a blank, the value, a line feed). 0 when the file is missing,
// is not exactly one such record, holds no finite figure of at least 0, or
// was last written more than fresh_s seconds ago (or as far ahead, from
// before the wall clock was set back).
double ReadUtilFile(const std::string& path, long fresh_s = kUtilFileFreshS);

// Both engines' figures of device dev (tensor, vector) from their files, as
// the process running them last wrote them; 0 for a device above 1.
std::pair<double, double> ReadDieUtilRate(unsigned dev);

class TensorEngine : public EngineFront {
 public:
  explicit TensorEngine(unsigned device_id);
  ~TensorEngine() override;
  int Init(std::shared_ptr<MMapDevice> te);
  std::error_code RunTensorEngine(int offset, int unused, int size, unsigned bank);
  std::error_code SendTeNormalNodeReq(char* data, int offset, int size, int unused, BTCMID bank);

 private:
  zndriver::CEController controller_;
};

class VectorEngine : public EngineFront {
 public:
  explicit VectorEngine(unsigned device_id);
  ~VectorEngine() override;
  int Init(std::shared_ptr<MMapDevice> te, std::shared_ptr<MMapDevice> ve);
  std::error_code RunVectorEngine(int offset, int unused, int size, unsigned bank);
  std::error_code SendVeM2MReq(char* data, int offset, int size, int count, BTCMID bank);
  std::shared_ptr<MMapDevice> GetVeDevice() const { return own_; }

 private:
  zndriver::PPEController controller_;
};

}  // namespace rts_service

#endif  // RUNTIME_RTS_SERVER_ENGINE_H_

// The engine call record that the graph runtime's hardware layers hand to the
// local runtime service, the view of a hardware op the service reads through
// it, and the process-wide scratch-pad manager both sides share.
#ifndef RUNTIME_RTS_SERVER_LOCAL_CALL_H_
#define RUNTIME_RTS_SERVER_LOCAL_CALL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace rts_service {

// One counter record the firmware leaves per processed message record: the
// low half (layer number) and the high half (count) of a 64-bit value.
struct perf_stat {
  uint32_t layer_num;
  uint32_t count;
};
static_assert(sizeof(perf_stat) == 8, "the firmware writes 8-byte counter records");

// What the service reads of a hardware op. The graph runtime's hardware
// attributes implement it; the service never changes the op or its message.
class HwOpView {
 public:
  virtual ~HwOpView() = default;
  // 1 tensor-engine op, 2 vector-engine op, 5 memory-to-memory copy.
  virtual int32_t EngineKind() const = 0;
  // Memory-to-memory copies: 1 runs on the tensor engine, anything else on
  // the vector engine.
  virtual int32_t CopyEngine() const = 0;
  // Message bytes and records (copies: records of 116 bytes).
  virtual uint32_t MessageSize() const = 0;
  virtual uint32_t RecordCount() const = 0;
  // True when the message lies in device memory (copied into a bank by the
  // system DMA from MessagePhyAddr, headers read at MessageVirAddr); false
  // when it lies in host memory at MessageHostAddr.
  virtual bool MessageInDeviceMemory() const = 0;
  virtual const char* MessageHostAddr() const = 0;
  virtual uint64_t MessagePhyAddr() const = 0;
  virtual const char* MessageVirAddr() const = 0;
  virtual bool UsesScratchPad() const = 0;
  // Device of the graph the op belongs to.
  virtual unsigned DeviceId() const = 0;
};

// One engine call: built by the layer, completed once by a service worker,
// awaited by the layer on cv until done.
struct LocalCallData {
  // Keeps the op alive while the service holds the record.
  std::shared_ptr<HwOpView> attr;
  std::mutex mtx;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  // One inner vector per engine exchange, with counters on.
  std::vector<std::vector<perf_stat>> perf_stats;
  // Engine busy time in milliseconds, one value per engine call.
  std::vector<double> busy_ms;
  // Preset to success by the layer; written by the service only on failure.
  int32_t result = 1040000;
};

// Sets done and wakes every waiter, both under mtx; the record is not
// touched afterwards. Every write to the record happens before.
void CompleteCall(LocalCallData* call);
// Writes result and completes the call.
void FailCall(LocalCallData* call, int32_t result);

}  // namespace rts_service

namespace rt_graph {

// Scratch-pad bases of the devices and the locks that keep two engine runs
// from using one scratch pad at once. Exactly one per process.
class RtScpdMgr {
 public:
  static RtScpdMgr* Instance();

  uint64_t Base(unsigned dev_id) const { return dev_id != 0 ? scpd_base1 : scpd_base0; }
  std::mutex& Mutex(unsigned dev_id) { return dev_id != 0 ? scpd_mutex1 : scpd_mutex0; }

  // On when "rt_basic/scpd_lock" reads as the integer 1 (true counts).
  bool scpd_lock = false;
  uint64_t scpd_base0 = 0x3FF000000ULL;
  uint64_t scpd_base1 = 0x3FF800000ULL;
  std::mutex scpd_mutex0;
  std::mutex scpd_mutex1;

  RtScpdMgr(const RtScpdMgr&) = delete;
  RtScpdMgr& operator=(const RtScpdMgr&) = delete;

 private:
  RtScpdMgr();
};

}  // namespace rt_graph

#endif  // RUNTIME_RTS_SERVER_LOCAL_CALL_H_

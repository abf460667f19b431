// The in-process local runtime service: brings up the engines of devices 0
// and 1, keeps a worker pool per engine and queues each engine call of the
// graph runtime onto the right pool; a worker runs the call on the engine
// front and completes the call record.
#ifndef RUNTIME_RTS_SERVER_RTS_SERVICE_H_
#define RUNTIME_RTS_SERVER_RTS_SERVICE_H_

#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime_rts_server/engine.h"
#include "runtime_rts_server/local_call.h"
#include "runtime_rts_server/rts_status.h"
#include "runtime_rts_server/thread_pool.h"

namespace rts_service {

enum EngineType : int { TENSOR_ENGINE = 0, VECTOR_ENGINE = 1 };

// One engine call on a worker thread: runs it (under the device's
// scratch-pad mutex when the op uses the scratch pad and the lock is on),
// then completes the record. Abandon completes it with an unknown error when
// the pool stops before the call ran.
struct TeLocalTask {
  LocalCallData* call = nullptr;
  std::function<void()> complete;
  void Execute(TensorEngine* engine) const;
  void Abandon() const;
};

struct VeLocalTask {
  LocalCallData* call = nullptr;
  std::function<void()> complete;
  void Execute(VectorEngine* engine) const;
  void Abandon() const;
};

template <typename Engine, typename Task>
class Executor {
 public:
  explicit Executor(unsigned device_id) : engine(device_id), pool(2) {}
  void CommitTask(Task&& task) {
    Engine* e = &engine;
    const Task t = std::move(task);
    pool.AddTask([t, e] { t.Execute(e); }, [t] { t.Abandon(); });
  }
  // The pool is declared after the front, so it stops (and joins its
  // workers) before the front goes.
  Engine engine;
  ThreadPool pool;
};

using TeExecutor = Executor<TensorEngine, TeLocalTask>;
using VeExecutor = Executor<VectorEngine, VeLocalTask>;

class RtsLocalServiceInner {
 public:
  static constexpr unsigned kMaxDevices = 2;

  RtsLocalServiceInner();
  ~RtsLocalServiceInner();
  RtsLocalServiceInner(const RtsLocalServiceInner&) = delete;
  RtsLocalServiceInner& operator=(const RtsLocalServiceInner&) = delete;

  // Starts the engines of ids in ascending order. ec: 10, or 17 for an empty
  // set, an id that is not available or above 1, or a device whose engines
  // could not be brought up (ids before it stay started).
  void StartUp(const std::set<unsigned>& ids, std::error_code& ec);
  // Queues the call; 10 when queued (the record completes later), 17 when
  // dev is not started (nothing will complete the record).
  std::error_code InferLocalProc(unsigned dev, LocalCallData* call, std::error_code& ec);

  std::pair<double, double> GetDevUtilRate(unsigned dev) const;
  std::set<unsigned> GetAvailDevIds() const;
  int SysDmaMoveData(unsigned dev, unsigned long src, unsigned long dst, unsigned long size);
  static uint32_t CheckSysDmaDone(const std::shared_ptr<MMapDevice>& mapping, unsigned long offset, unsigned mask);
  static int SysDmaInit(const std::shared_ptr<MMapDevice>& mapping);
  static int ResetSpAndNoc();
  // The firmware file: the first regular file of at most 0x10000 bytes named
  // tensor_engine.bin (vector_engine.bin) in a folder of PATH, else in ".";
  // "./<name>" when none qualifies.
  static std::string GetR5fBinPath(EngineType type);

  // The fronts of a started device (null otherwise), for status readers.
  std::shared_ptr<TeExecutor> TeExecutorOf(unsigned dev) const;
  std::shared_ptr<VeExecutor> VeExecutorOf(unsigned dev) const;

 private:
  // Opens, locks and maps an engine's node (nothing of the engine is touched).
  int EngineClaim(unsigned dev, bool tensor);
  // Brings a claimed engine up: halt, reset, firmware, front.
  int EngineInit(unsigned dev, bool tensor);
  bool StartDevice(unsigned dev);

  mutable std::shared_mutex mu_;  // started ids and executor slots
  std::vector<std::shared_ptr<TeExecutor>> te_executors_;
  std::vector<std::shared_ptr<VeExecutor>> ve_executors_;
  std::set<unsigned> started_;
  std::set<unsigned> available_;
  std::shared_ptr<MMapDevice> te0_, te1_, ve0_, ve1_;
};

}  // namespace rts_service

#endif  // RUNTIME_RTS_SERVER_RTS_SERVICE_H_

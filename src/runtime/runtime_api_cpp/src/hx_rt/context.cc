// Inference contexts: runners are clones of the model's graph, each with its
// own working-memory pool on the model's device. The pools are made with the
// context; a runner is made by the first run that takes its slot, on that
// run's thread (see BuildRunner). A synchronous run takes an
// idle runner and runs on the caller's thread (no hand-off to another thread
// and back). When every runner is busy and nothing is queued, a synchronous
// run of a context with runtime-made working memory adds a runner of its own
// (up to the machine's hardware threads), so that callers sharing one context
// run in parallel instead of in turn. Asynchronous runs, and synchronous ones
// behind queued runs or beyond that bound, go to the queue that the worker
// threads (one per runner asked for) serve. Each group of a run is one run of
// the graph with the group's tensors bound by name.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_map>

#include <fmt/ranges.h>

#include "common/logging.h"
#include "hx_rt/hx_rt.h"
#include "internal.h"
#include "rtgraph/rt_bindings.h"
#include "rtgraph/rt_mem_pool.h"
#include "rtgraph/rt_stop.h"

namespace hx_rt {

using runtime::log::cerror;

namespace {

// Pool blocks and caller pool parts are 128-byte aligned.
constexpr uint64_t kPoolAlign = 128;


std::string ElementTypeName(HX_DataType type) { return runtime::log::detail::get_enum_name(type, true); }

// Working memory for the layers' intermediate tensors beyond the graph's
// static pool: at least this, or twice the bytes of one run's inputs and
// outputs when that is more.
constexpr uint64_t kMinWorkingBytes = 1u << 20;

uint64_t AlignUp(uint64_t n) { return (n + kPoolAlign - 1) / kPoolAlign * kPoolAlign; }

uint64_t RunnerPoolBytes(const ModelImpl::State& s) {
  uint64_t io = 0;
  for (int64_t b : s.io.input_bytes) io += b > 0 ? static_cast<uint64_t>(b) : 0;
  for (int64_t b : s.io.output_bytes) io += b > 0 ? static_cast<uint64_t>(b) : 0;
  const uint64_t working = std::max<uint64_t>(kMinWorkingBytes, 2 * io);
  return AlignUp(s.config.static_mem_pool_size) + AlignUp(s.config.Size_DATA) + AlignUp(working);
}

struct Job {
  TensorGroups* outputs = nullptr;  // the caller's groups (shapes written at completion)
  // What the runner reads: the caller's own groups for a run on the
  // caller's thread (direct: output shapes are written as each group
  // finishes), the copies below for a run on a worker.
  const TensorGroups* in = nullptr;
  const TensorGroups* out = nullptr;
  bool direct = false;
  TensorGroups inputs;    // handles of the caller's tensors
  TensorGroups out_copy;  // handles the runners write through
  std::vector<std::vector<std::vector<int64_t>>> out_shapes;
  HX_ErrorCode status = HX_SUCCESS;
  bool done = false;
  std::mutex m;
  std::condition_variable cv;
};

// A runner's request tensors, made on its first run and refilled by every
// later one: the names and records stay, only the caller's addresses,
// shapes and sizes change, so a run builds no map or record of its own.
struct RunnerIo {
  rt_graph::RtLayerIO io;
  std::vector<rt_graph::RtIOTensor*> inputs, outputs;  // the model's input and output order
};

}  // namespace

// The context's lock (queue, runner growth, stopping): held for a few
// instructions. A plain mutex sends each collision of two streams through the
// kernel (a sleep and a wake-up, microseconds in a VM); this one spins a
// little first, as glibc's adaptive mutex does.
class SpinThenSleepMutex {
 public:
  SpinThenSleepMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~SpinThenSleepMutex() { pthread_mutex_destroy(&m_); }
  SpinThenSleepMutex(const SpinThenSleepMutex&) = delete;
  SpinThenSleepMutex& operator=(const SpinThenSleepMutex&) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

// Whether a runner slot holds a runner and whether a run holds it. Each slot's
// state sits on a cache line of its own: a stream that takes back the runner
// it ran last changes a line its core already holds, and streams on other
// runners never touch it.
struct alignas(64) RunnerState {
  static constexpr int kAbsent = 0, kIdle = 1, kBusy = 2;
  std::atomic<int> v{kAbsent};
};

// On whole cache lines of its own: every run of every stream reads it, and a
// neighbour in the heap that some stream writes would cost each of them a
// miss per run.
struct alignas(64) Context::Impl {
  std::shared_ptr<ModelImpl::State> model;
  int dev = -1;
  // Set by the constructor, or by the first runner that could not be made:
  // every later run fails with it.
  std::atomic<HX_ErrorCode> init_status{HX_SUCCESS};
  // Slots for every runner the context may hold, made at construction and
  // never resized: runners[i] is set by the run that holds i (states[i]
  // busy) and read only by the run that holds i.
  std::vector<std::unique_ptr<rt_graph::RtGraph>> runners;
  // A slot's working memory, from the moment the slot is filled (at
  // construction, or by AddSlot) until its runner is made (it then holds
  // the pool).
  std::vector<std::shared_ptr<rts_server_front::HXDynamicMemAllocator>> pools;
  std::unique_ptr<RunnerState[]> states;  // one per slot of runners
  // The request tensors of runners[i], read and written only by the run
  // that holds i.
  std::vector<std::unique_ptr<RunnerIo>> runner_io;
  uint64_t runner_pool_bytes = 0;  // of one runner made with its own pool
  bool growable = false;           // the runners' working memory is the runtime's own

  SpinThenSleepMutex mu;
  std::condition_variable_any cv;  // queued runs, idle runners, stopping
  std::deque<std::shared_ptr<Job>> queue;
  // queue.size(), written under mu and read without it: a run that finds
  // nothing queued may take its runner back without the lock.
  std::atomic<size_t> queued{0};
  size_t runner_count = 0;   // slots filled (with a runner, or a pool for one)
  size_t adding = 0;         // runners being made outside the lock
  bool grow_failed = false;  // a runner could not be added: no further tries
  uint64_t pool_bytes = 0;
  bool stopping = false;
  std::vector<std::thread> workers;
  runtime::ProcessOwner owner;  // the workers' process
  // Set when the context is released and its runs make no progress: every
  // run of it stops between layers and loop passes.
  std::atomic<bool> stop{false};
  // Groups (and runs) ended, for the release's test of progress: a run of
  // many groups is no run that does not end.
  std::atomic<uint64_t> finished{0};

  // A run's id stays here, and is not handed out again, until its wait has
  // returned: a second wait for it meanwhile is refused, and a new run never
  // shares the id with a run that is still being waited for.
  struct PendingJob {
    std::shared_ptr<Job> job;
    bool waited = false;  // a wait has taken the run
  };
  std::mutex pending_mu;
  std::condition_variable waits_done;  // waiting fell to 0
  std::unordered_map<uint32_t, PendingJob> pending;
  size_t waiting = 0;  // AsyncWait calls that have taken a run and not yet returned
  uint32_t next_id = 1;

  HX_ErrorCode Check(const TensorGroups& inputs, const TensorGroups& outputs) const;
  void Execute(size_t index, Job& job);
  // Makes the runner of slot index over pools[index]; false (job failed)
  // when it cannot take its working memory.
  bool BuildRunner(size_t index, Job& job);
  // Runs job on runner index; from_queue: the run was counted as queued.
  void RunAndAccount(size_t index, Job& job, bool from_queue);
  // Takes runner i when it is idle.
  bool TryTake(size_t i);
  // Takes some idle runner: its index, or npos when all are busy.
  size_t TakeIdle();
  void ReturnRunner(size_t index);
  // A new runner slot (its pool) for a synchronous run that found every
  // runner busy: its index, held by the caller, whose run makes the runner
  // (BuildRunner); npos when no pool could be had.
  size_t AddSlot();
  void Worker();
  // Checks a run into job; a failed check leaves it done with the status.
  void Prepare(const TensorGroups& inputs, TensorGroups& outputs, Job& job);
  // A job for a worker, holding its own copies of the caller's handles.
  static std::shared_ptr<Job> ForWorker(const TensorGroups& inputs, Job& checked);
  void Enqueue(std::shared_ptr<Job> job);
  std::shared_ptr<Job> Submit(const TensorGroups& inputs, TensorGroups& outputs);
  // Waits for job. With left, a stop request of the caller's thread ends the
  // wait (*left true) and the run goes on.
  static HX_ErrorCode Finish(Job& job, bool* left = nullptr);
};

HX_ErrorCode Context::Impl::Check(const TensorGroups& inputs, const TensorGroups& outputs) const {
  const ModelIOInfo& io = model->io;
  if (inputs.empty()) {
    cerror("%s run: no input groups!", model->name.c_str());
    return HX_CONTEXT_RUN_INPUT_IS_EMPTY;
  }
  if (outputs.empty()) {
    cerror("%s run: no output groups!", model->name.c_str());
    return HX_CONTEXT_RUN_OUTPUT_IS_EMPTY;
  }
  if (inputs.size() != outputs.size()) {
    cerror("%s run: %zu input groups but %zu output groups!", model->name.c_str(), inputs.size(), outputs.size());
    return HX_CONTEXT_RUN_OUTPUT_NUMBER_ERROR;
  }
  auto check = [&](const Tensor& t, HX_DataType type, const std::vector<int64_t>& shape, int64_t bytes,
                   const std::string& name, bool input) {
    const HX_DeviceMem& m = t.DeviceMem();
    const char* side = input ? "input" : "output";
    if (m.phy_address == 0) {
      cerror("%s run: %s %s has no device address!", model->name.c_str(), side, name.c_str());
      return HX_CONTEXT_RUN_IO_DDR_ADDRESS_IS_NULL;
    }
    if (m.dev_id != dev) {
      cerror("%s run: %s %s lies on device %d, the model on device %d!", model->name.c_str(), side, name.c_str(),
             m.dev_id, dev);
      return HX_CONTEXT_RUN_DEVICE_ID_ERROR;
    }
    // Messages give both sides as element type and shape: the caller's tensor
    // and the model's description. The texts are made only for a message: a
    // run that passes the check builds none.
    std::string given, wanted;
    auto describe = [&] {
      given = ElementTypeName(t.Dtype()) + " " + fmt::format("{}", t.Shape());
      wanted = ElementTypeName(type) + " " + fmt::format("{}", shape);
    };
    if (t.Dtype() != type) {
      describe();
      cerror("%s run: %s %s is %s, the model's %s is %s!", model->name.c_str(), side, name.c_str(), given.c_str(),
             side, wanted.c_str());
      return HX_CONTEXT_RUN_IO_DATA_TYPE_ERROR;
    }
    bool dynamic = false;
    for (int64_t d : shape) dynamic = dynamic || d < 0;
    const uint64_t want = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
    if (input) {
      // An input has the model's shape; a negative model dimension takes any
      // size. (Equal byte counts are not enough: [4, 1] is no [1, 4].)
      bool same = t.Shape().size() == shape.size();
      for (size_t i = 0; same && i < shape.size(); ++i) same = shape[i] < 0 || shape[i] == t.Shape()[i];
      if (same && !dynamic) same = t.Bytes() == want;
      if (!same) {
        describe();
        cerror("%s run: input %s is %s, the model's input is %s!", model->name.c_str(), name.c_str(), given.c_str(),
               wanted.c_str());
        return HX_CONTEXT_RUN_IO_SHAPE_ERROR;
      }
    } else if (!dynamic && t.Bytes() < want) {
      describe();
      cerror("%s run: output %s is %s (%lu bytes), smaller than the model's output %s (%lu bytes)!",
             model->name.c_str(), name.c_str(), given.c_str(), static_cast<unsigned long>(t.Bytes()), wanted.c_str(),
             static_cast<unsigned long>(want));
      return HX_CONTEXT_RUN_IO_SHAPE_ERROR;
    }
    if (m.mem_size != 0 && t.Bytes() > m.mem_size) {
      describe();
      cerror("%s run: %s %s is %s (%lu bytes), larger than its block of %lu bytes!", model->name.c_str(), side,
             name.c_str(), given.c_str(), static_cast<unsigned long>(t.Bytes()),
             static_cast<unsigned long>(m.mem_size));
      return HX_CONTEXT_RUN_IO_SHAPE_ERROR;
    }
    return HX_SUCCESS;
  };
  for (size_t g = 0; g < inputs.size(); ++g) {
    if (inputs[g].size() != io.input_names.size()) {
      cerror("%s run: group %zu has %zu inputs, the model %zu!", model->name.c_str(), g, inputs[g].size(),
             io.input_names.size());
      return HX_CONTEXT_RUN_INPUT_NUMBER_ERROR;
    }
    if (outputs[g].size() != io.output_names.size()) {
      cerror("%s run: group %zu has %zu outputs, the model %zu!", model->name.c_str(), g, outputs[g].size(),
             io.output_names.size());
      return HX_CONTEXT_RUN_OUTPUT_NUMBER_ERROR;
    }
    for (size_t i = 0; i < inputs[g].size(); ++i) {
      const HX_ErrorCode rc = check(inputs[g][i], io.input_types[i], io.input_shapes[i], io.input_bytes[i],
                                    io.input_names[i], true);
      if (rc != HX_SUCCESS) return rc;
    }
    for (size_t i = 0; i < outputs[g].size(); ++i) {
      const HX_ErrorCode rc = check(outputs[g][i], io.output_types[i], io.output_shapes[i], io.output_bytes[i],
                                    io.output_names[i], false);
      if (rc != HX_SUCCESS) return rc;
    }
  }
  return HX_SUCCESS;
}

// A runner is made on the thread of the first run that holds its slot, not
// by the thread that made the context: its many small records (layers,
// tensor records, shape lists) then lie in the heap arena of the thread that
// runs it, apart from other streams' runners and records. Runners made in a
// row by one thread interleave in one arena, and streams that run them write
// to shared cache lines on every run (four streams on one context ran 10-25%
// slower than on runners each made by its own stream).
bool Context::Impl::BuildRunner(size_t index, Job& job) {
  std::unique_ptr<rt_graph::RtGraph> runner(model->graph->Clone());
  const HX_ErrorCode rc = runner->SetRunSource(pools[index]);
  if (rc != HX_SUCCESS) {
    cerror("%s context: runner %zu cannot take its working memory (%d)!", model->name.c_str(), index,
           static_cast<int>(rc));
    // The slots' runners are the same clone over pools of one size: the
    // others would fail alike.
    HX_ErrorCode none = HX_SUCCESS;
    init_status.compare_exchange_strong(none, rc);
    job.status = rc;
    return false;
  }
  runners[index] = std::move(runner);
  pools[index].reset();  // held by the runner
  return true;
}

void Context::Impl::Execute(size_t index, Job& job) {
  if (!runners[index] && !BuildRunner(index, job)) return;
  const ModelImpl::State& s = *model;
  rt_graph::RtGraph& runner = *runners[index];
  std::unique_ptr<RunnerIo>& slot = runner_io[index];
  if (!slot) {
    slot = std::make_unique<RunnerIo>();
    auto add = [&](const std::string& name) {
      rt_graph::RtIOTensor r;
      r.data = std::make_shared<rt_graph::RtIOData>();
      slot->io.SetIO(name, std::move(r));
    };
    for (const auto& name : s.io.input_names) add(name);
    for (const auto& name : s.io.output_names) add(name);
    for (const auto& name : s.io.input_names) slot->inputs.push_back(slot->io.GetIO(name));
    for (const auto& name : s.io.output_names) slot->outputs.push_back(slot->io.GetIO(name));
  }
  RunnerIo& rio = *slot;
  const TensorGroups& inputs = *job.in;
  const TensorGroups& outputs = *job.out;
  if (!job.direct) job.out_shapes.assign(outputs.size(), {});
  for (size_t g = 0; g < inputs.size() && job.status == HX_SUCCESS; ++g) {
    rt_graph::RtGraphRunInfo info;
    auto bind = [&](const Tensor& t, rt_graph::RtIOTensor& r, int32_t code, bool output) {
      r.dtype = code;
      r.shape = t.Shape();
      r.strides.clear();
      uint64_t bytes = t.Bytes();
      // An output may fill its whole block when its shape depends on the inputs.
      if (output && t.DeviceMem().mem_size > bytes) bytes = t.DeviceMem().mem_size;
      r.bytes = static_cast<int64_t>(bytes);
      r.data_offset = 0;
      r.is_const_output = false;
      *r.data = rt_graph::RtIOData{};
      r.data->phy_address = t.DeviceMem().phy_address;
    };
    for (size_t i = 0; i < inputs[g].size(); ++i) bind(inputs[g][i], *rio.inputs[i], s.input_codes[i], false);
    for (size_t i = 0; i < outputs[g].size(); ++i) bind(outputs[g][i], *rio.outputs[i], s.output_codes[i], true);
    const HX_ErrorCode rc = runner.Run(rio.io, info);
    finished.fetch_add(1, std::memory_order_relaxed);
    if (rc != HX_SUCCESS) {
      // A run the program stopped as it ends its work (the end of a
      // measurement, the interpreter's exit) did not fail: it says so, not at
      // error level.
      if (rc == HX_UNKNOWN_ERROR && rt_graph::AllRunsStopped()) {
        runtime::log::cinfo("%s run of group %zu stopped (%d): %s", s.name.c_str(), g, static_cast<int>(rc),
              rt_graph::kRunStoppedText);
      } else {
        cerror("%s run of group %zu failed (%d)!", s.name.c_str(), g, static_cast<int>(rc));
      }
      job.status = rc;
      break;
    }
    // The caller sized each output block from the configuration: an output
    // the run gives with another fixed shape left bytes of it unwritten (or
    // had more than it holds).
    for (size_t i = 0; i < outputs[g].size() && i < s.io.output_shapes.size(); ++i) {
      const std::string mismatch =
          rt_graph::OutputShapeMismatch(s.io.output_names[i], s.io.output_shapes[i], rio.outputs[i]->shape);
      if (mismatch.empty()) continue;
      cerror("%s run of group %zu failed: %s (configuration)!", s.name.c_str(), g, mismatch.c_str());
      job.status = HX_TENSOR_SHAPE_INVALID;
      break;
    }
    if (job.status != HX_SUCCESS) break;
    for (size_t i = 0; i < outputs[g].size(); ++i) {
      const std::vector<int64_t>& shape = rio.outputs[i]->shape;
      if (!job.direct) {
        job.out_shapes[g].push_back(shape);
        continue;
      }
      Tensor& t = (*job.outputs)[g][i];
      if (t.Shape() != shape) t = Tensor(t.DeviceMem(), shape, t.Dtype());
    }
  }
}

bool Context::Impl::TryTake(size_t i) {
  int idle = RunnerState::kIdle;
  return states[i].v.compare_exchange_strong(idle, RunnerState::kBusy);
}

size_t Context::Impl::TakeIdle() {
  // Sequentially consistent, as ReturnRunner's reasoning needs: a worker's
  // look at a runner after a run was queued must see a runner returned
  // before that returner looked at the queue. A weaker load may still read
  // the runner busy while the returner read an empty queue: neither wakes
  // anyone and the queued run waits for some later run.
  for (size_t i = 0; i < runners.size(); ++i) {
    if (states[i].v.load() == RunnerState::kIdle && TryTake(i)) return i;
  }
  return static_cast<size_t>(-1);
}

void Context::Impl::Worker() {
  for (;;) {
    std::shared_ptr<Job> job;
    size_t index = static_cast<size_t>(-1);
    {
      std::unique_lock<SpinThenSleepMutex> lock(mu);
      cv.wait(lock, [&] {
        if (queue.empty()) return stopping;
        index = TakeIdle();
        return index != static_cast<size_t>(-1);
      });
      if (queue.empty()) return;  // stopping, and every queued run has been taken
      job = std::move(queue.front());
      queue.pop_front();
      queued.store(queue.size());
    }
    RunAndAccount(index, *job, true);
    ReturnRunner(index);
  }
}

void Context::Impl::ReturnRunner(size_t index) {
  // The runner is idle before the queue is looked at; a worker looks at the
  // runners (TakeIdle) after a run was queued, all four steps sequentially
  // consistent: so either the worker sees this runner idle, or this sees the
  // queued run and wakes the workers. The lock orders the wake-up after a
  // worker's check.
  states[index].v.store(RunnerState::kIdle);
  if (queued.load() == 0) return;  // nothing for the workers to take
  { std::lock_guard<SpinThenSleepMutex> lock(mu); }
  cv.notify_all();
}

size_t Context::Impl::AddSlot() {
  auto pool = rt_graph::CreateMemPool(dev, runner_pool_bytes);
  std::lock_guard<SpinThenSleepMutex> lock(mu);
  --adding;
  if (!pool) {
    // Runs then wait for a runner, as with a fixed count.
    grow_failed = true;
    runtime::log::cwarn("%s context: no further runner could be made; runs wait for a busy one",
                        model->name.c_str());
    return static_cast<size_t>(-1);
  }
  const size_t index = runner_count++;
  pools[index] = std::move(pool);
  states[index].v.store(RunnerState::kBusy);  // held by the caller
  pool_bytes += runner_pool_bytes;
  model->pool_bytes.fetch_add(runner_pool_bytes);
  return index;
}

void Context::Impl::RunAndAccount(size_t index, Job& job, bool from_queue) {
  DeviceRunStarted(dev, from_queue);
  const auto t0 = std::chrono::steady_clock::now();
  {
    rt_graph::RunStopScope scope(&stop);
    Execute(index, job);
  }
  finished.fetch_add(1, std::memory_order_relaxed);
  const auto t1 = std::chrono::steady_clock::now();
  DeviceRunFinished(dev);
  model->runs.Replied(std::chrono::duration<double, std::milli>(t1 - t0).count(),
                      std::chrono::duration_cast<std::chrono::nanoseconds>(t1.time_since_epoch()).count());
  {
    std::lock_guard<std::mutex> jl(job.m);
    job.done = true;
  }
  job.cv.notify_all();
}

void Context::Impl::Prepare(const TensorGroups& inputs, TensorGroups& outputs, Job& job) {
  job.outputs = &outputs;
  const HX_ErrorCode failed = init_status.load(std::memory_order_relaxed);
  job.status = failed != HX_SUCCESS ? failed : Check(inputs, outputs);
  if (job.status != HX_SUCCESS) {
    job.done = true;
    return;
  }
  job.in = &inputs;
  job.out = &outputs;
  job.direct = true;
  model->runs.Requested();
}

std::shared_ptr<Job> Context::Impl::ForWorker(const TensorGroups& inputs, Job& checked) {
  auto job = std::make_shared<Job>();
  job->outputs = checked.outputs;
  job->status = checked.status;
  job->done = checked.done;
  if (job->done) return job;
  job->inputs = inputs;
  job->out_copy = *checked.outputs;
  job->in = &job->inputs;
  job->out = &job->out_copy;
  return job;
}

void Context::Impl::Enqueue(std::shared_ptr<Job> job) {
  DeviceRunQueued(dev);
  {
    std::lock_guard<SpinThenSleepMutex> lock(mu);
    queue.push_back(std::move(job));
    queued.store(queue.size());
  }
  cv.notify_all();
}

std::shared_ptr<Job> Context::Impl::Submit(const TensorGroups& inputs, TensorGroups& outputs) {
  Job checked;
  Prepare(inputs, outputs, checked);
  auto job = ForWorker(inputs, checked);
  if (!job->done) Enqueue(job);
  return job;
}

HX_ErrorCode Context::Impl::Finish(Job& job, bool* left) {
  std::unique_lock<std::mutex> lock(job.m);
  if (left == nullptr) {
    job.cv.wait(lock, [&] { return job.done; });
  } else {
    *left = false;
    // A caller's stop request (a signal it answers) ends the wait; the run
    // itself goes on.
    while (!job.cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return job.done; })) {
      lock.unlock();
      const bool stop = rt_graph::ScopeStopRequested();
      lock.lock();
      if (stop && !job.done) {
        *left = true;
        return HX_CONTEXT_RUN_ASYNC_ID_INVALID;
      }
    }
  }
  if (job.outputs != nullptr) {
    for (size_t g = 0; g < job.out_shapes.size() && g < job.outputs->size(); ++g) {
      for (size_t i = 0; i < job.out_shapes[g].size() && i < (*job.outputs)[g].size(); ++i) {
        Tensor& t = (*job.outputs)[g][i];
        t = Tensor(t.DeviceMem(), job.out_shapes[g][i], t.Dtype());
      }
    }
  }
  return job.status;
}

Context::Context(Model* model, uint32_t runners, bool, HX_DeviceMem* mem) : impl_(new Impl) {
  Impl& c = *impl_;
  auto* impl = dynamic_cast<ModelImpl*>(model);
  if (impl == nullptr || !impl->state() || !impl->state()->graph) {
    cerror("Context: %s!", model == nullptr ? "no model" : "the model was not loaded by this runtime");
    c.init_status = HX_MODEL_IS_EMPTY;
    return;
  }
  c.model = impl->state();
  c.dev = c.model->dev_id;
  const uint32_t n = runners == 0 ? 1 : runners;
  const uint64_t pool = RunnerPoolBytes(*c.model);
  // A caller block is shared out in equal 128-byte aligned parts.
  const uint64_t part = mem != nullptr ? mem->mem_size / n / kPoolAlign * kPoolAlign : pool;
  if (mem != nullptr && mem->dev_id != c.dev) {
    cerror("%s context: the given working-memory block lies on device %d, the model on device %d!",
           c.model->name.c_str(), mem->dev_id, c.dev);
    c.init_status = HX_RUNNER_DDR_MEMORY_POOL_DEVICE_ID_ERROR;
    return;
  }
  if (mem != nullptr && (mem->phy_address == 0 || part == 0 || mem->phy_address % kPoolAlign != 0)) {
    cerror("%s context: the given working-memory block (%lu bytes) cannot be shared out among %u runners!",
           c.model->name.c_str(), static_cast<unsigned long>(mem->mem_size), n);
    c.init_status = HX_RUNNER_DDR_SIZE_IS_EMPTY;
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    std::shared_ptr<rts_server_front::HXDynamicMemAllocator> p;
    if (mem != nullptr) {
      HX_DeviceMem slice = *mem;
      slice.phy_address = mem->phy_address + i * part;
      slice.vir_address = nullptr;
      slice.mem_size = part;
      p = rt_graph::CreateMemPool(slice);
    } else {
      p = rt_graph::CreateMemPool(c.dev, pool);
    }
    if (!p) {
      cerror("%s context: no working-memory pool of %lu bytes on device %d!", c.model->name.c_str(),
             static_cast<unsigned long>(part), c.dev);
      c.init_status = HX_RUNNER_DDR_STATIC_MEM_POOL_MALLOC_ERROR;
      break;
    }
    c.pools.push_back(std::move(p));
    if (mem == nullptr) c.pool_bytes += pool;
  }
  c.runner_count = c.pools.size();
  c.growable = mem == nullptr;
  c.runner_pool_bytes = pool;
  const size_t most = std::max<size_t>(n, c.growable ? std::thread::hardware_concurrency() : 0);
  c.runners.resize(std::max<size_t>(most, n));
  c.pools.resize(c.runners.size());
  c.runner_io.resize(c.runners.size());
  c.states = std::make_unique<RunnerState[]>(c.runners.size());
  if (c.init_status != HX_SUCCESS) {
    // The pools made before the failure go back now: none is counted.
    c.runners.clear();
    c.pools.clear();
    c.pool_bytes = 0;
    return;
  }
  c.model->pool_bytes.fetch_add(c.pool_bytes);
  for (size_t i = 0; i < c.runner_count; ++i) c.states[i].v.store(RunnerState::kIdle);
  for (size_t i = 0; i < c.runner_count; ++i) c.workers.emplace_back(&Impl::Worker, &c);
}

HX_ErrorCode ContextStatus(const Context& context) {
  return context.impl_->init_status.load(std::memory_order_relaxed);
}

void StopContextRuns(Context& context) { context.impl_->stop.store(true, std::memory_order_release); }

uint64_t ContextGroupsEnded(const Context& context) {
  return context.impl_->finished.load(std::memory_order_relaxed);
}

Context::~Context() {
  Impl& c = *impl_;
  if (c.owner.Inherited()) {
    // A child made with fork(): the workers, their queue and every pending
    // run are the parent's. Nothing of them is joined, waited for or freed.
    runtime::KeepForGood(impl_.release());
    return;
  }
  {
    std::lock_guard<SpinThenSleepMutex> lock(c.mu);
    c.stopping = true;
  }
  c.cv.notify_all();
  // Every queued run is finished first, as long as runs end: when no group
  // of a run has ended within kReleaseGrace of the last one that did (an
  // endless loop), the run is stopped, and with it every run still queued.
  std::thread watch;
  std::mutex watch_mu;
  std::condition_variable watch_cv;
  bool joined = false;
  if (!c.workers.empty()) {
    watch = std::thread([&] {
      std::unique_lock<std::mutex> lock(watch_mu);
      uint64_t seen = c.finished.load(std::memory_order_relaxed);
      while (!watch_cv.wait_for(lock, kReleaseGrace, [&] { return joined; })) {
        const uint64_t now = c.finished.load(std::memory_order_relaxed);
        if (now == seen) {
          c.stop.store(true, std::memory_order_release);
          return;
        }
        seen = now;
      }
    });
  }
  for (auto& w : c.workers) w.join();
  if (watch.joinable()) {
    {
      std::lock_guard<std::mutex> lock(watch_mu);
      joined = true;
    }
    watch_cv.notify_all();
    watch.join();
  }
  {
    // A wait that took a run before the context went is let out first: it
    // still reads the run and the pending table.
    std::unique_lock<std::mutex> lock(c.pending_mu);
    c.waits_done.wait(lock, [&] { return c.waiting == 0; });
  }
  c.runners.clear();
  c.pools.clear();
  if (c.model) c.model->pool_bytes.fetch_sub(c.pool_bytes);
}

namespace {
// The runner a thread's last synchronous run held, and in which context (only
// compared, never followed: the context may be gone).
struct LastRunner {
  const void* context = nullptr;
  size_t index = 0;
};
thread_local LastRunner last_runner;
}  // namespace

HX_ErrorCode Context::Run(const TensorGroups& inputs, TensorGroups& outputs, Value&) {
  Impl& c = *impl_;
  if (c.owner.Inherited()) return RefuseInForkedChild("run a context");
  // The job lives on this thread while it runs here; a queued run gets a
  // shared job of its own (a worker may still signal it after this returns).
  Job job;
  c.Prepare(inputs, outputs, job);
  if (job.done) return Impl::Finish(job);
  // An idle runner (or room for one more) and nothing queued ahead: run
  // here. Queued runs keep their order: a run behind them queues too.
  size_t index = 0;
  bool here = false, add = false;
  // First the runner this thread ran last, without the lock: its state is
  // still in this core's cache (streams otherwise swap runners on every run).
  if (last_runner.context == &c && last_runner.index < c.runners.size() && c.queued.load() == 0 &&
      c.TryTake(last_runner.index)) {
    index = last_runner.index;
    here = true;
  }
  if (!here) {
    std::lock_guard<SpinThenSleepMutex> lock(c.mu);
    if (c.queue.empty()) {
      index = c.TakeIdle();
      here = index != static_cast<size_t>(-1);
      if (!here && c.growable && !c.grow_failed && c.runner_count + c.adding < c.runners.size()) {
        ++c.adding;
        add = true;
      }
    }
  }
  if (add) {
    index = c.AddSlot();
    here = index != static_cast<size_t>(-1);
  }
  if (here) {
    last_runner = {&c, index};
    c.RunAndAccount(index, job, false);
    c.ReturnRunner(index);
    return Impl::Finish(job);
  }
  auto queued = Impl::ForWorker(inputs, job);
  c.Enqueue(queued);
  return Impl::Finish(*queued);
}

uint32_t Context::AsyncRun(const TensorGroups& inputs, TensorGroups& outputs, Value&) {
  std::shared_ptr<Job> job;
  if (impl_->owner.Inherited()) {
    // Refused at once: the run's wait reports the status.
    job = std::make_shared<Job>();
    job->status = RefuseInForkedChild("run a context");
    job->done = true;
  } else {
    job = impl_->Submit(inputs, outputs);
  }
  std::lock_guard<std::mutex> lock(impl_->pending_mu);
  // Ids are unique while pending: skip 0 and any id still waiting.
  uint32_t id = impl_->next_id;
  while (id == 0 || impl_->pending.count(id) != 0) ++id;
  impl_->next_id = id + 1;
  impl_->pending.emplace(id, Impl::PendingJob{std::move(job), false});
  return id;
}

HX_ErrorCode Context::AsyncWait(uint32_t id) {
  std::shared_ptr<Job> job;
  if (impl_->owner.Inherited()) {
    // The parent's pending runs: no thread of this process ends them.
    std::lock_guard<std::mutex> lock(impl_->pending_mu);
    auto it = impl_->pending.find(id);
    if (it != impl_->pending.end() && it->second.job->done) {
      const HX_ErrorCode status = it->second.job->status;
      impl_->pending.erase(it);
      return status;
    }
    return RefuseInForkedChild("wait for a run of its parent");
  }
  {
    std::lock_guard<std::mutex> lock(impl_->pending_mu);
    auto it = impl_->pending.find(id);
    if (it == impl_->pending.end()) {
      cerror("AsyncWait: run id %u is not pending!", id);
      return HX_CONTEXT_RUN_ASYNC_ID_INVALID;
    }
    if (it->second.waited) {
      cerror("AsyncWait: run id %u is not pending: another wait has taken it!", id);
      return HX_CONTEXT_RUN_ASYNC_ID_INVALID;
    }
    it->second.waited = true;
    job = it->second.job;
    ++impl_->waiting;
  }
  bool left = false;
  const HX_ErrorCode status = Impl::Finish(*job, &left);
  std::lock_guard<std::mutex> lock(impl_->pending_mu);
  if (left) {
    // Still pending: a later wait takes it.
    impl_->pending[id].waited = false;
    cerror("AsyncWait: the wait for run id %u was given up; the run goes on", id);
  } else {
    impl_->pending.erase(id);
  }
  if (--impl_->waiting == 0) impl_->waits_done.notify_all();
  return status;
}

}  // namespace hx_rt

// Model-file objects: a model file loaded on one device and run through the
// entry functions "getinfo", "run", "asyncrun" and "asyncwait" over its main
// graph. Model files whose entry points are implemented by embedded libraries
// are served only through their main graph: the embedded libraries are not
// loaded (they would run code from the model file inside this process).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/line_episodes.h"
#include "common/logging.h"
#include "common/pending_waits.h"
#include "hx_rt/hx_rt.h"
#include "internal.h"
#include "rtgraph/rt_stop.h"

namespace hx_rt {

using runtime::log::cerror;
using runtime::log::cwarn;

namespace {
// Runs of one model-file object that may proceed at once.
constexpr uint32_t kZnoRunners = 2;

// A line a caller's loop may repeat (every call on an object without a
// model): the first is written, then at most one a second, which counts the
// ones left out meanwhile.
class RepeatedLine {
 public:
  // Whether to write the line now; *left_out: how many were not written
  // since the last one.
  bool Admit(uint64_t* left_out) {
    std::lock_guard<std::mutex> lock(mu_);
    return episodes_.Due("", std::chrono::steady_clock::now(), left_out);
  }

 private:
  std::mutex mu_;
  runtime::LineEpisodes episodes_{std::chrono::seconds(1), runtime::LineEpisodes::Quiet::kSinceLine};
};

struct AsyncEntry {
  TensorGroups inputs;
  TensorGroups outputs;
  Value value;
};

// The model-file objects whose calls the calling thread is inside (a signal
// handler, or a stop poll, runs inside a run on the run's thread): such a
// thread already holds the object's load lock shared.
thread_local std::vector<const void*> t_inside;

bool Inside(const void* zno) { return std::find(t_inside.begin(), t_inside.end(), zno) != t_inside.end(); }

// HX_SUCCESS, or a load's refusal (after its line) on a thread inside a call
// of zno: that call holds the load lock until it returns, so a load there
// would wait for itself.
HX_ErrorCode RefuseLoadInsideCall(const void* zno) {
  if (!Inside(zno)) return HX_SUCCESS;
  cerror("Load zno model: refused, the model is kept: this thread is inside a run or wait of this model-file object "
         "(a signal handler called it between the run's layers); load once that call has returned.");
  return HX_ZNO_OBJECT_INIT_IS_FAILD;
}

struct InsideCall {
  explicit InsideCall(const void* zno) { t_inside.push_back(zno); }
  ~InsideCall() { t_inside.pop_back(); }
  InsideCall(const InsideCall&) = delete;
  InsideCall& operator=(const InsideCall&) = delete;
};
}  // namespace

struct Zno::Impl {
  std::shared_mutex load_mu;  // loading (exclusive) against calls (shared)
  ZnoConfigInfo config_info;
  std::unique_ptr<ModelImpl> model;
  std::unique_ptr<Context> context;

  // What the context writes through for each pending run, until the wait
  // that took the run has returned.
  runtime::PendingWaits<AsyncEntry> pending;
  RepeatedLine no_model_line;

  // One load at a time replaces the model: it alone changes `context`, so it
  // may watch the earlier context without load_mu.
  std::mutex replace_mu;
  // Set while a load waits to replace the model: calls that start meanwhile
  // wait for the new model, so the load waits only for the calls inside
  // (counted, nested calls not: they are inside their outer call).
  std::mutex gate_mu;
  std::condition_variable gate_cv;  // replacing cleared, or a call left
  bool replacing = false;
  int calls_inside = 0;
  // SetMaxLoopPasses: given to every model loaded (0: the process's).
  std::atomic<uint64_t> max_loop_passes{0};

  // The model of file's main graph, built while the earlier model still
  // serves calls.
  HX_ErrorCode Build(ModelFile& file, int device, std::shared_ptr<ModelImpl::State>* state);
  // Stops the earlier model's runs, waits for the calls inside, then puts
  // state in its place.
  HX_ErrorCode Replace(const ModelFile& file, int device, std::shared_ptr<ModelImpl::State> state);
  HX_ErrorCode Load(ModelFile& file, int device);
  void Unload();
};

void Zno::Impl::Unload() {
  context.reset();  // waits for every run in flight
  pending.Clear();
  model.reset();
  config_info = ZnoConfigInfo();
}

HX_ErrorCode Zno::Impl::Build(ModelFile& file, int device, std::shared_ptr<ModelImpl::State>* state) {
  const GraphRecords* main = nullptr;
  for (const auto& g : file.graphs) {
    if (g.kind != zn::serialize::kGraphKindTorch) continue;
    if (main == nullptr || g.key == "main_graph") main = &g;
  }
  if (main == nullptr) {
    cerror("Load zno model: the model file has no graph this runtime can run; its entry points live in embedded "
           "libraries, which are not loaded.");
    return HX_ZNO_OBJECT_INIT_IS_FAILD;
  }
  if (file.config.mode == zn::serialize::kExecModeZnc) {
    cwarn("Load zno model: entry points of embedded libraries are not run; the entry functions are served by "
          "graph %s.", main->key.c_str());
  }
  return LoadModelState(main->config_text, main->document, main->const_data, device, nullptr, main->key, file.path,
                        state, main->config_stored, main->document_stored);
}

HX_ErrorCode Zno::Impl::Load(ModelFile& file, int device) {
  std::shared_ptr<ModelImpl::State> state;
  const HX_ErrorCode rc = Build(file, device, &state);
  if (rc != HX_SUCCESS) return rc;
  return Replace(file, device, std::move(state));
}

HX_ErrorCode Zno::Impl::Replace(const ModelFile& file, int device, std::shared_ptr<ModelImpl::State> state) {
  std::lock_guard<std::mutex> one(replace_mu);
  struct Gate {
    Impl& z;
    explicit Gate(Impl& impl) : z(impl) {
      std::lock_guard<std::mutex> lock(z.gate_mu);
      z.replacing = true;
    }
    ~Gate() {
      {
        std::lock_guard<std::mutex> lock(z.gate_mu);
        z.replacing = false;
      }
      z.gate_cv.notify_all();
    }
  } gate(*this);
  Context* const earlier = context.get();
  // The calls inside end as a release ends the context's runs: while some
  // group of them ends within kReleaseGrace of the last, they go on; else
  // every run of the earlier context is stopped between layers and loop
  // passes (the synchronous ones on their callers' threads included), and
  // the waits for them end with the stopped-run status. A run that does not
  // end thus holds the load for about kReleaseGrace, not for its own length.
  {
    std::unique_lock<std::mutex> inside(gate_mu);
    uint64_t seen = earlier != nullptr ? ContextGroupsEnded(*earlier) : 0;
    while (!gate_cv.wait_for(inside, kReleaseGrace, [&] { return calls_inside == 0; })) {
      const uint64_t now = earlier != nullptr ? ContextGroupsEnded(*earlier) : 0;
      if (now == seen && earlier != nullptr) StopContextRuns(*earlier);
      seen = now;
    }
  }
  std::unique_lock<std::shared_mutex> lock(load_mu);  // readers of the configuration only
  Unload();
  if (state && state->graph) state->graph->SetMaxLoopPasses(max_loop_passes.load());
  model = std::make_unique<ModelImpl>(std::move(state));
  context = std::make_unique<Context>(model.get(), kZnoRunners, false, nullptr);
  // A context without its working memory would fail every run: the load
  // fails instead (the context has said why).
  if (const HX_ErrorCode made = ContextStatus(*context); made != HX_SUCCESS) {
    Unload();
    return made;
  }
  config_info.dev_id = device;
  for (const auto& e : file.config.entrypoints) config_info.entry_points.push_back({e.key, e.symbol});
  return HX_SUCCESS;
}

Zno::Zno() : impl_(new Impl) {}

Zno::~Zno() {
  std::unique_lock<std::shared_mutex> lock(impl_->load_mu);
  impl_->Unload();
}

namespace {
bool IvOf(std::string_view iv, Iv* out) {
  if (iv.size() != kIvBytes) return false;
  std::copy(iv.begin(), iv.end(), out->begin());
  return true;
}
}  // namespace

HX_ErrorCode Zno::LoadZnoModel(const std::string& path, int device, std::string_view iv, unsigned long) {
  // Refused before the file is read: the parent's threads may hold locks
  // that reading takes.
  if (const HX_ErrorCode forked = RefuseInForkedChild("load a model"); forked != HX_SUCCESS) return forked;
  Iv bytes{};
  if (!iv.empty() && !IvOf(iv, &bytes)) {
    cerror("Load zno model: the IV has %zu bytes, not 16!", iv.size());
    return HX_ZNO_DECRYPT_ERROR;
  }
  if (const HX_ErrorCode inside = RefuseLoadInsideCall(impl_.get()); inside != HX_SUCCESS) return inside;
  ModelFile file;
  const HX_ErrorCode rc = ReadModelFile(path, iv.empty() ? nullptr : bytes.data(), &file);
  if (rc != HX_SUCCESS) return rc;
  return impl_->Load(file, device);
}

HX_ErrorCode Zno::LoadZnoModel(const void* data, unsigned long size, int device, std::string_view iv,
                               unsigned long) {
  // Refused before the file is read: the parent's threads may hold locks
  // that reading takes.
  if (const HX_ErrorCode forked = RefuseInForkedChild("load a model"); forked != HX_SUCCESS) return forked;
  Iv bytes{};
  if (!iv.empty() && !IvOf(iv, &bytes)) {
    cerror("Load zno model: the IV has %zu bytes, not 16!", iv.size());
    return HX_ZNO_DECRYPT_ERROR;
  }
  if (const HX_ErrorCode inside = RefuseLoadInsideCall(impl_.get()); inside != HX_SUCCESS) return inside;
  ModelFile file;
  const HX_ErrorCode rc = ReadModelFile(data, size, iv.empty() ? nullptr : bytes.data(), &file);
  if (rc != HX_SUCCESS) return rc;
  return impl_->Load(file, device);
}

ZnoConfigInfo Zno::GetZnoConfigInfo() const {
  // A reader inside a call of this object (a signal handler's) holds the
  // lock already.
  std::shared_lock<std::shared_mutex> lock(impl_->load_mu, std::defer_lock);
  if (!Inside(impl_.get())) lock.lock();
  return impl_->config_info;
}

HX_ErrorCode Zno::SetMaxLoopPasses(uint64_t passes) {
  if (passes < rt_graph::kMinLoopPassBudget || passes > rt_graph::kMaxLoopPassBudget) {
    cerror("SetMaxLoopPasses %llu: refused, the budget stays: a run makes 1 to 9223372036854775807 (2^63-1) loop "
           "passes at most.",
           static_cast<unsigned long long>(passes));
    return HX_INPUT_PARAMS_IS_EMPTY;
  }
  // The model is read under the load lock, which a thread inside a call of
  // this object (a signal handler's) holds already.
  std::shared_lock<std::shared_mutex> lock(impl_->load_mu, std::defer_lock);
  if (!Inside(impl_.get())) lock.lock();
  impl_->max_loop_passes.store(passes);
  if (impl_->model && impl_->model->state() && impl_->model->state()->graph) {
    impl_->model->state()->graph->SetMaxLoopPasses(passes);
  }
  return HX_SUCCESS;
}

HX_ErrorCode Zno::CallFunc(const std::string& name, Params& params) {
  // Loading is excluded while a call runs; calls run side by side (the
  // context and the pending table have their own locks). A call made inside
  // another call of this object on the same thread (by a signal handler that
  // runs between the outer run's layers) holds the lock already: it may read
  // and queue, but a run or wait there could wait for the outer call itself.
  Impl& z = *impl_;
  const bool nested = Inside(&z);
  if (nested && name != "getinfo" && name != "asyncrun") {
    cerror("CallFunc %s: refused: this thread is inside a run or wait of this model-file object (a signal handler "
           "called it between the run's layers); call it once that call has returned.",
           name.c_str());
    return HX_UNKNOWN_ERROR;
  }
  struct Counted {
    Impl& z;
    const bool counted;
    Counted(Impl& impl, bool nested) : z(impl), counted(!nested) {
      if (!counted) return;
      std::unique_lock<std::mutex> gate(z.gate_mu);
      z.gate_cv.wait(gate, [&] { return !z.replacing; });
      ++z.calls_inside;
    }
    ~Counted() {
      if (!counted) return;
      {
        std::lock_guard<std::mutex> gate(z.gate_mu);
        --z.calls_inside;
      }
      z.gate_cv.notify_all();
    }
  } counted(z, nested);
  std::shared_lock<std::shared_mutex> lock(impl_->load_mu, std::defer_lock);
  if (!nested) lock.lock();
  const InsideCall inside(&z);
  if (!z.model || !z.context) {
    uint64_t left_out = 0;
    if (z.no_model_line.Admit(&left_out)) {
      if (left_out == 0) {
        cerror("CallFunc %s: no model file is loaded!", name.c_str());
      } else {
        cerror("CallFunc %s: no model file is loaded! (and %lu calls refused so since the last such line)",
               name.c_str(), static_cast<unsigned long>(left_out));
      }
    }
    return HX_ZNO_OBJECT_IS_EMPTY;
  }
  auto read_groups = [&](const char* key, TensorGroups* out) {
    return params.args.IsMap() && params.args.HasKey(key) &&
           detail::ValueConverter<TensorGroups>::To(params.args[key], out);
  };
  if (name == "getinfo") {
    params.result = detail::ValueConverter<ModelIOInfo>::From(z.model->GetIOInfo());
    return HX_SUCCESS;
  }
  if (name == "run") {
    TensorGroups in, out;
    if (!read_groups("input", &in) || !read_groups("output", &out)) {
      cerror("CallFunc run: the arguments need \"input\" and \"output\" arrays of tensor groups!");
      return HX_INPUT_PARAMS_IS_EMPTY;
    }
    Value extra;
    const HX_ErrorCode rc = z.context->Run(in, out, extra);
    if (rc == HX_SUCCESS) params.args["output"] = detail::ValueConverter<TensorGroups>::From(out);
    return rc;
  }
  if (name == "asyncrun") {
    auto entry = std::make_shared<AsyncEntry>();
    params.result.SetInt(0);  // 0 is never a run id
    if (!read_groups("input", &entry->inputs) || !read_groups("output", &entry->outputs)) {
      cerror("CallFunc asyncrun: the arguments need \"input\" and \"output\" arrays of tensor groups!");
      return HX_INPUT_PARAMS_IS_EMPTY;
    }
    AsyncEntry& e = *entry;
    const uint32_t id =
        z.pending.Add(std::move(entry), [&] { return z.context->AsyncRun(e.inputs, e.outputs, e.value); });
    params.result.SetInt(id);
    return HX_SUCCESS;
  }
  if (name == "asyncwait") {
    if (!params.args.IsInt() || params.args.Int() < 0 || params.args.Int() > UINT32_MAX) {
      cerror("CallFunc asyncwait: the argument must be a run id!");
      return HX_CONTEXT_RUN_ASYNC_ID_INVALID;
    }
    const auto id = static_cast<uint32_t>(params.args.Int());
    std::shared_ptr<AsyncEntry> entry;
    switch (z.pending.Claim(id, &entry)) {
      case runtime::PendingWaits<AsyncEntry>::Found::kAbsent:
        return z.context->AsyncWait(id);  // not pending: the context says so
      case runtime::PendingWaits<AsyncEntry>::Found::kBusy:
        // The context is not asked: the waiter that claimed the run may not
        // have reached it yet, and the run is that waiter's.
        cerror("CallFunc asyncwait: run id %u is not pending: another wait has taken it!", id);
        return HX_CONTEXT_RUN_ASYNC_ID_INVALID;
      case runtime::PendingWaits<AsyncEntry>::Found::kClaimed:
        break;
    }
    struct WaitGivenUp {};
    HX_ErrorCode rc;
    try {
      rc = z.pending.WaitClaimed(id, entry, [&] {
        const HX_ErrorCode wait_rc = z.context->AsyncWait(id);
        // The caller gave the wait up and the run goes on: its entry stays
        // (unclaimed) for the next wait, as the context keeps the run.
        if (wait_rc == HX_CONTEXT_RUN_ASYNC_ID_INVALID && rt_graph::ScopeStopRequested()) throw WaitGivenUp{};
        return wait_rc;
      });
    } catch (const WaitGivenUp&) {
      return HX_CONTEXT_RUN_ASYNC_ID_INVALID;
    }
    // The run's output tensors, with the shapes it gave them: the caller's
    // own copies of the tensors it handed to "asyncrun" keep the shapes it
    // gave.
    if (rc == HX_SUCCESS) params.result = detail::ValueConverter<TensorGroups>::From(entry->outputs);
    return rc;
  }
  for (const auto& e : z.config_info.entry_points) {
    if (e.func_key == name) {
      cerror("CallFunc %s: the entry point lives in an embedded library (%s), which this runtime does not run!",
             name.c_str(), e.func_symbol.c_str());
      return HX_ZNO_ENTRY_FUNC_SYMBOL_NOT_FIND;
    }
  }
  cerror("CallFunc: no entry function %s!", name.c_str());
  return HX_ZNO_ENTRY_FUNC_IS_EMPTY;
}

}  // namespace hx_rt

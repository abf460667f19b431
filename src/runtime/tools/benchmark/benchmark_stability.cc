// Performance mode driver, workers and the digest check (benchmark_stability.h).
#include "benchmark_stability.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/SignalHandle.h"
#include "common/logging.h"
#include "mmz_helper.h"
#include "utils.h"
#include "rtgraph/rt_stop.h"

using namespace runtime::log;

// ---- Digests -----------------------------------------------------------------------

std::vector<unsigned char> MD5::hash(const unsigned char* data, unsigned long length) {
  std::vector<unsigned char> out(16, 0);
  unsigned int n = 0;
  // A failed digest yields 16 zero bytes, so callers get a vector of the same length either way.
  if (EVP_Digest(data, length, out.data(), &n, EVP_md5(), nullptr) != 1 || n != 16) out.assign(16, 0);
  return out;
}

std::string MD5::toHex(const std::vector<unsigned char>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa3 becomes "a3", so a 16-byte digest gives 32 characters.
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 0x0f]);
  }
  return s;
}

namespace zno_stability {

// Cleared to end the measurement and not set again here. Runners, sampler and monitor poll it, and
// RunFailed uses it to tell a stopped run from a failed one.
std::atomic<bool> g_running{true};
// The start barrier: prepared runners sleep on it until the driver has heard from all of them.
std::atomic<bool> g_start_flag{false};
// Runners that are ready. Together with g_failed_count it must reach the number the driver
// expects, so each runner adds to exactly one of the two, once.
std::atomic<int32_t> g_inited_count{0};
std::atomic<int32_t> g_failed_count{0};
std::atomic<bool> g_interrupted{false};
// The first stop signal received, 0 while there is none; StopStatus derives the exit status from
// it.
std::atomic<int> g_stop_signal{0};
// Wall-clock nanoseconds at which a worker last finished; each worker overwrites it, so after the
// joins it marks the end of the measured time.
std::atomic<int64_t> infer_finish{0};
// Completed samples per device, over all models. The driver inserts the entries before it starts a
// worker.
std::unordered_map<int, std::atomic<int32_t>> infered;
// Completed samples by model stem, then device. Entries are inserted only before the start barrier
// opens.
std::unordered_map<std::string, std::unordered_map<uint32_t, std::atomic<uint32_t>>> model2infered;

namespace {

std::mutex model2infered_mtx;
InputPoolMap input_datas;
std::mutex input_data_mtx;
std::mutex acc_print;
// A worker or runner could not load or prepare its model.
std::atomic<bool> g_load_failed{false};
// A run failed while the measurement went on (not one stopped at its end).
std::atomic<bool> g_run_failed{false};

// Whether a run that did not succeed failed, rather than stopped at the end
// of the measurement; a failure is kept for the status.
bool RunFailed() {
  // Once g_running is false, an unsuccessful run counts as stopped. This works because
  // StopMeasurement clears the flag before it interrupts the runs.
  if (!g_running.load()) return false;
  g_run_failed.store(true);
  return true;
}
std::atomic<bool> g_report_done{false};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void WaitForStart() {
  while (!g_start_flag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// n runners will never reach the barrier.
void CountFailed(int n) {
  // The flag is set before the count: the driver reads it as soon as the counts add up, and in the
  // other order it could miss the failure and start measuring.
  g_load_failed.store(true);
  g_failed_count.fetch_add(n);
}

// The counters of one (model stem, device) pair, created before the runner
// registers; element addresses of the maps stay valid for the whole run.
struct Counters {
  std::atomic<int32_t>* device = nullptr;
  std::atomic<uint32_t>* model = nullptr;
  void Add(int n) const {
    device->fetch_add(n);
    // Both counters grow by the same amount, so a device's total equals the sum over the models
    // run on it.
    model->fetch_add(static_cast<uint32_t>(n));
  }
};

Counters RegisterCounters(const std::string& stem, int device) {
  std::lock_guard<std::mutex> lock(model2infered_mtx);
  auto& c = model2infered[stem][static_cast<uint32_t>(device)];
  // Several runners may register the same pair and reset it. No count is lost, since no runner
  // starts a run until all have registered.
  c.store(0);
  return Counters{&infered.at(device), &c};
}

// The 16 bytes of an IV file; false, after a line naming it, when it is not
// a regular file of at least 16 bytes.
bool ReadIv(const std::string& path, std::string* iv) {
  unsigned char buf[16] = {};
  std::string error;
  if (!ReadIvBytes(path, buf, &error)) {
    cerror("%s", error.c_str());
    return false;
  }
  // The length is given explicitly because the bytes may include zeros, which would cut short a
  // string built from a bare pointer.
  iv->assign(reinterpret_cast<const char*>(buf), sizeof buf);
  return true;
}

// Holds one of two forms: graph with the model it loaded, or zno alone. The model pointer must go
// back through graph->ReleaseModel, whereas zno is shared with the runners by reference count.
struct LoadedModel {
  std::shared_ptr<hx_rt::Graph> graph;
  hx_rt::Model* model = nullptr;
  std::shared_ptr<hx_rt::Zno> zno;
};

// Loads the model as a graph when znc is 0 and as a Zno otherwise. The graph branch hands iv on as
// given, while the other treats it as a file path and reads the bytes. Exceptions pass through, so
// callers wrap the call in a try block.
bool LoadForWorker(const std::string& path, int device, int znc, const std::string& iv, int src_len, bool sync,
                   const std::string& stem, LoadedModel* out) {
  if (!znc) {
    out->graph = std::make_shared<hx_rt::Graph>();
    const HX_ErrorCode st = out->graph->ParserZnoConfig(path, iv, static_cast<unsigned long>(src_len));
    if (st != HX_SUCCESS) {
      cerror("Parase zno config is failed!");
      return false;
    }
    hx_rt::ModelInfo info = out->graph->GetModelInfo("main_graph");
    info.model_name = stem;
    const HX_ErrorCode ret = out->graph->LoadModel(info, device, &out->model, false, nullptr);
    // Success is judged by the model pointer; the returned code only serves the message.
    if (out->model == nullptr) {
      cerror("%d load model failed %s..., error code: %d", device, path.c_str(), static_cast<int>(ret));
      return false;
    }
    return true;
  }
  out->zno = std::make_shared<hx_rt::Zno>();
  // A value of 0 leaves the loop-pass setting untouched. Otherwise it is applied before the model
  // is loaded, and a refusal fails the load.
  if (ModelLoopPasses() != 0 && out->zno->SetMaxLoopPasses(ModelLoopPasses()) != HX_SUCCESS) return false;
  std::string iv_bytes;
  if (!iv.empty() && !ReadIv(iv, &iv_bytes)) {
    cerror("Aes iv file can not open !");
    return false;
  }
  const HX_ErrorCode st =
      out->zno->LoadZnoModel(path, device, std::string_view(iv_bytes), static_cast<unsigned long>(src_len));
  if (st != HX_SUCCESS) {
    if (sync) {
      cerror("Load zno model is error! status: %d", static_cast<int>(st));
    } else {
      cerror("Load zno model is error!");
    }
    return false;
  }
  return true;
}

// Asks the loaded model for its input and output description through its "getinfo" function; false
// when the call fails or the result does not convert.
bool GetZnoIOInfo(hx_rt::Zno& zno, hx_rt::ModelIOInfo* io) {
  hx_rt::Params p;
  if (zno.CallFunc("getinfo", p) != HX_SUCCESS) return false;
  return hx_rt::detail::ValueConverter<hx_rt::ModelIOInfo>::To(p.result, io);
}

// batch groups of input and output tensors in device memory; inputs from the
// files or from the random pools. False (and nothing left allocated) when
// memory or data could not be had.
bool PrepareSets(int device, const hx_rt::ModelIOInfo& io, int batch, const std::vector<std::string>& input_files,
                 bool acc_debug, hx_rt::TensorGroups* inputs, hx_rt::TensorGroups* outputs) {
  try {
    for (int b = 0; b < batch; ++b) {
      TensorList in;
      if (input_files.empty()) {
        in = CreateInputTensor(device, io);
        // The list is stored before it is checked, so that the catch block also releases a set
        // that was only partly allocated.
        inputs->push_back(in);
        if (!TensorsAllocated({in})) throw std::runtime_error("cannot allocate device memory for the inputs");
        if (!UpdateData(input_datas, input_data_mtx, inputs->back(), device, acc_debug)) {
          throw std::runtime_error("cannot fill the inputs with generated data");
        }
      } else {
        ReadInput(in, input_files, device, io);
        inputs->push_back(in);
      }
      outputs->push_back(CreateOutputTensor(device, io));
      if (!TensorsAllocated({outputs->back()})) {
        throw std::runtime_error("cannot allocate device memory for the outputs");
      }
    }
  } catch (const std::exception& e) {
    cerror("Prepare model data failed: %s", e.what());
    ReleaseData(*inputs);
    ReleaseData(*outputs);
    // Emptied after the release, because ModelThreadAsync releases all its ring slots again on
    // this failure and must find nothing here.
    inputs->clear();
    outputs->clear();
    return false;
  }
  return true;
}

hx_rt::Value GroupsValue(const hx_rt::TensorGroups& groups) {
  return hx_rt::detail::ValueConverter<hx_rt::TensorGroups>::From(groups);
}

// One synchronous runner; registers once (or counts itself failed).
void RunnerBody(int device, hx_rt::Model* model, std::shared_ptr<hx_rt::Zno> zno, const std::string& stem,
                int batch, int limit_mode, unsigned long limit, const std::vector<std::string>& input_files,
                bool acc_debug) {
  // Tells the catch block whether this runner has already been counted. An exception after
  // registration must not add to the failed count as well, or the barrier total would be wrong.
  bool registered = false;
  hx_rt::TensorGroups inputs, outputs;
  std::unique_ptr<hx_rt::Context> ctx;
  try {
    cinfo(zno ? "Znc model - infer test start... " : "Graph model - infer test start... ");
    hx_rt::ModelIOInfo io;
    if (zno) {
      if (!GetZnoIOInfo(*zno, &io)) {
        cerror("Get model info is error!");
        CountFailed(1);
        return;
      }
    } else {
      io = model->GetIOInfo();
      // Each runner has its own context over the model that all runners of this worker share.
      ctx = std::make_unique<hx_rt::Context>(model, 1, false, nullptr);
    }
    if (!PrepareSets(device, io, batch, input_files, acc_debug, &inputs, &outputs)) {
      CountFailed(1);
      return;
    }
    // The counters are created before the runner reports itself ready, so both maps are complete
    // when the barrier opens.
    const Counters counters = RegisterCounters(stem, device);
    registered = true;
    g_inited_count.fetch_add(1);
    WaitForStart();

    // The output groups as allocated. Every pass starts from this copy, so whatever a run leaves
    // in outputs does not carry over into the next.
    const hx_rt::TensorGroups pristine = outputs;
    const std::string tag = stem + "_" + std::to_string(device);
    std::vector<std::vector<std::string>> in_ref, out_ref;
    hx_rt::Params p;
    if (zno) {
      p.args["input"] = GroupsValue(inputs);
      p.args["output"] = GroupsValue(outputs);
    }
    unsigned long i = 0;
    bool reported = false;
    while (g_running.load()) {
      hx_rt::Value extra;
      outputs = pristine;
      // The argument holds a converted value, so it is rebuilt after outputs has been restored;
      // the inputs are converted once, before the loop.
      if (zno) p.args["output"] = GroupsValue(outputs);
      if (acc_debug) {
        // The first pass records the input digests; later passes report an input that changed
        // between runs.
        CheckIOMd5(inputs, in_ref, tag + " inputs ");
        // Zeroed so that a run which writes nothing cannot match the reference with the results of
        // the run before.
        ResetTensors(outputs);
      }
      if (zno) {
        const HX_ErrorCode st = zno->CallFunc("run", p);
        if (st != HX_SUCCESS) {
          // A run stopped at the end of the measurement is no failure.
          if (RunFailed()) cerror("Run new zno is error!");
          break;
        }
      } else {
        const HX_ErrorCode st = ctx->Run(inputs, outputs, extra);
        if (st != HX_SUCCESS) {
          // A failed run is not counted; the runner stops so that failures
          // never pass for throughput.
          if (RunFailed() && !reported) {
            cerror("%s run failed on device %d, status: %d", stem.c_str(), device, static_cast<int>(st));
          }
          reported = true;
          break;
        }
      }
      if (acc_debug) CheckIOMd5(outputs, out_ref, tag + " outputs ");
      ++i;
      // One run counts as batch samples, while the limit below counts runs: with batch 4 and limit
      // 10, a runner stops after 10 runs and has added 40.
      counters.Add(batch);
      // Tested after the run, so even a limit of 0 lets one run through.
      if (limit_mode == 2 && i >= limit) break;
    }
  } catch (const std::exception& e) {
    cerror("%s runner on device %d failed: %s", stem.c_str(), device, e.what());
    if (!registered) CountFailed(1);
  }
  // The context is destroyed before the tensors it ran on are released.
  ctx.reset();
  ReleaseData(inputs);
  ReleaseData(outputs);
}

}  // namespace

// Fills the device memory of each tensor with zeros through a temporary mapping. A tensor that
// cannot be mapped is skipped and keeps its contents.
void ResetTensors(std::vector<TensorList>& sets) {
  for (auto& list : sets) {
    for (auto& t : list) {
      HX_DeviceMem mem = t.DeviceMem();
      if (DeviceMemMap(mem)) {
        std::memset(mem.vir_address, 0, mem.mem_size);
        DeviceMemUnmap(mem);
      }
    }
  }
}

// Returns 32 hex digits over the whole memory block, or an empty string when the memory cannot be
// mapped.
std::string GetTensorMd5(hx_rt::Tensor& tensor) {
  HX_DeviceMem mem = tensor.DeviceMem();
  if (!DeviceMemMap(mem)) return std::string();
  const std::string text =
      MD5::toHex(MD5::hash(static_cast<const unsigned char*>(mem.vir_address), mem.mem_size));
  DeviceMemUnmap(mem);
  return text;
}

// The first call, with an empty reference, only stores the digests. Later calls compare set by set
// and print each difference, but neither stop the run nor update the reference.
void CheckIOMd5(std::vector<TensorList>& sets, std::vector<std::vector<std::string>>& reference,
                std::string_view tag) {
  if (reference.empty()) {
    for (auto& list : sets) {
      std::vector<std::string> digests;
      for (auto& t : list) digests.push_back(GetTensorMd5(t));
      reference.push_back(std::move(digests));
    }
    return;
  }
  for (size_t i = 0; i < sets.size(); ++i) {
    for (size_t j = 0; j < sets[i].size(); ++j) {
      const std::string cur = GetTensorMd5(sets[i][j]);
      // A tensor without a stored digest is compared with an empty string, so it is reported
      // instead of being read out of range.
      const std::string src = (i < reference.size() && j < reference[i].size()) ? reference[i][j] : std::string();
      if (cur == src) continue;
      // Held for the whole block, so that reports from several threads do not mix.
      std::lock_guard<std::mutex> lock(acc_print);
      std::cout << "------------- [ERROR] " << tag << " do not match! -------------" << std::endl;
      std::cout << "src: " << src << std::endl;
      std::cout << "cur: " << cur << std::endl;
      std::cout << std::string(65, '-') << std::endl;
    }
  }
}

// Worker for one model on one device: loads the model once, starts one RunnerBody thread per
// stream, joins them and only then releases the model.
void ModelThreadSync(const std::string& model, int device, int streams, int batch, int limit_mode, int limit,
                     const std::vector<std::string>& input_files, int znc, const std::string& iv, int src_len,
                     bool acc_debug) {
  const int runners = std::max(streams, 0);
  cinfo(znc ? "Znc - mode sync infer start dev_id: %d load model: %s"
            : "Graph - mode sync infer start dev_id: %d load model: %s",
        device, model.c_str());
  const std::string stem = SafeStem(model);
  LoadedModel loaded;
  bool ok = false;
  try {
    ok = LoadForWorker(model, device, znc, iv, src_len, true, stem, &loaded);
  } catch (const std::exception& e) {
    cerror("%s: %s", model.c_str(), e.what());
  }
  if (!ok) {
    // The driver expects one report per stream, and none of these runners will start, so all are
    // counted here.
    CountFailed(runners);
    infer_finish.store(NowNs());
    return;
  }
  cinfo("%d start model runner...", device);
  std::vector<std::thread> threads;
  for (int s = 0; s < runners; ++s) {
    try {
      threads.emplace_back(RunnerBody, device, loaded.model, loaded.zno, stem, batch, limit_mode,
                           static_cast<unsigned long>(std::max(limit, 0)), std::cref(input_files), acc_debug);
    } catch (const std::exception& e) {
      cerror("cannot start a runner: %s", e.what());
      // With 4 streams and a failure at s = 2, two runners report for themselves and two are
      // counted here, which makes the expected 4.
      CountFailed(runners - s);
      break;
    }
  }
  // The runners use loaded.model and contexts built on it, so all must have ended before the model
  // is released below.
  for (auto& t : threads) t.join();
  cinfo("dev %d infer %s sucess", device, model.c_str());
  infer_finish.store(NowNs());
  if (loaded.graph && loaded.model) loaded.graph->ReleaseModel(loaded.model);
  cinfo("dev %d relese model %s sucess", device, model.c_str());
}

// Worker for one model on one device: this thread submits runs while a completion thread waits for
// them in submission order. A queue bounded by streams links the two, and the pair counts as a
// single runner at the barrier.
void ModelThreadAsync(const std::string& model, int device, unsigned long streams, int batch, int limit_mode,
                      int limit, const std::vector<std::string>& input_files, int znc, const std::string& iv,
                      int src_len, bool acc_debug) {
  cinfo(znc ? "Znc - mode async infer start dev_id: %d load model: %s"
            : "Graph - mode async infer start dev_id: %d load model: %s",
        device, model.c_str());
  std::error_code ec;
  if (!std::filesystem::exists(model, ec)) {
    std::cout << model << " does not exist!" << std::endl;
    CountFailed(1);
    return;
  }
  const std::string stem = SafeStem(model);
  LoadedModel loaded;
  bool ok = false;
  try {
    ok = LoadForWorker(model, device, znc, iv, src_len, false, stem, &loaded);
  } catch (const std::exception& e) {
    cerror("%s: %s", model.c_str(), e.what());
  }
  if (!ok) {
    CountFailed(1);
    return;
  }
  std::printf("%s model loaded...\n", model.c_str());

  // Twice as many slots as runs in flight, so a slot is free again before its next turn. With 2
  // streams there are 4 slots: run 4 takes slot 0 when at most run 3 is still in flight.
  const size_t slots = 2 * std::max<unsigned long>(streams, 1);
  std::vector<hx_rt::TensorGroups> ring_in(slots), ring_out(slots);
  std::unique_ptr<hx_rt::Context> ctx;
  // Shared by every exit from here on. It may run only while no run is in flight, and it drops the
  // context before the model that the context was built on.
  auto release = [&] {
    for (size_t s = 0; s < slots; ++s) {
      ReleaseData(ring_in[s]);
      ReleaseData(ring_out[s]);
    }
    ctx.reset();
    if (loaded.graph && loaded.model) loaded.graph->ReleaseModel(loaded.model);
  };

  hx_rt::ModelIOInfo io;
  try {
    if (loaded.zno) {
      if (!GetZnoIOInfo(*loaded.zno, &io)) {
        cerror("Get model info is error!");
        CountFailed(1);
        release();
        return;
      }
    } else {
      io = loaded.model->GetIOInfo();
      ctx = std::make_unique<hx_rt::Context>(loaded.model, 1, false, nullptr);
    }
    for (size_t s = 0; s < slots; ++s) {
      if (!PrepareSets(device, io, batch, input_files, acc_debug, &ring_in[s], &ring_out[s])) {
        CountFailed(1);
        release();
        return;
      }
    }
  } catch (const std::exception& e) {
    cerror("%s on device %d: %s", model.c_str(), device, e.what());
    CountFailed(1);
    release();
    return;
  }

  const Counters counters = RegisterCounters(stem, device);
  const std::string tag = stem + "_" + std::to_string(device);

  // Runs in flight, in submission order. The extra value (graph) or the
  // parameter block (model file) of a run lives until its wait has returned.
  struct Pending {
    int64_t id;
    std::unique_ptr<hx_rt::Value> extra;
    std::unique_ptr<hx_rt::Params> params;
  };
  std::deque<Pending> queue;
  std::mutex queue_mtx;
  std::condition_variable not_empty, not_full;
  // True while more runs may be submitted; the completion thread leaves once it is false and the
  // queue is empty.
  std::atomic<bool> running{true};
  // Set when a wait fails: submitting stops, the completion thread still
  // waits for every run already submitted.
  std::atomic<bool> aborted{false};
  // Maps a run's id to its ring slot, so that the completion thread can find the outputs to check;
  // filled only with acc_debug.
  std::map<int64_t, size_t> slot_of;
  std::mutex slot_mtx;
  std::vector<std::vector<std::string>> in_ref, out_ref;

  std::thread completion([&] {
    WaitForStart();
    for (;;) {
      std::unique_lock<std::mutex> lock(queue_mtx);
      if (queue.empty()) {
        // The queue is tested under its lock, and running is cleared only after the last push, so
        // empty and not running means that every run was waited for.
        if (!running.load()) return;
        not_empty.wait_for(lock, std::chrono::milliseconds(100));
        continue;
      }
      // Only the id is read; the entry stays queued during the wait. That keeps its parameters
      // alive and lets the run count against the in-flight bound.
      const int64_t id = queue.front().id;
      // Released during the wait so that the submitting thread can add further runs.
      lock.unlock();
      bool ok_run = false;
      if (loaded.zno) {
        hx_rt::Params q;
        q.args.SetInt(id);
        ok_run = loaded.zno->CallFunc("asyncwait", q) == HX_SUCCESS;
        // RunFailed comes before the aborted test, so each failure is recorded but only the first
        // is printed.
        if (!ok_run && RunFailed() && !aborted.load()) cerror("Cannot get func asyncwait!");
      } else {
        const HX_ErrorCode st = ctx->AsyncWait(static_cast<uint32_t>(id));
        ok_run = st == HX_SUCCESS;
        if (!ok_run && RunFailed() && !aborted.load()) {
          cerror("%s run failed on device %d, status: %d", stem.c_str(), device, static_cast<int>(st));
        }
      }
      // Set before the notification below, so a submitter blocked on a full queue wakes up and
      // sees it.
      if (!ok_run) aborted.store(true);
      if (acc_debug) {
        size_t s = 0;
        bool found = false;
        {
          std::lock_guard<std::mutex> sl(slot_mtx);
          auto it = slot_of.find(id);
          if (it != slot_of.end()) {
            s = it->second;
            found = true;
            slot_of.erase(it);
          }
        }
        if (found && ok_run) CheckIOMd5(ring_out[s], out_ref, tag + " outputs ");
      }
      lock.lock();
      // Removed only after the wait and the output check, because removal lets the submitter move
      // on towards reusing the slot.
      queue.pop_front();
      not_full.notify_one();
      lock.unlock();
      if (ok_run) counters.Add(batch);
    }
  });

  g_inited_count.fetch_add(1);
  WaitForStart();
  const std::vector<hx_rt::TensorGroups> pristine_out = ring_out;
  const unsigned long in_flight = std::max<unsigned long>(streams, 1);
  unsigned long i = 0;
  for (;;) {
    if (!g_running.load() || aborted.load()) break;
    {
      std::unique_lock<std::mutex> lock(queue_mtx);
      // The bound is on queued entries, including the one being waited for. A failed run ends this
      // wait too, hence the second test of aborted after it.
      not_full.wait(lock, [&] { return queue.size() < in_flight || aborted.load(); });
    }
    if (aborted.load()) break;
    const size_t s = i % slots;
    // Restores the slot's outputs as allocated, since an earlier round may have changed them.
    ring_out[s] = pristine_out[s];
    if (acc_debug) {
      CheckIOMd5(ring_in[s], in_ref, tag + " inputs ");
      ResetTensors(ring_out[s]);
    }
    Pending entry;
    entry.extra = std::make_unique<hx_rt::Value>();
    if (loaded.zno) {
      entry.params = std::make_unique<hx_rt::Params>();
      entry.params->args["input"] = GroupsValue(ring_in[s]);
      entry.params->args["output"] = GroupsValue(ring_out[s]);
      if (loaded.zno->CallFunc("asyncrun", *entry.params) != HX_SUCCESS) {
        cerror("Cannot get func asyncrun!");
        break;
      }
      entry.id = entry.params->result.IsInt() ? entry.params->result.Int() : -1;
    } else {
      entry.id = ctx->AsyncRun(ring_in[s], ring_out[s], *entry.extra);
    }
    if (acc_debug) {
      std::lock_guard<std::mutex> sl(slot_mtx);
      // Recorded before the entry is queued; otherwise the completion thread could finish the run
      // without finding its slot and skip the check.
      slot_of[entry.id] = s;
    }
    {
      std::lock_guard<std::mutex> lock(queue_mtx);
      queue.push_back(std::move(entry));
      not_empty.notify_one();
    }
    ++i;
    // Counts submitted runs. The ones still in flight at this point are waited for below and
    // counted as they complete.
    if (limit_mode == 2 && i >= static_cast<unsigned long>(std::max(limit, 0))) break;
  }
  running.store(false);
  {
    std::lock_guard<std::mutex> lock(queue_mtx);
    not_empty.notify_all();
  }
  // Joined before release(), because runs still in flight use the ring tensors and the context.
  completion.join();
  cinfo("dev %d infer %s success", device, model.c_str());
  infer_finish.store(NowNs());
  release();
  cinfo("dev %d relese model %s sucess", device, model.c_str());
}

namespace {

// The monitor waits out its second here, woken at the end of the
// measurement, so that a stop (a signal above all) is not held back by up to
// a second before the statistics.
std::mutex g_monitor_mu;
std::condition_variable g_monitor_wake;

// The workers stop starting runs, and the monitor wakes.
void EndMeasurement() {
  g_running.store(false);
  // Taking the lock after clearing the flag closes the gap between the monitor's test and its
  // sleep, where the notification would be lost.
  std::lock_guard<std::mutex> lock(g_monitor_mu);
  g_monitor_wake.notify_all();
}

// The end of the measurement (its duration or a signal): the workers stop
// starting runs, and the runs under way stop at their next layer or loop
// pass, so that a run that lasts does not hold the statistics back. Such a
// run is not counted.
void StopMeasurement() {
  // The flag must fall first: runs interrupted by the next call then return to a false g_running
  // and are not recorded as failures.
  EndMeasurement();
  rt_graph::StopAllRuns();
}

// Wakes about once a second until the measurement ends: takes each device's progress, keeps the
// highest rate in max_fps, prints at the chosen interval and, in limit mode 1, stops the
// measurement when the time is up.
void Monitor(const std::vector<int>& devices, int print_interval, int64_t start, int limit, int limit_mode,
             float* max_fps) {
  std::vector<std::deque<int32_t>> windows(devices.size());
  int c = 0;
  while (g_running.load()) {
    {
      std::unique_lock<std::mutex> lock(g_monitor_mu);
      g_monitor_wake.wait_for(lock, std::chrono::seconds(1), [] { return !g_running.load(); });
    }
    // With an interval of 5, c runs 0, 1, 2, 3, 4, 5, so the sixth pass prints; c then restarts at
    // 1 and every fifth pass after that prints.
    const bool print = print_interval != 0 && c == print_interval;
    c = print ? 1 : (c % 100) + 1;
    int64_t sum = 0, span = 0;
    for (size_t i = 0; i < devices.size(); ++i) {
      const int32_t count = infered.at(devices[i]).load();
      // A device without a completed run adds nothing to its window, which therefore starts
      // filling with its first results.
      if (count == 0 || !g_running.load()) continue;
      const int64_t now = NowNs();
      int64_t n = 0, t = 0;
      // With 15 earlier counts stored, the oldest is about 15 passes old, so the rate covers the
      // last 15 s, in microseconds. Before that it covers everything since the start.
      if (windows[i].size() >= 15) {
        n = count - windows[i].front();
        windows[i].pop_front();
        t = 15000000;
      } else {
        n = count;
        t = (now - start) / 1000;
      }
      windows[i].push_back(count);
      // Devices run side by side, so their samples are added up but divided by one common time,
      // the longest of them.
      span = std::max(span, t);
      sum += n;
      if (print) {
        std::cout << "==== infered[" << devices[i] << "]: " << n << ", time cost: " << static_cast<float>(t) / 1000
                  << " ms, ";
        if (n > 0) {
          std::cout << "avg " << static_cast<float>(t) / static_cast<float>(n) / 1000 << " ms ====" << std::endl;
        } else {
          std::cout << "no run completed ====" << std::endl;
        }
      }
    }
    // Elapsed seconds. Without devices a huge value stands in, which exceeds a time limit at once.
    const float h = devices.empty() ? 9223372036854775807.0f / 1000000
                                    : static_cast<float>((NowNs() - start) / 1000) / 1000000;
    if (limit != -1 && limit_mode == 1 && static_cast<float>(limit) < h) StopMeasurement();
    // Samples per second from microseconds: 300 samples in 15000000 us give 20. Without samples
    // this is 0 / 0, a NaN, and the comparison below leaves max_fps as it was.
    const float fps = static_cast<float>(sum) / static_cast<float>(span) * 1000000;
    if (fps > *max_fps) *max_fps = fps;
    if (print && sum > 0 && g_running.load()) std::cout << "==== real time fps: " << fps << std::endl;
    // Read without the mutex, which is possible because no entry is inserted after the barrier has
    // opened; the counts themselves are atomic.
    for (auto& kv : model2infered) {
      uint32_t total = 0;
      for (auto& dc : kv.second) total += dc.second.load();
      if (print) {
        std::cout << "++++ total fps[" << static_cast<int>(h) << "(s)]: " << kv.first << " "
                  << static_cast<float>(total) / h << " ++++" << std::endl;
      }
    }
  }
}

}  // namespace

// Starts the sampler and one worker per device and model, waits until every runner has reported,
// opens the barrier, then joins everything before it reads the results. Returns 1 when a model
// could not be prepared or nothing was completed, with an exception for signals.
int ZnoStability(const std::vector<int>& devices, int limit, int limit_mode, unsigned long streams, int batch,
                 const std::vector<std::string>& models, const std::vector<std::string>& input_files,
                 bool infer_sync, int znc, const std::vector<std::string>& ivs, const std::vector<int>& src_len,
                 int print_interval, bool acc_debug, int run_limit) {
  // The workers count runs; the monitor watches the clock.
  int worker_limit = limit, worker_mode = limit_mode;
  // In time mode a run limit is handed to the workers as mode 2, while the monitor keeps the time
  // limit. With 60 s and 500 runs, each runner stops at whichever comes first.
  if (limit_mode == 1 && run_limit > 0) {
    worker_limit = run_limit;
    worker_mode = 2;
  }
  std::vector<std::vector<float>> usage;
  std::thread sampler(GetDeviceUsage2, devices, std::ref(g_running), std::ref(usage), print_interval);

  // Every device's counter exists before any worker starts, so that workers
  // only ever look entries up.
  for (int d : devices) infered[d].store(0);
  std::vector<std::thread> workers;
  int32_t expected = 0;
  for (int d : devices) {
    for (size_t j = 0; j < models.size(); ++j) {
      const std::string iv = j < ivs.size() ? ivs[j] : std::string();
      const int len = j < src_len.size() ? src_len[j] : 0;
      // The number of reports this worker will make: one per stream in sync mode, a single one in
      // async mode.
      const int32_t slots = infer_sync ? static_cast<int32_t>(streams) : 1;
      try {
        if (infer_sync) {
          workers.emplace_back(ModelThreadSync, models[j], d, static_cast<int>(streams), batch, worker_mode,
                               worker_limit, std::cref(input_files), znc, iv, len, acc_debug);
        } else {
          workers.emplace_back(ModelThreadAsync, models[j], d, streams, batch, worker_mode, worker_limit,
                               std::cref(input_files), znc, iv, len, acc_debug);
        }
        // Added only once the thread exists; a worker that could not start will never report, and
        // only marks the load as failed.
        expected += slots;
      } catch (const std::exception& e) {
        cerror("cannot start a worker: %s", e.what());
        g_load_failed.store(true);
      }
    }
  }

  // Every runner either registers or counts itself failed, so this wait ends.
  int sleeps = 0;
  while (!g_start_flag.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // 100 sleeps of 10 ms, so the progress line appears about once a second.
    if (++sleeps == 100) {
      std::printf("%d / %d thread launched, please wait...\n", g_inited_count.load(), expected);
      std::fflush(stdout);
      sleeps = 0;
    }
    if (g_inited_count.load() + g_failed_count.load() >= expected) break;
  }
  const bool failed = g_load_failed.load();
  // Cleared before the barrier opens, so that the runners which did get ready leave without
  // starting a run.
  if (failed) g_running.store(false);
  g_start_flag.store(true);
  const int64_t start = NowNs();
  float max_fps = 0.0f;
  std::thread monitor;
  if (!failed) {
    std::cout << "threads all was launched, infer start..." << std::endl;
    StartGetDeviceInfo();
    monitor = std::thread(Monitor, std::cref(devices), print_interval, start, limit, limit_mode, &max_fps);
  }

  for (auto& w : workers) w.join();
  // Workers that stopped at their run limit leave g_running true; the sampler and the monitor end
  // only when it is cleared.
  EndMeasurement();
  StopGetDeviceInfo();
  sampler.join();
  // The monitor writes to max_fps on this stack and reads devices by reference, so it must end
  // before either is used further or goes away.
  if (monitor.joinable()) monitor.join();

  if (failed) {
    std::cerr << "zno_executor: a model could not be loaded or prepared; no measurement was made" << std::endl;
    return 1;
  }

  std::cout << "--------------------------------- zno list ---------------------------------" << std::endl;
  for (const auto& m : models) std::cout << m << std::endl;
  std::cout << "--------------------------------- statistics ---------------------------------" << std::endl;
  // Nanoseconds to milliseconds, from the opened barrier to the last worker's finish.
  const float total = static_cast<float>((infer_finish.load() - start) / 1000) / 1000;
  float fps = 0.0f;
  int64_t completed = 0;
  for (size_t i = 0; i < devices.size(); ++i) {
    const int32_t n = infered.at(devices[i]).load();
    completed += n;
    std::vector<float> u = i < usage.size() ? usage[i] : std::vector<float>(kUsageFields, 0.0f);
    // No completed run has no average time (0 runs would make it inf).
    char avg[48] = "no run completed";
    if (n > 0) std::snprintf(avg, sizeof avg, "avg %f ms", total / static_cast<float>(n));
    std::printf(
        "device[%d]: infered %d, total %f ms, %s, max te %f, max ve %f, avg te %f , avg ve %f , max cpu %f, "
        "avg cpu %f, max mem %.3f (MB)\n",
        devices[i], n, total, avg, u[kMaxTe], u[kMaxVe], u[kAvgTe], u[kAvgVe], u[kMaxCpu], u[kAvgCpu],
        u[kMaxMem] / 1024 / 1024);
    // 2000 samples in 10000 ms add 200 fps. The devices' rates are summed, and the average time
    // printed below is 1000 / 200 = 5 ms.
    if (total != 0.0f) fps += static_cast<float>(n) / total * 1000;
  }
  // Keeps the maximum from falling below the average, for example when the run ended before the
  // monitor saw any progress.
  if (!(max_fps > fps)) max_fps = fps;
  if (fps != 0.0f && !usage.empty()) {
    std::printf("fps avg: %.2f, fps max: %.2f, infer avg: %.2f ms, cpu avg: %.2f %%\n", fps, max_fps, 1000 / fps,
                100 * usage.back()[kAvgCpu]);
  } else if (completed == 0) {
    std::printf("fps avg: no run completed\n");
  }
  std::fflush(stdout);
  // A run ended by a signal has its status from the signal (SIGINT: 0 once
  // the statistics are out) unless its runs failed; a measurement that
  // reached its bound without one completed run measured nothing.
  if (completed == 0 && (!g_interrupted.load() || g_run_failed.load())) {
    std::cerr << "zno_executor: no device completed a run";
    if (limit != -1 && limit_mode == 1) std::cerr << " within the " << limit << " s of the measurement";
    std::cerr << std::endl;
    return 1;
  }
  return 0;
}

void InstallInterruptHandler() {
  const SignalHandle::SignalCallback stop = [](int sig) {
    int none = 0;
    // Succeeds only while the value is 0, so a second signal does not replace the first.
    g_stop_signal.compare_exchange_strong(none, sig);
    g_interrupted.store(true);
    StopMeasurement();
    // Give the driver time to stop its workers and print the statistics;
    // main then ends the process with its own status. Should that not
    // happen in time, the reactions connected before this one end it (the
    // hub's own for SIGINT, main's for SIGTERM and SIGHUP).
    for (int i = 0; i < 600 && !g_report_done.load(); ++i) {
      // 600 waits of 100 ms give the driver about 60 s.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    while (g_report_done.load()) std::this_thread::sleep_for(std::chrono::seconds(1));
  };
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) SignalHandle::Connect(stop, sig);
}

int StopStatus() {
  const int sig = g_stop_signal.load();
  // SIGTERM (15) gives 143 and SIGHUP (1) gives 129; SIGINT and no signal at all give 0.
  return sig == SIGTERM || sig == SIGHUP ? 128 + sig : 0;
}

// Ends the interrupt handler's timed wait; the handler then holds on until the process exits, so
// that the reactions connected earlier do not end it first.
void ReportDone() { g_report_done.store(true); }

}  // namespace zno_stability

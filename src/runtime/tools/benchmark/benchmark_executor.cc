// Accuracy mode driver and inference workers (benchmark_executor.h).
#include "benchmark_executor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/logging.h"
#include "hx_rt/hx_rt.h"
#include "mmz_helper.h"
#include "utils.h"

namespace fs = std::filesystem;
using namespace runtime::log;

namespace zno_executor {

namespace {

// Held while one item is scored and its lines printed, by every worker of
// every device.
std::mutex mu_;
// Guards the accuracy map.
std::mutex acc_map_mtx;

// Queue bound: model batches read ahead of the workers, per device run.
constexpr size_t kQueueLimit = 20;

// Settings shared read-only by the workers of one device run. DeviceThread fills it once, before
// any worker exists, and it outlives them because AccuracyInferRun joins its threads before it
// returns, so no lock guards it.
struct RunConfig {
  std::string name;
  int device = 0;
  int accuracy_eval = 0;
  int model_batch = 1;
  int batch_size = 1;
  bool acc_debug = false;
  bool infer_sync = true;
  std::string output_dir;
};

// State of one accuracy run (one model on one device).
struct RunState {
  // Filled by PushAccuracyInputs and drained by Collect, with each access under queue_mutex. One
  // entry is one model batch, so with model_batch 4 a full queue of 20 entries stands for up to 80
  // samples.
  std::deque<AccuracyItem> sample_queue;
  std::mutex queue_mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  // Turns false once, after all producers are joined. "Not producing and queue empty" is therefore
  // final: no item can arrive after a thread has seen that state.
  bool producing = true;  // under queue_mutex
  // Counts samples when Score runs and queue items (model batches) when WriteOutputs runs, so the
  // averages printed from it are per sample in the first case and per model batch in the second.
  std::atomic<int32_t> infer_count{0};
  std::atomic<int32_t> right_count{0};
  // Sum of the RunItems times of all workers. Two workers that run side by side for 1 s add 2 s,
  // so this can exceed the wall time.
  std::atomic<uint64_t> infer_time_us{0};
  // Start gate: workers sleep until it is set, while producers already fill the queue.
  std::atomic<bool> infer_enable{false};
  // Set when the run cannot go on (an unreadable sample, no worker left):
  // producers and workers stop and the run fails.
  std::atomic<bool> abort{false};
  // Model runs that did not succeed. They do not stop the other workers, but one is enough to make
  // the device result kFailed.
  std::atomic<int32_t> failed_runs{0};
  // Problems around the model runs: loading samples, preparing tensors, starting threads, writing
  // outputs. Some of these also call Abort; a failed output write only counts, and the run goes
  // on.
  std::atomic<int32_t> failures{0};
  // Raised by the starting thread before each worker is created and lowered by the worker as it
  // leaves, so the worker that takes it from 1 to 0 knows it is the last.
  std::atomic<int32_t> active_workers{0};

  // Taking queue_mutex between the store and the notifications closes a gap: a thread that has
  // tested its wait condition but does not yet sleep still holds the mutex, so it cannot miss the
  // wake-up. The caller must not hold queue_mutex, or it would deadlock on itself.
  void Abort() {
    abort.store(true);
    std::lock_guard<std::mutex> lock(queue_mutex);
    not_full.notify_all();
    not_empty.notify_all();
  }
};

// strtol stops at the first character that is not part of the number: "285" and "285x" both give
// 285, and text with no leading number gives 0.
int64_t LabelNumber(const std::string& label) { return std::strtol(label.c_str(), nullptr, 10); }

// Stacks the samples' arrays of one input (model batch > 1) at byte offset
// k * S, S being the first sample's size; every sample must have that size.
void Stack(AccuracyItem& item, size_t j, size_t k, const cnpy111::NpyArray& a, uint64_t model_batch,
           const std::string& file) {
  // The first sample allocates the full batch array for input j; later samples only copy into it.
  // Only the first dimension grows: a shape of {1,3,224,224} with model_batch 4 becomes
  // {4,3,224,224}. A scalar has no first dimension to grow.
  if (k == 0) {
    if (a.shape.empty()) throw std::runtime_error(file + ": a scalar array cannot be stacked into a model batch");
    std::vector<uint64_t> shape = a.shape;
    uint64_t first = 0, count = 1, bytes = 0;
    if (__builtin_mul_overflow(shape[0], model_batch, &first)) throw std::runtime_error(file + ": array too large");
    shape[0] = first;
    // The element count and the byte size are multiplied out with overflow checks before the array
    // is constructed, so a huge shape in a file ends in an error and not in a wrapped, too small
    // buffer.
    for (uint64_t d : shape) {
      if (__builtin_mul_overflow(count, d, &count)) throw std::runtime_error(file + ": array too large");
    }
    if (__builtin_mul_overflow(count, a.word_size, &bytes)) throw std::runtime_error(file + ": array too large");
    item.arrays.emplace_back(shape, a.word_size, a.fortran_order);
    item.arrays.back().byte_order = a.byte_order;
    item.arrays.back().kind = a.kind;
  }
  // Arrays are appended in the order of j during k == 0, so index j is valid only if the first
  // sample had at least j + 1 files.
  if (j >= item.arrays.size()) throw std::runtime_error(file + ": the first sample of the batch has fewer files");
  cnpy111::NpyArray& dst = item.arrays[j];
  // The division is exact because the first dimension carries the factor model_batch. For
  // {4,3,224,224} with 4-byte elements the array has 2408448 bytes, so each sample has 602112 and
  // sample k = 2 starts at byte 1204224.
  const uint64_t per_sample = dst.num_bytes() / model_batch;
  // The equality also protects the memcpy below: a larger sample would run into its neighbour or
  // past the end of the array.
  if (a.num_bytes() != per_sample) {
    throw std::runtime_error(file + ": " + std::to_string(a.num_bytes()) + " bytes, but the first sample of the batch has " +
                             std::to_string(per_sample));
  }
  std::memcpy(dst.data->data() + k * per_sample, a.data->data(), per_sample);
}

// Every file is checked against its model input (element type, shape with
// the model batch stacked, byte order, memory order) before it is queued, so
// a sample that does not suit the model ends the run before any model run.
void PushAccuracyInputs(RunState& run, const std::vector<std::vector<std::string>>& samples, uint64_t first,
                        uint64_t end, uint64_t model_batch, int accuracy_eval, bool repeat,
                        const hx_rt::ModelIOInfo& io) {
  {
    // The line is built first and written with one insertion, since several producers start at the
    // same time and would otherwise mix their pieces.
    std::ostringstream os;
    os << "++++++++ input beginning, from " << first << " to " << end << ", model: " << (repeat ? 1 : 0) << "\n";
    std::cout << os.str() << std::flush;
  }
  const uint64_t last = std::min<uint64_t>(end, samples.size());
  try {
    // Each step builds one queue item from up to model_batch samples. With first 8, last 10 and
    // model_batch 4, the item holds only samples 8 and 9: its arrays keep the full batch shape,
    // but it has two names, and Score uses the number of names to leave the unused places out.
    for (uint64_t cur = first; cur < last && !run.abort.load(); cur += model_batch) {
      AccuracyItem item;
      for (uint64_t k = 0; k < model_batch && cur + k < last; ++k) {
        const auto& files = samples[cur + k];
        for (size_t j = 0; j < files.size(); ++j) {
          // The first file names the whole sample, so a sample with several inputs still adds one
          // name, and names[k] stays in step with place k of the batch.
          if (j == 0) {
            const std::string stem = fs::path(files[j]).stem().string();
            item.names.emplace_back(stem, SampleLabel(stem, accuracy_eval, files.size()));
          }
          // Checked before the file is loaded, which also guarantees that j is a valid input index
          // of io in the mismatch check.
          if (files.size() != io.input_types.size()) {
            throw std::runtime_error(files[j] + ": a sample of " + std::to_string(files.size()) +
                                     " file(s) for a model of " + std::to_string(io.input_types.size()) +
                                     " inputs (see --input-number)");
          }
          cnpy111::NpyArray a = cnpy111::npy_load_named(files[j]);
          const std::string why = NpyInputMismatch(a, io, j, model_batch);
          if (!why.empty()) throw std::runtime_error(files[j] + ": " + why);
          if (model_batch == 1) {
            item.arrays.push_back(std::move(a));
          } else {
            Stack(item, j, k, a, model_batch, files[j]);
          }
        }
      }
      // The lock is taken only after the files are read and checked, so slow disk access does not
      // hold up the workers or the other producers.
      std::unique_lock<std::mutex> lock(run.queue_mutex);
      // Waits for room. The abort test belongs in the condition because after an abort no worker
      // may be left to make room; the item just built is then dropped.
      run.not_full.wait(lock, [&] { return run.sample_queue.size() < kQueueLimit || run.abort.load(); });
      if (run.abort.load()) break;
      run.sample_queue.push_back(std::move(item));
      run.not_empty.notify_one();
    }
  } catch (const std::exception& e) {
    // Stack unwinding has already released the queue lock here, which Abort needs. One bad sample
    // ends the whole run, not just this producer's range.
    std::cerr << "zno_executor: " << e.what() << std::endl;
    run.failures.fetch_add(1);
    run.Abort();
  }
}

// Takes up to batch_size items off the queue; waits in 20 ms slices while
// production goes on. Empty when production has ended and the queue is empty,
// or the run is aborted.
std::vector<AccuracyItem> Collect(RunState& run, int batch_size) {
  // Items are gathered until batch_size is reached. A shorter list comes back only when production
  // has ended with the queue empty, or on an abort, where items already taken are still returned
  // to the caller.
  std::vector<AccuracyItem> items;
  while (static_cast<int>(items.size()) < batch_size && !run.abort.load()) {
    std::unique_lock<std::mutex> lock(run.queue_mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    // The result of the wait is not used; the state is tested again below, still under the lock. A
    // timeout with an empty queue leads to another round while producing is set, and the lock is
    // released between rounds.
    run.not_empty.wait_until(lock, deadline, [&] { return !run.sample_queue.empty() || run.abort.load(); });
    if (run.abort.load()) break;
    if (run.sample_queue.empty()) {
      if (run.producing) continue;
      break;
    }
    items.push_back(std::move(run.sample_queue.front()));
    run.sample_queue.pop_front();
    run.not_full.notify_one();
  }
  return items;
}

// Compares the class found for each sample with the number in its label. A failed run (ok false)
// still counts all its samples in infer_count but adds nothing to right_count, so failures lower
// the accuracy; outputs is not read in that case.
void Score(RunState& run, const RunConfig& cfg, const std::vector<TensorList>& outputs,
           const std::vector<std::vector<std::pair<std::string, std::string>>>& names, bool ok) {
  for (size_t it = 0; it < names.size(); ++it) {
    // Worked out before mu_ is taken, so workers evaluate in parallel and wait for each other only
    // while counting and printing.
    const std::vector<int> classes = ok ? ClassifierResultProcess(outputs[it]) : std::vector<int>{};
    std::lock_guard<std::mutex> lock(mu_);
    // A partly filled model batch yields more classes than names: with 2 names and 4 classes only
    // the first 2 are scored.
    const size_t n_samples = ok ? std::min(names[it].size(), classes.size()) : names[it].size();
    for (size_t s = 0; s < n_samples; ++s) {
      // fetch_add returns the old value, so n is this sample's own number, starting at 1. Scoring
      // threads change both counters under mu_, so right and n match in the progress line below.
      const int32_t n = run.infer_count.fetch_add(1) + 1;
      if (ok) {
        const auto& [stem, label] = names[it][s];
        const bool right = static_cast<int32_t>(LabelNumber(label)) == classes[s];
        if (cfg.acc_debug) {
          std::cout << (right ? "[right] " : "[error] ") << stem << ":" << label << " vs " << classes[s] << std::endl;
        }
        if (right) run.right_count.fetch_add(1);
      }
      if (n % 10 == 0) {
        const int32_t right = run.right_count.load();
        std::cout << "**** [" << cfg.name << "] Top1 accuracy is : "
                  << static_cast<float>(right) / static_cast<float>(n) << ", " << right << "/" << n << " ****"
                  << std::endl;
      }
    }
  }
}

// Writes one .npy file per output tensor. Problems are counted in run.failures and the remaining
// outputs are still tried; only a missing output directory gives up on the whole call.
void WriteOutputs(RunState& run, const RunConfig& cfg, std::vector<TensorList>& outputs,
                  const std::vector<std::vector<std::pair<std::string, std::string>>>& names) {
  const std::string dir = cfg.output_dir.empty() ? "./output/" + cfg.name : cfg.output_dir;
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) {
      std::cerr << "zno_executor: cannot create output directory " << dir << ": " << ec.message() << std::endl;
      run.failures.fetch_add(1);
      return;
    }
  }
  for (size_t it = 0; it < outputs.size() && it < names.size(); ++it) {
    run.infer_count.fetch_add(1);
    // A stacked item is written as one file named after its first sample. With label "s7", a
    // single output becomes s7.npy and two outputs become s7_0.npy and s7_1.npy.
    const std::string label = names[it].empty() ? std::string("sample") : names[it][0].second;
    if (outputs[it].empty()) {
      std::printf("WARNING: %s's output is empty!\n", names[it].empty() ? "" : names[it][0].first.c_str());
      continue;
    }
    for (size_t o = 0; o < outputs[it].size(); ++o) {
      hx_rt::Tensor& t = outputs[it][o];
      const std::string path =
          dir + "/" + label + (outputs[it].size() > 1 ? "_" + std::to_string(o) : std::string()) + ".npy";
      std::vector<uint64_t> shape;
      bool bad_shape = false;
      // Shape holds signed values, and a negative dimension cast to unsigned would be enormous.
      // The flag keeps such a shape from reaching npy_save.
      for (int64_t d : t.Shape()) {
        if (d < 0) bad_shape = true;
        shape.push_back(static_cast<uint64_t>(d));
      }
      HX_DeviceMem mem = t.DeviceMem();
      // Compared before mapping, because the tensor may carry the shape the run gave it while the
      // block keeps its allocated size; writing more than mem_size would read past the block.
      if (bad_shape || t.Bytes() > mem.mem_size) {
        std::cerr << "zno_executor: output " << o << " of " << label << " does not fit its block, not written"
                  << std::endl;
        run.failures.fetch_add(1);
        continue;
      }
      // npy_save reads through mem.vir_address, so the mapping must be in place before the save
      // and is undone after it, whether the save worked or threw.
      if (!DeviceMemMap(mem)) {
        std::cerr << "zno_executor: cannot map output " << o << " of " << label << std::endl;
        run.failures.fetch_add(1);
        continue;
      }
      // Every element type with a .npy form is written as such; one without
      // (a string or byte output, an unknown code) fails the run.
      const NpyElement npy = NpyElementOf(t.Dtype());
      bool written = npy.kind != 0;
      if (!written) {
        std::cout << "unknown data type: " << static_cast<int>(t.Dtype()) << std::endl;
        std::cerr << "zno_executor: output " << o << " of " << label << " has the element type "
                  << runtime::log::detail::get_enum_name(t.Dtype(), true) << ", which has no .npy form; not written"
                  << std::endl;
        run.failures.fetch_add(1);
      } else {
        try {
          cnpy111::npy_save(path, mem.vir_address, shape, npy.kind, npy.word_size, "w");
        } catch (const std::exception& e) {
          std::cerr << "zno_executor: " << e.what() << std::endl;
          run.failures.fetch_add(1);
          written = false;
        }
      }
      DeviceMemUnmap(mem);
      if (written) std::printf("%s output file: %s.\n", cfg.name.c_str(), path.c_str());
    }
  }
  std::fflush(stdout);
}

// Runs the model on the collected items: a context (graph model) or the
// model file's entry functions (zno). False when the asynchronous start of an
// entry function failed (the worker then ends).
enum class RunOutcome { kOk, kFailed, kStartFailed };

// *us is set on every path and covers the waiting of an asynchronous run as well as the conversion
// of arguments and results. outputs must already hold allocated tensors.
RunOutcome RunItems(const RunConfig& cfg, hx_rt::Context* ctx, hx_rt::Zno* zno, const hx_rt::TensorGroups& inputs,
                    hx_rt::TensorGroups& outputs, uint64_t* us) {
  const auto t0 = std::chrono::system_clock::now();
  // Starts as an error, so a path that never gets a status from the runtime cannot count as
  // success.
  HX_ErrorCode status = HX_UNKNOWN_ERROR;
  RunOutcome outcome = RunOutcome::kOk;
  if (ctx != nullptr) {
    hx_rt::Value extra;
    if (cfg.infer_sync) {
      status = ctx->Run(inputs, outputs, extra);
    } else {
      // Start and wait follow each other directly, so each worker has one run in flight; parallel
      // work comes from having several workers.
      const uint32_t id = ctx->AsyncRun(inputs, outputs, extra);
      status = ctx->AsyncWait(id);
    }
  } else {
    hx_rt::Params p;
    p.args["input"] = hx_rt::detail::ValueConverter<hx_rt::TensorGroups>::From(inputs);
    p.args["output"] = hx_rt::detail::ValueConverter<hx_rt::TensorGroups>::From(outputs);
    // The entry functions run copies of the tensors: the run's outputs, with
    // the shapes it gave them, come back in the arguments ("run") or the
    // result ("asyncwait"). Outputs that do not come back are not the run's.
    auto take_outputs = [&outputs, &status](hx_rt::Value& back, const char* func) {
      hx_rt::TensorGroups ran;
      // A failed call keeps its own status. This function can turn success into failure, but never
      // the reverse.
      if (status != HX_SUCCESS) return;
      // The numbers of groups and of tensors per group must match before anything is copied, since
      // the loop below indexes outputs with the positions of ran.
      if (!hx_rt::detail::ValueConverter<hx_rt::TensorGroups>::To(back, &ran) || ran.size() != outputs.size()) {
        std::cerr << "zno_executor: " << func << " did not give back the run's output tensors" << std::endl;
        status = HX_UNKNOWN_ERROR;
        return;
      }
      for (size_t g = 0; g < ran.size(); ++g) {
        if (ran[g].size() != outputs[g].size()) {
          std::cerr << "zno_executor: " << func << " gave back " << ran[g].size() << " output tensor(s) for "
                    << outputs[g].size() << std::endl;
          status = HX_UNKNOWN_ERROR;
          return;
        }
        // The blocks stay the ones this worker allocated and frees.
        for (size_t i = 0; i < ran[g].size(); ++i) {
          // Takes only the shape and element type from the returned tensor. Keeping the original
          // block means ReleaseData in the worker frees exactly what CreateOutputTensor allocated.
          outputs[g][i] = hx_rt::Tensor(outputs[g][i].DeviceMem(), ran[g][i].Shape(), ran[g][i].Dtype());
        }
      }
    };
    if (cfg.infer_sync) {
      status = zno->CallFunc("run", p);
      if (p.args.IsMap() && p.args.HasKey("output")) {
        take_outputs(p.args["output"], "run");
      } else if (status == HX_SUCCESS) {
        std::cerr << "zno_executor: run did not give back the run's output tensors" << std::endl;
        status = HX_UNKNOWN_ERROR;
      }
    } else if (zno->CallFunc("asyncrun", p) != HX_SUCCESS) {
      cerror("Cannot get func asyncrun!");
      outcome = RunOutcome::kStartFailed;
    } else {
      hx_rt::Params q;
      // The id from asyncrun is handed on to asyncwait; -1 is passed when the result is not an
      // integer.
      q.args.SetInt(p.result.IsInt() ? p.result.Int() : -1);
      status = zno->CallFunc("asyncwait", q);
      take_outputs(q.result, "asyncwait");
    }
  }
  *us = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - t0).count());
  // Checked first because status still holds its initial error here, which would otherwise be
  // reported as kFailed, and the worker would carry on.
  if (outcome == RunOutcome::kStartFailed) return outcome;
  return status == HX_SUCCESS ? RunOutcome::kOk : RunOutcome::kFailed;
}

// One worker (consumer) of a run; ctx for graph models, zno for model files.
void AccuracyWorker(RunState& run, const RunConfig& cfg, hx_rt::Context* ctx, hx_rt::Zno* zno,
                    const hx_rt::ModelIOInfo& io) {
  while (!run.infer_enable.load() && !run.abort.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Each round takes items, builds tensors, runs the model, evaluates and frees. Every way out of
  // a round after the tensors exist must release both groups.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(run.queue_mutex);
      if ((!run.producing && run.sample_queue.empty()) || run.abort.load()) break;
    }
    std::vector<AccuracyItem> items = Collect(run, cfg.batch_size);
    // Not an end condition: the test at the top of the loop decides, under the lock, whether the
    // run is over.
    if (items.empty()) continue;

    hx_rt::TensorGroups inputs, outputs;
    std::vector<std::vector<std::pair<std::string, std::string>>> names;
    bool prepared = true;
    try {
      for (auto& item : items) {
        inputs.push_back(NpyToTensor(cfg.device, item.arrays, io));
        outputs.push_back(CreateOutputTensor(cfg.device, io));
        names.push_back(item.names);
        item.arrays.clear();
      }
      // Output allocation is tested separately here, once for all items, and turned into an
      // exception so that it takes the same clean-up path as a failed input.
      if (!TensorsAllocated(outputs)) throw std::runtime_error("cannot allocate device memory for the outputs");
    } catch (const std::exception& e) {
      std::cerr << "zno_executor: " << e.what() << std::endl;
      prepared = false;
    }
    // The groups may be only partly filled at this point, for example when the third of four items
    // failed; what was pushed so far is released. Unlike a failed model run, this aborts the run
    // for every worker.
    if (!prepared) {
      ReleaseData(inputs);
      ReleaseData(outputs);
      run.failures.fetch_add(1);
      run.Abort();
      break;
    }

    uint64_t us = 0;
    const RunOutcome outcome = RunItems(cfg, ctx, zno, inputs, outputs, &us);
    run.infer_time_us.fetch_add(us);
    if (zno != nullptr && outcome != RunOutcome::kStartFailed) {
      std::printf("==== [%s] Runner run time(%ld batch): %f ms\n", cfg.name.c_str(), static_cast<long>(items.size()),
                  static_cast<double>(us) / 1000 / static_cast<double>(items.size()));
    }
    // The worker ends without scoring, so these samples do not enter infer_count. The others go
    // on; if this was the last worker, the check after the loop ends the run.
    if (outcome == RunOutcome::kStartFailed) {
      run.failed_runs.fetch_add(1);
      ReleaseData(inputs);
      ReleaseData(outputs);
      break;
    }
    const bool ok = outcome == RunOutcome::kOk;
    if (!ok) run.failed_runs.fetch_add(1);
    // A failed run is still scored, so that its samples count as not right, but its outputs are
    // never written to files.
    if (cfg.accuracy_eval == 1) {
      Score(run, cfg, outputs, names, ok);
    } else if (cfg.accuracy_eval == 0 && ok) {
      WriteOutputs(run, cfg, outputs, names);
    }
    // Only now may the blocks go: Score and WriteOutputs read the output tensors.
    ReleaseData(inputs);
    ReleaseData(outputs);
  }
  // The last worker to leave while samples may still come ends the run, so
  // that no producer waits for room for ever.
  if (run.active_workers.fetch_sub(1) == 1) {
    bool pending = false;
    {
      std::lock_guard<std::mutex> lock(run.queue_mutex);
      pending = run.producing || !run.sample_queue.empty();
    }
    // Called outside the block above because Abort takes queue_mutex itself.
    if (pending) run.Abort();
  }
}

// Prints a line about every second while samples are being read. It stops with the producers, not
// with the workers, so its last line can show fewer samples than the final summary.
void Progress(RunState& run, std::chrono::system_clock::time_point start) {
  {
    std::lock_guard<std::mutex> lock(run.queue_mutex);
    if (!run.producing) return;
  }
  for (;;) {
    // A second between lines; the line after the end of production comes at
    // once, so that the device thread, which joins this thread before it
    // takes the run's time, does not wait out the rest of the second.
    const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < next) {
      {
        std::lock_guard<std::mutex> lock(run.queue_mutex);
        if (!run.producing || run.abort.load()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const float n = static_cast<float>(run.infer_count.load());
    // Microseconds summed over all workers: 250000 over 50 counted results prints 250 ms in total
    // and 5 ms on average. The real time cost beside it is wall time since the start.
    const float t = static_cast<float>(run.infer_time_us.load());
    const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start);
    std::cout << "infered: " << run.infer_count.load() << ", time cost: " << t / 1000 << " ms, ";
    if (n > 0) {
      std::cout << "avg " << t / n / 1000 << " ms";
    } else {
      std::cout << "no run completed";
    }
    std::cout << ", real time cost " << real.count() << " ms" << std::endl;
    std::lock_guard<std::mutex> lock(run.queue_mutex);
    if (!run.producing || run.abort.load()) return;
  }
}

// Outcome of one device's run.
enum class DeviceResult { kCompleted, kFailed };

// Lists the samples, splits them among the producers, starts one worker per stream, then joins
// everything in a fixed order and prints the summary. Exactly one of model and zno is set. All
// threads hold references to locals of this function, so none may outlive it.
DeviceResult AccuracyInferRun(const RunConfig& base, hx_rt::Model* model, hx_rt::Zno* zno, const std::string& data_dir,
                              AccMap& acc_map, int iteration, int stream, int repeat, int input_number) {
  const std::string& name = base.name;
  std::cout << (zno ? "znc mode - [" : "Graph mode -[") << name << "] begin to infer[" << repeat << "]..."
            << std::endl;
  std::vector<std::vector<std::string>> samples;
  try {
    GetFileList(data_dir, samples, ".npy", input_number);
  } catch (const std::exception& e) {
    std::cerr << "zno_executor: cannot list " << data_dir << ": " << e.what() << std::endl;
    return DeviceResult::kFailed;
  }
  uint64_t g = samples.size();
  const uint64_t it = static_cast<uint64_t>(static_cast<int64_t>(iteration));
  // 0 means all samples, and so does a value above the number found. A negative value becomes a
  // huge unsigned number in the cast and so also selects all of them.
  if (iteration != 0 && it <= g) g = it;
  if (g == 0) {
    std::cout << "cannot find input file in " << data_dir << "!" << std::endl;
    return DeviceResult::kFailed;
  }
  std::cout << "file number: " << g << std::endl;

  const uint64_t mb = static_cast<uint64_t>(base.model_batch);
  const uint64_t streams = static_cast<uint64_t>(stream);
  uint64_t h = g / streams;
  // Each share is rounded up to whole model batches, so only the end of the list can leave a
  // partly filled one. With g = 10, 3 streams and model_batch 4, h goes from 3 to 4 and the ranges
  // are 0-4, 4-8 and 8-10.
  if (streams != 1 && h % mb != 0) h = (h / mb + 1) * mb;

  // The description is had before the producers start: they check every
  // sample against it.
  hx_rt::ModelIOInfo io;
  if (zno) {
    hx_rt::Params p;
    if (zno->CallFunc("getinfo", p) != HX_SUCCESS ||
        !hx_rt::detail::ValueConverter<hx_rt::ModelIOInfo>::To(p.result, &io)) {
      cerror("Get model info is error!");
      return DeviceResult::kFailed;
    }
  } else {
    io = model->GetIOInfo();
  }

  RunState run;
  std::vector<std::thread> producers;
  std::vector<std::unique_ptr<hx_rt::Context>> contexts;
  std::vector<std::thread> workers;
  // Threads that could not be started end the run; the ones started are
  // still joined below.
  try {
    uint64_t start_idx = 0;
    for (uint64_t i = 0; i < streams; ++i) {
      // The last stream takes whatever is left. With g = 2 and 4 streams h is 0, so the first
      // three ranges are empty and the last one covers both samples.
      const uint64_t end = (i == streams - 1) ? g : std::min(start_idx + h, g);
      producers.emplace_back(PushAccuracyInputs, std::ref(run), std::cref(samples), start_idx, end, mb,
                             base.accuracy_eval, repeat == 1, std::cref(io));
      start_idx = end;
    }
    for (uint64_t i = 0; i < streams; ++i) {
      hx_rt::Context* ctx = nullptr;
      if (!zno) {
        // One context per worker. The vector holds pointers, so the raw ctx given to a thread
        // stays valid when the vector grows.
        contexts.push_back(std::make_unique<hx_rt::Context>(model, 1, false, nullptr));
        ctx = contexts.back().get();
      }
      // Raised before the thread exists; otherwise a worker that leaves quickly could lower the
      // counter first and miss that it was the last one. The catch takes it back when no thread
      // was created.
      run.active_workers.fetch_add(1);
      try {
        workers.emplace_back(AccuracyWorker, std::ref(run), std::cref(base), ctx, zno, std::cref(io));
      } catch (...) {
        run.active_workers.fetch_sub(1);
        throw;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "zno_executor: cannot start the run: " << e.what() << std::endl;
    run.failures.fetch_add(1);
    run.Abort();
  }

  // Also set after a failed start; the workers then leave through the abort flag. The clock starts
  // here, so time spent loading the model is not part of the result.
  run.infer_enable.store(true);
  const auto start = std::chrono::system_clock::now();
  StartGetDeviceInfo();
  std::atomic<bool> sampling{true};
  std::vector<std::vector<float>> usage;
  std::thread usage_thread(GetDeviceUsage2, std::vector<int>{base.device}, std::ref(sampling), std::ref(usage), 1);
  std::thread progress(Progress, std::ref(run), start);

  // The order matters: producers first, then producing turns false, then the workers. Workers
  // leave only once producing is false or the run is aborted, so joining them earlier would wait
  // for ever.
  for (auto& p : producers) p.join();
  {
    std::lock_guard<std::mutex> lock(run.queue_mutex);
    run.producing = false;
    run.not_empty.notify_all();
  }
  for (auto& w : workers) w.join();
  progress.join();
  // The sampling thread runs until this flag is false and fills usage, so it must be joined before
  // usage is read below.
  sampling.store(false, std::memory_order_release);
  StopGetDeviceInfo();
  usage_thread.join();

  // Wall time in microseconds, unlike the summed time in Progress: 2000000 over 400 counted
  // results gives an average of 5 ms, however many workers shared the work.
  const float elapsed = static_cast<float>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - start).count());
  const int32_t right = run.right_count.load();
  const int32_t count = run.infer_count.load();
  std::ostringstream line;
  line << "[" << name << "] finished! ";
  if (base.accuracy_eval != 0) {
    // 0/0 would print "nan" for a stop before the first result came back.
    line << "top1 accuracy is : ";
    if (count > 0) {
      line << static_cast<float>(right) / static_cast<float>(count);
    } else {
      line << "no run completed";
    }
    line << ", " << right << "/" << count << ", ";
  }
  line << "time cost: " << elapsed / 1000 << " ms, ";
  if (count > 0) {
    line << "avg " << elapsed / static_cast<float>(count) / 1000 << " ms";
  } else {
    line << "no run completed";
  }
  if (!usage.empty()) {
    line << ", max te: " << usage[0][kMaxTe] << ", max ve: " << usage[0][kMaxVe] << ", avg te: " << usage[0][kAvgTe]
         << ", avg ve: " << usage[0][kAvgVe];
  }
  std::printf("#### %s ####\n", line.str().c_str());
  std::fflush(stdout);
  // The workers that used these contexts are joined. They must be gone before the function
  // returns, because DeviceThread then releases the model they were created from.
  contexts.clear();
  run.infer_enable.store(false);

  {
    // The device threads share one map and use the same model name, so their results add up in one
    // entry. The total grows by the g samples planned, not by the number that was counted.
    std::lock_guard<std::mutex> lock(acc_map_mtx);
    auto& entry = acc_map[name];
    entry.first += right;
    entry.second += static_cast<int32_t>(g);
  }
  if (run.abort.load() || run.failures.load() > 0) return DeviceResult::kFailed;
  if (run.failed_runs.load() > 0) {
    std::cerr << "zno_executor: " << run.failed_runs.load() << " model run(s) of " << name << " failed on device "
              << base.device << std::endl;
    return DeviceResult::kFailed;
  }
  return DeviceResult::kCompleted;
}

// Fills iv with 16 bytes from the file; false means the message is already printed and the caller
// must not use the buffer.
bool ReadIvFile(const std::string& path, unsigned char iv[16]) {
  std::memset(iv, 0, 16);
  std::string error;
  if (ReadIvBytes(path, iv, &error)) return true;
  cerror("%s", error.c_str());
  return false;
}

// Loads the model for one device and runs it. not_graph chooses between a graph with its own Model
// and a Zno object driven through its entry functions; each device thread loads its own.
DeviceResult DeviceThread(int device, const std::string& model_path, const std::string& data_dir, AccMap& acc_map,
                          int iteration, int stream, int model_batch, int batch_size, int accuracy_eval, int repeat,
                          int input_number, bool acc_debug, bool infer_sync, const std::string& output_dir,
                          int not_graph, const std::string& iv_path, int src_len) {
  RunConfig cfg;
  cfg.name = SafeStem(model_path);
  cfg.device = device;
  cfg.accuracy_eval = accuracy_eval;
  cfg.model_batch = model_batch;
  cfg.batch_size = batch_size;
  cfg.acc_debug = acc_debug;
  cfg.infer_sync = infer_sync;
  cfg.output_dir = output_dir;

  unsigned char iv[16];
  const bool has_iv = !iv_path.empty();
  if (!not_graph) {
    cdebug("Graph mode infer acc test ...");
    hx_rt::Graph graph;
    if (has_iv && !ReadIvFile(iv_path, iv)) {
      cerror("Aes iv file can not open !");
      return DeviceResult::kFailed;
    }
    if (graph.ParserZnoConfig(model_path, has_iv ? iv : nullptr, static_cast<unsigned long>(src_len)) !=
        HX_SUCCESS) {
      cerror("Parase zno config is failed!");
      return DeviceResult::kFailed;
    }
    hx_rt::ModelInfo info = graph.GetModelInfo("main_graph");
    hx_rt::Model* model = nullptr;
    graph.LoadModel(info, device, &model, false, nullptr);
    // The pointer starts as null and serves as the test for a failed load.
    if (model == nullptr) {
      cerror("Graph load model failed!");
      return DeviceResult::kFailed;
    }
    const DeviceResult r =
        AccuracyInferRun(cfg, model, nullptr, data_dir, acc_map, iteration, stream, repeat, input_number);
    graph.ReleaseModel(model);
    return r;
  }
  cdebug(">>> Znc mode infer acc test ...");
  auto zno = std::make_shared<hx_rt::Zno>();
  // Must come before LoadZnoModel, and is skipped when the setting is 0.
  if (ModelLoopPasses() != 0 && zno->SetMaxLoopPasses(ModelLoopPasses()) != HX_SUCCESS) return DeviceResult::kFailed;
  if (has_iv && !ReadIvFile(iv_path, iv)) {
    cerror("Aes iv file can not open !");
    return DeviceResult::kFailed;
  }
  // The length is given explicitly because the bytes may include zeros, which would cut a C string
  // short. The view points into the local array iv, which stays alive for the whole run.
  const std::string_view iv_view = has_iv ? std::string_view(reinterpret_cast<const char*>(iv), 16) : std::string_view();
  if (zno->LoadZnoModel(model_path, device, iv_view, static_cast<unsigned long>(src_len)) != HX_SUCCESS) {
    cerror("Load model failed!");
    return DeviceResult::kFailed;
  }
  return AccuracyInferRun(cfg, nullptr, zno.get(), data_dir, acc_map, iteration, stream, repeat, input_number);
}

}  // namespace

// Uses the last underscore. With accuracy_eval 1, "img_0001_285" gives "285", the expected class.
// Otherwise, with several files per sample, "s7_0" gives "s7", so the input index is dropped. A
// single-file sample, or a stem without an underscore, keeps its whole name.
std::string SampleLabel(const std::string& stem, int accuracy_eval, size_t files_per_sample) {
  const size_t us = stem.rfind('_');
  if (us == std::string::npos) return stem;
  if (accuracy_eval == 1) return stem.substr(us + 1);
  if (files_per_sample > 1) return stem.substr(0, us);
  return stem;
}

// Runs every device in its own thread and returns 0 only if all of them completed, else 1.
int ZnoExecute(const std::vector<int>& devices, const std::string& model_path, const std::string& data_dir,
               AccMap& acc_map, int iteration, int stream, int model_batch, int batch_size, int accuracy_eval,
               int repeat, int input_number, bool acc_debug, bool infer_sync, const std::string& output_dir,
               int not_graph, const std::string& iv_path, int src_len) {
  std::cout << "ZnoExecute: " << repeat << std::endl;
  // Checked first because later steps divide by stream and model_batch.
  if (model_batch < 1 || stream < 1 || batch_size < 1) {
    std::cerr << "zno_executor: stream, batch-size and model_batch must be greater than 0" << std::endl;
    return 1;
  }
  // A limit must be a whole number of model batches: iteration 10 with model_batch 4 leaves 2 and
  // is refused, while 0, meaning no limit, passes.
  const int r = iteration % model_batch;
  if (r != 0) {
    std::cout << "error, infer num(" << iteration << ") % model_batch(" << model_batch << ") = " << r << " !!!"
              << std::endl;
    return 1;
  }
  // Sized before the threads start, so each writes its own element without a lock and the vector
  // never moves.
  std::vector<DeviceResult> results(devices.size(), DeviceResult::kFailed);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < devices.size(); ++i) {
    // Everything but i is captured by reference, which holds because the threads are joined below;
    // i changes with the loop and must be copied.
    threads.emplace_back([&, i] {
      try {
        results[i] = DeviceThread(devices[i], model_path, data_dir, acc_map, iteration, stream, model_batch,
                                  batch_size, accuracy_eval, repeat, input_number, acc_debug, infer_sync, output_dir,
                                  not_graph, iv_path, src_len);
      } catch (const std::exception& e) {
        // An exception that left the thread function would end the whole process, so it becomes a
        // failed result for this device only.
        std::cerr << "zno_executor: device " << devices[i] << ": " << e.what() << std::endl;
        results[i] = DeviceResult::kFailed;
      }
    });
  }
  for (auto& t : threads) t.join();
  // all_of is true for an empty range, so an empty device list is ruled out separately and returns
  // 1.
  const bool all_ok = !devices.empty() && std::all_of(results.begin(), results.end(),
                                                      [](DeviceResult r) { return r == DeviceResult::kCompleted; });
  return all_ok ? 0 : 1;
}

}  // namespace zno_executor

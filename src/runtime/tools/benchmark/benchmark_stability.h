// Performance mode: every model on every device from several streams, with
// throughput printed while it runs and a statistics block at the end; and the
// input/output digest check that acc_debug switches on.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hx_rt/hx_rt.h"
#include "utils.h"

struct MD5 {
  static std::vector<unsigned char> hash(const unsigned char* data, unsigned long length);
  static std::string toHex(const std::vector<unsigned char>& bytes);
};

namespace zno_stability {

extern std::atomic<bool> g_running;
extern std::atomic<bool> g_start_flag;
// Runners that have loaded and wait at the start barrier.
extern std::atomic<int32_t> g_inited_count;
// Runners that ended before reaching the barrier; the barrier opens when
// registered and failed runners together make the expected count.
extern std::atomic<int32_t> g_failed_count;
// Set by the interrupt handler: the run is to end with its statistics.
extern std::atomic<bool> g_interrupted;
// The first signal that ended the run early (SIGINT, SIGTERM or SIGHUP), 0
// while none did.
extern std::atomic<int> g_stop_signal;
extern std::atomic<int64_t> infer_finish;
extern std::unordered_map<int, std::atomic<int32_t>> infered;
extern std::unordered_map<std::string, std::unordered_map<uint32_t, std::atomic<uint32_t>>> model2infered;

// Result 0 when runs completed; 1 when a model could not be loaded or
// prepared, or no device completed a run. run_limit above 0 bounds a run in
// duration mode (limit_mode 1) by that many runs per runner as well, as
// limit_mode 2 would: whichever bound is reached first ends the run.
int ZnoStability(const std::vector<int>& devices, int limit, int limit_mode, unsigned long streams, int batch,
                 const std::vector<std::string>& models, const std::vector<std::string>& input_files,
                 bool infer_sync, int znc, const std::vector<std::string>& ivs, const std::vector<int>& src_len,
                 int print_interval, bool acc_debug, int run_limit = 0);

void ModelThreadSync(const std::string& model, int device, int streams, int batch, int limit_mode, int limit,
                     const std::vector<std::string>& input_files, int znc, const std::string& iv, int src_len,
                     bool acc_debug);
void ModelThreadAsync(const std::string& model, int device, unsigned long streams, int batch, int limit_mode,
                      int limit, const std::vector<std::string>& input_files, int znc, const std::string& iv,
                      int src_len, bool acc_debug);

// Fills the device memory of every tensor with zero bytes.
void ResetTensors(std::vector<TensorList>& sets);
std::string GetTensorMd5(hx_rt::Tensor& tensor);
// Records the digests of every tensor on the first call; afterwards prints a
// report block for every tensor whose digest differs from its reference.
void CheckIOMd5(std::vector<TensorList>& sets, std::vector<std::vector<std::string>>& reference,
                std::string_view tag);

// Installs the stop reaction of the performance mode: SIGINT, SIGTERM and
// SIGHUP end the run and the statistics are printed before the process ends.
void InstallInterruptHandler();
// The exit status that the stopping signal asks for: 128 + the signal for
// SIGTERM and SIGHUP (the service manager's and the terminal's stop, after
// which the run is not complete), 0 for SIGINT and when no signal came.
int StopStatus();
// Called by main once everything is printed.
void ReportDone();

}  // namespace zno_stability

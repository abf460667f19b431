// Tensor routines of the benchmark tool (input and output tensors in device
// memory, random input pools, .npy inputs), data-set listing and top-1
// scoring, the text splitter, and the device usage sampler.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cnpy.h"
#include "hx_rt/hx_rt.h"

// ---- Tensors in device memory ----------------------------------------------------

using TensorList = std::vector<hx_rt::Tensor>;
// Random-data pools: per device id, one block per input index.
using InputPoolMap = std::map<int, std::vector<HX_DeviceMem>>;

// Bytes of a block that holds outputs whose shape has a negative (dynamic)
// dimension.
constexpr uint64_t kDynamicOutputBytes = 20000000;

// Bytes of the block of a tensor whose shape holds no element (a dimension
// of 0, none negative): 1, since the runtime takes a device address for every
// input and output, while an empty value has no byte to hold; 0 for any
// other shape.
uint64_t EmptyTensorBlock(const std::vector<int64_t>& shape);

// One tensor per model input, over fresh blocks of input_bytes[i] bytes (one
// byte for an empty input).
TensorList CreateInputTensor(int dev_id, const hx_rt::ModelIOInfo& io);
// One zero-filled tensor per model output (negative dimensions count as 1;
// their block is kDynamicOutputBytes).
TensorList CreateOutputTensor(int dev_id, const hx_rt::ModelIOInfo& io);
// One tensor per array, its bytes copied into a fresh block. Throws
// std::runtime_error, before any block is made, when the number of arrays is
// not the number of model inputs or an array does not suit its input (see
// NpyInputMismatch); and when a copy fails.
TensorList NpyToTensor(int dev_id, std::vector<cnpy111::NpyArray>& arrays, const hx_rt::ModelIOInfo& io);
// Replaces tensors by the arrays of the files (the old blocks stay the
// caller's). Errors of the .npy reader propagate; an array that does not suit
// its input is refused with the file's name.
void ReadInput(TensorList& tensors, const std::vector<std::string>& files, int dev_id,
               const hx_rt::ModelIOInfo& io);
// Fills every input tensor by a device-side copy from the device's random
// pool, creating the pool on first use. With fixed set every copy starts at
// the beginning of the pool block. False when a tensor could not be filled.
bool UpdateData(InputPoolMap& pools, std::mutex& pools_mtx, TensorList& tensors, int dev_id, bool fixed);
void RandomData(float* data, uint64_t count);
void RandomData(uint8_t* data, uint64_t count);
// Frees the block of every tensor of every list.
void ReleaseData(std::vector<TensorList> sets);
// True when every tensor of the lists has a device block.
bool TensorsAllocated(const std::vector<TensorList>& sets);

// ---- Element types of .npy arrays -------------------------------------------------

// The .npy kind ('b', 'i', 'u', 'f') and element size of an element type;
// kind 0 for the types without one (HX_Unknown, HX_String, HX_Bytes, codes
// outside the enumeration).
struct NpyElement {
  char kind = 0;
  uint64_t word_size = 0;
};
NpyElement NpyElementOf(HX_DataType type);
// The element type an array's descriptor stands for; HX_Unknown when none
// (complex, objects, strings, ...).
HX_DataType ElementTypeOf(const cnpy111::NpyArray& array);
// Why the array cannot be input i of the model, empty when it can: its
// element type and shape must be the input's (a negative model dimension
// takes any size), its data little-endian and in C order. With model_batch
// above 1 the array is one of that many samples stacked along the first
// dimension, so its first dimension counts model_batch times. The text names
// the input, the expected type and shape and the given ones.
std::string NpyInputMismatch(const cnpy111::NpyArray& array, const hx_rt::ModelIOInfo& io, size_t i,
                             uint64_t model_batch = 1);

// ---- Data sets and scoring -------------------------------------------------------

// The 16 bytes of an IV file a user named: a regular file of at least 16
// bytes (the first 16 count). False with *error naming the file and why.
bool ReadIvBytes(const std::string& path, unsigned char iv[16], std::string* error);

// Splits at every occurrence of sep (not empty); empty pieces stay except a
// trailing one.
std::vector<std::string> StringSplit(const std::string& text, const std::string& sep);
// Appends the sample groups of the directory (one path per model input).
void GetFileList(const std::string& dir, std::vector<std::vector<std::string>>& groups, const std::string& suffix,
                 int input_count);
// Index of the largest score along axis for every other position (the lowest
// index on ties; NaN never wins); {-1} when there is nothing to score. The
// caller guarantees that scores holds the product of the shape.
std::vector<int> SoftMax(const float* scores, const std::vector<int64_t>& shape, float* unused, int axis);
// Top-1 class of every row of the first output (scores along axis 1). The
// output's elements are read as its element type and bounded by its block;
// {-1} when it cannot be scored.
std::vector<int> ClassifierResultProcess(const TensorList& outputs);
// The file name without directory and last extension; names that could leave
// a directory ("", ".", "..") become "model".
std::string SafeStem(const std::string& path);

// ---- Model-file objects -------------------------------------------------------------

// The loop-pass budget of --loop_passes for every model-file object the
// tool loads (hx_rt::Zno::SetMaxLoopPasses); 0 while none was given (the
// process's budget).
void SetModelLoopPasses(uint64_t passes);
uint64_t ModelLoopPasses();

// ---- Device usage sampling ---------------------------------------------------------

// Indices of a usage record.
enum UsageIndex {
  kMaxTe = 0,
  kMaxVe = 1,
  kAvgTe = 2,
  kAvgVe = 3,
  kMaxCpu = 4,
  kAvgCpu = 5,
  kMaxMem = 6,
  kUsageFields = 7
};

struct OsInfo {
  uint64_t first = 0;
  uint64_t second = 0;
  double cpu_load = 0.0;  // fraction of the die's CPU in use
};

void StartGetDeviceInfo();
void StopGetDeviceInfo();
// Sampler thread body: one record per device id (appended to usage), sampled
// once a second while running is true and sampling is started.
void GetDeviceUsage2(const std::vector<int>& devices, std::atomic<bool>& running,
                     std::vector<std::vector<float>>& usage, int print_interval);
uint64_t GetMemUsage(int dev_id);
OsInfo get_os_info(int dev_id);

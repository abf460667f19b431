// Runtime helpers: exception, whole-file operations, manual-reset event,
// time totals, data-type tables, block padding.
#include "common/RuntimeHelpers.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "common/element_count.h"

RuntimeServerEx::RuntimeServerEx(std::string message) : message_(std::move(message)) {}

RuntimeServerEx::RuntimeServerEx(const std::string& message, int code)
    : message_(std::system_error(code, std::generic_category(), message).what()) {}

RuntimeServerEx::~RuntimeServerEx() = default;

const char* RuntimeServerEx::what() const noexcept { return message_.c_str(); }

void ThrowRuntimeServerEx(const std::string& message, int code) {
  throw RuntimeServerEx(message, code);
}

void ThrowRuntimeServerEx(std::string message) { throw RuntimeServerEx(std::move(message)); }

// ---- Whole files ------------------------------------------------------------

void FileHelper::ReadToMemory(const char* path, void* buffer, size_t size) {
  if (buffer == nullptr || size == 0 || path == nullptr) {
    std::puts("Input params is invalid! ");
    return;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    std::puts("Cannot open file!");
    return;
  }
  in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
}

void FileHelper::WriteToFile(const char* path, const void* data, size_t size) {
  if (data == nullptr || size == 0 || path == nullptr) {
    std::puts("Input params is invalid! ");
    return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    std::cout << "Cannot open file!" << std::endl;
    return;
  }
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::string FileHelper::ReadFileToString(const std::string& path) {
  std::ifstream in(path);
  if (!in.is_open()) {
    std::cout << "File open error!" << std::endl;
    ThrowRuntimeServerEx("File open error! File path: " + path);
  }
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size < 1) {
    std::printf("\n[%s(%d)]:File is empty! File path: %s\n\n", __FILE__, __LINE__, path.c_str());
    return "";
  }
  in.seekg(0, std::ios::beg);
  std::string data(static_cast<size_t>(size), '\0');
  in.read(&data[0], size);
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

std::string FileHelper::ReadFileToString2(const std::string& path) {
  std::ifstream in(path);
  if (!in.is_open()) {
    std::puts("File open error! ");
    ThrowRuntimeServerEx("File open error! File path: " + path);
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- Manual-reset event -------------------------------------------------------

ManualResetEvent::ManualResetEvent() : mp_data(std::make_shared<Private::ManualResetEventData>()) {}

void ManualResetEvent::Signal() {
  std::lock_guard<std::mutex> lock(mp_data->mutex);
  mp_data->signaled = true;
  ++mp_data->signal_count;
  mp_data->cond.notify_all();
}

void ManualResetEvent::Reset() {
  std::lock_guard<std::mutex> lock(mp_data->mutex);
  mp_data->signaled = false;
}

bool ManualResetEvent::IsSignaled() const {
  std::lock_guard<std::mutex> lock(mp_data->mutex);
  return mp_data->signaled;
}

void ManualResetEvent::Wait() {
  std::unique_lock<std::mutex> lock(mp_data->mutex);
  const int count = mp_data->signal_count;
  mp_data->cond.wait(lock, [&] { return mp_data->signaled || mp_data->signal_count != count; });
}

bool ManualResetEvent::Wait(unsigned ms) {
  std::unique_lock<std::mutex> lock(mp_data->mutex);
  const int count = mp_data->signal_count;
  if (mp_data->signaled) return true;
  // Spurious wake-ups resume the wait until the time is up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  return mp_data->cond.wait_until(
      lock, deadline, [&] { return mp_data->signaled || mp_data->signal_count != count; });
}

// ---- Time totals ----------------------------------------------------------------

namespace {
std::map<std::string, unsigned>& TimeTotals() {
  static std::map<std::string, unsigned> n2c_;
  return n2c_;
}
}  // namespace

void AddToTimeCounter(const std::string& name, unsigned value) { TimeTotals()[name] += value; }

void PrintTimeCounter() {
  auto& totals = TimeTotals();
  if (totals.empty()) return;
  std::cout << "++++++++++++++++ Total time cost ++++++++++++++++" << std::endl;
  for (const auto& kv : totals) {
    std::cout << "[" << kv.first << "]: " << static_cast<float>(kv.second) / 1000.0f << " ms."
              << std::endl;
  }
}

void ResetTimeCounter() { TimeTotals().clear(); }

// ---- Data types ---------------------------------------------------------------------

size_t GetHXDataTypeSize(HXDataType type) {
  // The runtime sizes half floats too; every other size is the operator
  // boundary's own table.
  if (type == HX_Float16) return 2;
  return static_cast<size_t>(HXDataTypeSize(type));
}

size_t GetDataSize(std::vector<int>& shape, HXDataType type) {
  for (int dim : shape) {
    if (dim < 0) ThrowRuntimeServerEx("Negative dimension " + std::to_string(dim) + " in shape!");
  }
  int64_t bytes = 0;
  if (!zn::CheckedShapeBytes(shape, static_cast<int64_t>(GetHXDataTypeSize(type)), &bytes)) {
    ThrowRuntimeServerEx("Data size of shape overflows!");
  }
  return static_cast<size_t>(bytes);
}

int ConvertHXDataTypeToHXSimType(HXDataType type) {
  // Values are the description library's HXSimType codes.
  static const std::unordered_map<int, int> data_type_map = {
      {HX_Bool, 0},    {HX_Int8, 33},   {HX_Int16, 34},  {HX_Int32, 36},
      {HX_Int64, 40},  {HX_Uint8, 1},   {HX_Uint16, 2},  {HX_Uint32, 4},
      {HX_Uint64, 8},  {HX_Float32, 3}, {HX_Float64, 35},
  };
  auto it = data_type_map.find(static_cast<int>(type));
  if (it == data_type_map.end()) {
    std::printf("\n[%s(%d)]:Data type: %d is error!\n\n", __FILE__, __LINE__, static_cast<int>(type));
    return 100;
  }
  return it->second;
}

size_t CalculatePadding(size_t n) { return (16 - n % 16) % 16; }

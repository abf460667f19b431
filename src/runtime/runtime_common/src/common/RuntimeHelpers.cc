// Runtime helpers: exception, whole-file operations, manual-reset event,
// time totals, data-type tables, block padding.
#include "common/RuntimeHelpers.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "common/element_count.h"
#include "platform/files.h"

RuntimeServerEx::RuntimeServerEx(std::string message) : message_(std::move(message)) {}

// std::system_error is built only for its text, which joins message and the description of code:
// on Linux "open" with code 2 gives "open: No such file or directory".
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
  // Bad arguments and a failed read are reported on stdout only; nothing is thrown and buffer
  // stays as it was.
  if (buffer == nullptr || size == 0 || path == nullptr) {
    std::puts("Input params is invalid! ");
    return;
  }
  // The platform's reader of a user's file: a FIFO or device there is
  // refused, never waited on.
  std::string bytes;
  if (zn::platform::ReadRegularFileUpTo(path, size, &bytes) != 0) {
    std::puts("Cannot open file!");
    return;
  }
  // A file shorter than size fills just the front of buffer; the bytes after it keep their former
  // content, and the count read is not returned.
  std::memcpy(buffer, bytes.data(), bytes.size());
}

void FileHelper::WriteToFile(const char* path, const void* data, size_t size) {
  if (data == nullptr || size == 0 || path == nullptr) {
    std::puts("Input params is invalid! ");
    return;
  }
  // Written whole beside the name and renamed over it: a link at path is
  // replaced, never followed, and a kill or a full disk leaves the old file.
  zn::platform::PrivateFileWriter out(path, 0644);
  if (!out.ok()) {
    std::cout << "Cannot open file!" << std::endl;
    return;
  }
  // A failed Write short-circuits the test, so Commit never puts incomplete data in place of the
  // target.
  if (!out.Write(data, size) || out.Commit() != 0) std::cout << "Cannot write file!" << std::endl;
}

std::string FileHelper::ReadFileToString(const std::string& path) {
  std::string data;
  if (zn::platform::ReadRegularFileUpTo(path, SIZE_MAX, &data) != 0) {
    std::cout << "File open error!" << std::endl;
    ThrowRuntimeServerEx("File open error! File path: " + path);
  }
  // An empty file is only noted on stdout and comes back as an empty string, whereas a failed read
  // throws.
  if (data.empty()) {
    std::printf("\n[%s(%d)]:File is empty! File path: %s\n\n", __FILE__, __LINE__, path.c_str());
  }
  return data;
}

// Works as ReadFileToString does, but returns an empty file's content without a notice.
std::string FileHelper::ReadFileToString2(const std::string& path) {
  std::string data;
  if (zn::platform::ReadRegularFileUpTo(path, SIZE_MAX, &data) != 0) {
    std::puts("File open error! ");
    ThrowRuntimeServerEx("File open error! File path: " + path);
  }
  return data;
}

// ---- Manual-reset event -------------------------------------------------------

ManualResetEvent::ManualResetEvent() : mp_data(std::make_shared<Private::ManualResetEventData>()) {}

void ManualResetEvent::Signal() {
  std::lock_guard<std::mutex> lock(mp_data->mutex);
  mp_data->signaled = true;
  // The count records that a signal happened even if Reset clears the flag before a waiter runs. A
  // waiter that noted 5 sees 6 after Signal and returns, although signaled may already be false
  // again.
  ++mp_data->signal_count;
  mp_data->cond.notify_all();
}

// Leaves signal_count alone, so threads released by an earlier Signal still get out; only later
// waits block.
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
  // Read under the same lock that Signal takes, so no signal can fall between this reading and the
  // start of the wait.
  const int count = mp_data->signal_count;
  mp_data->cond.wait(lock, [&] { return mp_data->signaled || mp_data->signal_count != count; });
}

bool ManualResetEvent::Wait(unsigned ms) {
  std::unique_lock<std::mutex> lock(mp_data->mutex);
  const int count = mp_data->signal_count;
  if (mp_data->signaled) return true;
  // Spurious wake-ups resume the wait until the time is up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Gives the condition's value when the wait ends: false means that the time ran out with the
  // flag clear and no Signal since the call began. The deadline is fixed once, so early wake-ups
  // do not extend it.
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

// A new name starts from 0, because operator[] value-initialises the entry it inserts.
void AddToTimeCounter(const std::string& name, unsigned value) { TimeTotals()[name] += value; }

void PrintTimeCounter() {
  auto& totals = TimeTotals();
  if (totals.empty()) return;
  std::cout << "++++++++++++++++ Total time cost ++++++++++++++++" << std::endl;
  for (const auto& kv : totals) {
    // Totals are divided by 1000 to print milliseconds, so callers add microseconds: a total of
    // 2500 prints as 2.5 ms.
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
  // Negative dimensions are refused before any size is computed, so the error can name the
  // offending value; a dimension of 0 passes this check.
  for (int dim : shape) {
    if (dim < 0) ThrowRuntimeServerEx("Negative dimension " + std::to_string(dim) + " in shape!");
  }
  int64_t bytes = 0;
  // The product is formed in 64 bits with an overflow check: shape {2, 3} of HX_Float16 gives 2 *
  // 3 * 2 = 12 bytes.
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
  // A type without a row, such as HX_Float16, is reported and yields 100, a value no row of the
  // table uses, so callers can tell it from a converted type.
  if (it == data_type_map.end()) {
    std::printf("\n[%s(%d)]:Data type: %d is error!\n\n", __FILE__, __LINE__, static_cast<int>(type));
    return 100;
  }
  return it->second;
}

// Bytes needed to bring n up to a multiple of 16. For n = 20 the remainder is 4 and the result 12;
// for n = 32 the inner difference is 16, which the outer modulo turns into 0 instead of a whole
// extra block.
size_t CalculatePadding(size_t n) { return (16 - n % 16) % 16; }

// Small services of the runtime: an exception type, whole-file reads and
// writes, a manual-reset event, named time totals, element sizes and
// element-type conversion of the runtime data-type codes, block padding.
#ifndef ZNRT_RUNTIME_COMMON_RUNTIME_HELPERS_H_
#define ZNRT_RUNTIME_COMMON_RUNTIME_HELPERS_H_

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opregister/data_type.h"

class RuntimeServerEx : public std::exception {
 public:
  explicit RuntimeServerEx(std::string message);
  // message + ": " + the generic (errno) category's text of code.
  RuntimeServerEx(const std::string& message, int code);
  ~RuntimeServerEx() override;
  const char* what() const noexcept override;

 private:
  std::string message_;
};

[[noreturn]] void ThrowRuntimeServerEx(const std::string& message, int code);
[[noreturn]] void ThrowRuntimeServerEx(std::string message);

class FileHelper {
 public:
  // Reads up to size bytes from the start of the file; a shorter file leaves
  // the rest of buffer unchanged. Failures print a line and return. The
  // readers here take regular files only (a FIFO is refused, not waited on).
  static void ReadToMemory(const char* path, void* buffer, size_t size);
  // Makes size bytes the file's whole content: written to a new file (mode
  // 0644) renamed over path, so a link there is replaced, never followed,
  // and a failed write leaves the old file. Failures print a line.
  static void WriteToFile(const char* path, const void* data, size_t size);
  // The whole file; "" with a message for an empty file. An unopenable file
  // throws RuntimeServerEx.
  static std::string ReadFileToString(const std::string& path);
  // The whole file, streamed; an unopenable file throws RuntimeServerEx.
  static std::string ReadFileToString2(const std::string& path);
};

namespace Private {
struct ManualResetEventData {
  int signal_count = 0;
  bool signaled = false;
  std::mutex mutex;
  std::condition_variable cond;
};
}  // namespace Private

// An event that stays signalled until Reset. Copies share one state.
class ManualResetEvent {
 public:
  ManualResetEvent();
  void Signal();
  void Reset();
  bool IsSignaled() const;
  // Blocks until signalled; a Signal during the wait releases the waiter even
  // when a Reset follows before it wakes.
  void Wait();
  // Waits at most ms milliseconds; true when signalled meanwhile.
  bool Wait(unsigned ms);

 private:
  std::shared_ptr<Private::ManualResetEventData> mp_data;
};

// Named totals in microseconds (wrap modulo 2^32). Not locked.
void AddToTimeCounter(const std::string& name, unsigned value);
void PrintTimeCounter();
void ResetTimeCounter();

// Element-type codes of the runtime: the operator boundary's own codes.
using HXDataType = HX_DataType;

// Bytes of one element; 0 for a code without a size.
size_t GetHXDataTypeSize(HXDataType type);
// Product of the dimensions (1 for an empty shape) times the element size.
// A negative dimension or a product that does not fit size_t throws
// RuntimeServerEx.
size_t GetDataSize(std::vector<int>& shape, HXDataType type);
// The description library's element-type code; 100 (no code) with a message
// for a type without one.
int ConvertHXDataTypeToHXSimType(HXDataType type);
// Bytes that bring n up to the next multiple of 16 (0 when it is one).
size_t CalculatePadding(size_t n);

#endif  // ZNRT_RUNTIME_COMMON_RUNTIME_HELPERS_H_

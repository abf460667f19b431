// Register access helper of the engine drivers: every register access and
// every copy between host and device memory goes through an IOHelper, which
// forwards it to a DeviceAccessor and can trace each access to a per-block
// file under ./ITData/ or print it.
#ifndef DEVICE_RUNNER_IO_HELPER_H_
#define DEVICE_RUNNER_IO_HELPER_H_

#include <cstdint>
#include <cstdio>

// What an access means is the accessor's business (the local runtime service
// resolves offsets against an engine's control window).
class DeviceAccessor {
 public:
  virtual int32_t deviceInit() = 0;
  virtual int32_t readData(const char* buffer, int length, unsigned long deviceAddress) = 0;
  virtual int32_t writeData(const char* buffer, int length, unsigned long deviceAddress) = 0;
  virtual uint32_t readRegister(unsigned long offset) = 0;
  virtual int32_t writeRegister(unsigned long offset, unsigned int value) = 0;

 protected:
  ~DeviceAccessor() = default;  // never deleted through this type
};

namespace zndriver {

class IOHelper {
 public:
  IOHelper();
  IOHelper(unsigned long unused, DeviceAccessor* accessor);
  ~IOHelper();
  IOHelper(const IOHelper&) = delete;
  IOHelper& operator=(const IOHelper&) = delete;

  void setAccessor(DeviceAccessor* a) { accessor = a; }
  DeviceAccessor* getAccessor() { return accessor; }
  int initAccessor() { return 0; }

  // Copies between host buffers and physical device addresses; -1 without an
  // accessor.
  int32_t readData(const char* buffer, int length, unsigned long deviceAddress);
  int32_t writeData(const char* buffer, int length, unsigned long deviceAddress);

  uint32_t readCsr(unsigned long offset);
  void writeCsr(unsigned long offset, unsigned int value);
  // Reads until (value & mask) != 0, or until value == awaited; no limit.
  void pollCsr(unsigned long offset, unsigned int mask);
  void pollCsrValue(unsigned long offset, unsigned int value);

  void saveReadCsr2File(unsigned long offset, unsigned int value);
  void saveWriteCsr2File(unsigned long offset, unsigned int value);
  // With tracing on: closes the current trace file and opens the one of this
  // layer and block.
  void setLayerBlockNum(int layer, int block);
  void cleanCsrFile();

  // Switches; off after construction.
  uint8_t csrTraceEnable = 0;
  DeviceAccessor* accessor = nullptr;
  uint8_t csrPrintEnable = 0;
  FILE* csrFile = nullptr;

 private:
  void TraceAndPrint(int rw, unsigned long offset, unsigned int value);
};

// Prints "rw: %d, addr: 0x%x, value: 0x%x, mask: 0x%x.\n".
void dumpCsrData(int rw, unsigned long offset, unsigned int value);

}  // namespace zndriver

// The process-wide accessor of mmio_read_32 and mmio_write_32 (not owned).
void setAccessor(DeviceAccessor* accessor);
extern "C" {
void mmio_write_32(unsigned long offset, unsigned int value);
unsigned int mmio_read_32(unsigned long offset);
}

#endif  // DEVICE_RUNNER_IO_HELPER_H_

// Register access helper (see io_helper.h).
#include "device_runner/io_helper.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "device_runner/capture_file.h"
#include "platform/files.h"

namespace zndriver {

int OpenCaptureFd(const std::string& path) {
  if (path.size() > kMaxCapturePath) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return zn::platform::OpenLogFile(path, /*truncate=*/true, 0600);
}

FILE* OpenCaptureStream(const std::string& path) {
  const int fd = OpenCaptureFd(path);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) ::close(fd);
  return f;
}

int WriteCaptureFile(const std::string& path, const void* data, size_t size) {
  if (path.size() > kMaxCapturePath) {
    errno = ENAMETOOLONG;
    return -1;
  }
  zn::platform::PrivateFileWriter file(path, 0600);
  if (!file.Write(data, size)) {
    errno = file.error();
    return -1;
  }
  return file.Commit();
}

IOHelper::IOHelper() = default;
IOHelper::IOHelper(unsigned long, DeviceAccessor* a) : accessor(a) {}
IOHelper::~IOHelper() { cleanCsrFile(); }

int32_t IOHelper::readData(const char* buffer, int length, unsigned long deviceAddress) {
  return accessor ? accessor->readData(buffer, length, deviceAddress) : -1;
}

int32_t IOHelper::writeData(const char* buffer, int length, unsigned long deviceAddress) {
  return accessor ? accessor->writeData(buffer, length, deviceAddress) : -1;
}

void IOHelper::TraceAndPrint(int rw, unsigned long offset, unsigned int value) {
  if (rw == 0) {
    saveReadCsr2File(offset, value);
  } else {
    saveWriteCsr2File(offset, value);
  }
  if (csrPrintEnable) dumpCsrData(rw, offset, value);
}

uint32_t IOHelper::readCsr(unsigned long offset) {
  TraceAndPrint(0, offset, 0);
  return accessor ? accessor->readRegister(offset) : 0;
}

void IOHelper::writeCsr(unsigned long offset, unsigned int value) {
  TraceAndPrint(1, offset, value);
  if (accessor) accessor->writeRegister(offset, value);
}

void IOHelper::pollCsr(unsigned long offset, unsigned int mask) {
  TraceAndPrint(0, offset, mask);
  if (!accessor) return;
  while ((accessor->readRegister(offset) & mask) == 0) {
  }
}

void IOHelper::pollCsrValue(unsigned long offset, unsigned int value) {
  TraceAndPrint(0, offset, value);
  if (!accessor) return;
  while (accessor->readRegister(offset) != value) {
  }
}

void IOHelper::saveReadCsr2File(unsigned long offset, unsigned int value) {
  if (!csrTraceEnable || csrFile == nullptr) return;
  std::fprintf(csrFile, "%s 0x%x 0x%x 0x%x\n", "read", static_cast<unsigned>(offset), value, value);
  std::fflush(csrFile);
}

void IOHelper::saveWriteCsr2File(unsigned long offset, unsigned int value) {
  if (!csrTraceEnable || csrFile == nullptr) return;
  std::fprintf(csrFile, "%s 0x%x 0x%x\n", "write", static_cast<unsigned>(offset), value);
  std::fflush(csrFile);
}

void IOHelper::setLayerBlockNum(int layer, int block) {
  if (!csrTraceEnable) return;
  cleanCsrFile();
  char path[128];
  std::snprintf(path, sizeof path, "./ITData/layer%d_block%d_csr_cfg.txt", layer, block);
  csrFile = OpenCaptureStream(path);
  // The block goes on untraced; a library does not end its host process.
  if (csrFile == nullptr) std::printf("Error open file %s.\n", path);
}

void IOHelper::cleanCsrFile() {
  if (!csrTraceEnable || csrFile == nullptr) return;
  std::fclose(csrFile);
  csrFile = nullptr;
}

void dumpCsrData(int rw, unsigned long offset, unsigned int value) {
  std::printf("rw: %d, addr: 0x%x, value: 0x%x, mask: 0x%x.\n", rw, static_cast<unsigned>(offset), value, value);
}

}  // namespace zndriver

namespace {
DeviceAccessor* g_accessor = nullptr;
}  // namespace

void setAccessor(DeviceAccessor* accessor) { g_accessor = accessor; }

extern "C" void mmio_write_32(unsigned long offset, unsigned int value) {
  zndriver::dumpCsrData(1, offset, value);
  if (g_accessor) g_accessor->writeRegister(offset, value);
}

extern "C" unsigned int mmio_read_32(unsigned long offset) {
  return g_accessor ? g_accessor->readRegister(offset) : 0;
}

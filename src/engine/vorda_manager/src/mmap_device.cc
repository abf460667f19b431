// Engine core manager: one engine node through libznplatform.
#include "vorda_manager/mmap_device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/engine_regs.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace zp = zn::platform;

namespace vorda_manager {

const char* VordaErrCodeCategory::name() const noexcept { return "VordaManager"; }

std::string VordaErrCodeCategory::message(int value) const {
  switch (value) {
    case VORDA_SUCCESS:
      return "Sucess";
    case VORDA_POLL_MAIL_TIMEOUT:
      return "Poll mail timeout";
    default:
      return "(unrecognized error)";
  }
}

namespace {
// One function-local static serves both make_error_code overloads. std::error_category compares by
// address, so two error codes with the same value are equal only because they point at this single
// object.
const VordaErrCodeCategory& Category() {
  static const VordaErrCodeCategory category;
  return category;
}
}  // namespace

// VORDA_SUCCESS is 10, not 0, so an std::error_code built from it converts to true. Callers have
// to compare with VORDA_SUCCESS; a plain boolean test would take success for an error.
std::error_code make_error_code(VordaErrCode code) { return std::error_code(static_cast<int>(code), Category()); }
std::error_code make_error_code(int code) { return std::error_code(code, Category()); }

}  // namespace vorda_manager

namespace {

// Core registers.
constexpr uint32_t kCoreConfig = 0x18, kCoreStatus = 0x1C, kCoreReg20 = 0x20, kCoreClk = 0x38;
constexpr uint32_t kMailEnable = 0xA0, kDoorbell = 0xA4, kReplyStatus = 0xCC, kCoreReg110 = 0x110;
// Bit 19 of kCoreStatus.
constexpr uint32_t kColdResetDone = 0x80000;
// Node requests: _IOW('c', n, int).
constexpr unsigned long kReqCoreControl = 0x40046300UL;
constexpr unsigned long kReqResetCsr = 0x40046301UL;
constexpr unsigned long kReqReset = 0x40046302UL;
constexpr unsigned long kReqColdReset = 0x40046303UL;
constexpr unsigned long kReqSwReset = 0x40046304UL;
// The low byte is n: 0x40046309 is a write of 4 bytes, type 0x63 ('c'), n = 9.
constexpr unsigned long kReqRecv = 0x40046309UL;
constexpr unsigned long kReqFullReset = 0x4004630AUL;
// Reply polls between two looks at the timer in pollMail. The timeout is tested only at multiples
// of this count, so it can be noticed somewhat late.
constexpr uint64_t kPollsPerTimerRead = 1000000;
// The ready bit is awaited for at most this many seconds of the engine timer.
constexpr uint64_t kReadyWaitSeconds = 10;
constexpr uint32_t kReadyPollsPerTimerRead = 1024;

}  // namespace

MMapDevice::MMapDevice() = default;

// Only records the values. Nothing is opened or mapped until init(), which takes all three again.
MMapDevice::MMapDevice(std::string name, unsigned long size, MMType type)
    : deviceSize(size), deviceName(std::move(name)), deviceType(type) {}

// Unmaps with the current deviceSize, then gives up the lock and the descriptor. An object whose
// init() failed or never ran skips whichever part it does not hold.
MMapDevice::~MMapDevice() {
  if (mapBase != nullptr) zp::Munmap(mapBase, deviceSize);
  if (fd >= 0) {
    zp::Flock(fd, LOCK_UN);
    zp::Close(fd);
  }
}

void MMapDevice::setDeviceName(std::string name) { deviceName = std::move(name); }
void MMapDevice::setDeviceType(MMType type) { deviceType = type; }
// The destructor unmaps this many bytes, so after init() the value must stay the size that was
// mapped.
void MMapDevice::setDeviceSize(unsigned long size) { deviceSize = size; }
MMType MMapDevice::getMMType() const { return deviceType; }

// The lock is taken before the mapping, so a process that does not own the node never gets its
// registers mapped. When the mapping fails, the descriptor and lock stay with the object until the
// destructor releases them.
int MMapDevice::init(std::string name, unsigned long size, MMType type) {
  deviceName = std::move(name);
  deviceSize = size;
  deviceType = type;
  fd = zp::Open(deviceName.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::printf("open %s failed.\n", deviceName.c_str());
    return -1;
  }
  if (zp::Flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Another process owns the engine. The caller learns it from the result
    // and from errno (EWOULDBLOCK for a node held elsewhere); the process
    // goes on.
    const int err = errno;
    std::printf("%d, %s: %s\n", 112, "init", std::strerror(err));
    std::fflush(stdout);
    zp::Close(fd);
    fd = -1;
    errno = err;
    return -1;
  }
  void* p = zp::Mmap(nullptr, deviceSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    std::printf("map %s failed.\n", deviceName.c_str());
    return -1;
  }
  mapBase = static_cast<char*>(p);
  // Kept for the timeouts. Where it is 0, the waiting methods ask for the frequency again.
  cntFreq = get_cntfrq_el0();
  return 0;
}

// Null until init() has mapped the node, which is how the base getters, BankRange and the firmware
// copy notice a missing mapping.
char* MMapDevice::Window(unsigned long offset) { return mapBase == nullptr ? nullptr : mapBase + offset; }
char* MMapDevice::getATCMBase() { return Window(kATCMOffset); }
char* MMapDevice::getB0TCMBase() { return Window(kB0TCMOffset); }
char* MMapDevice::getB1TCMBase() { return Window(kB1TCMOffset); }
char* MMapDevice::getVordaCtrlBase() { return Window(kVordaCtrlOffset); }
char* MMapDevice::getSysDmaBase() { return Window(kSysDmaOffset); }

// The register accessors add to mapBase without a check, so they need a successful init(). Offsets
// are in bytes within the window: kCoreStatus 0x1C lies at 0x2001C of the mapping.
uint32_t MMapDevice::readCoreCsr(uint32_t offset) { return zp::RegRead32(mapBase + kCoreCsrOffset + offset); }
void MMapDevice::writeCoreCsr(uint32_t offset, uint32_t value) {
  zp::RegWrite32(mapBase + kCoreCsrOffset + offset, value);
}
uint32_t MMapDevice::readVORDACsr(uint32_t offset) { return zp::RegRead32(mapBase + kVordaCtrlOffset + offset); }
void MMapDevice::writeVORDACsr(uint32_t offset, uint32_t value) {
  zp::RegWrite32(mapBase + kVordaCtrlOffset + offset, value);
}
uint32_t MMapDevice::readSysDmaCsr(uint32_t offset) { return zp::RegRead32(mapBase + kSysDmaOffset + offset); }
void MMapDevice::writeSysDmaCsr(uint32_t offset, uint32_t value) {
  zp::RegWrite32(mapBase + kSysDmaOffset + offset, value);
}

// The request takes a pointer to the integer, hence the local copy; whatever the call may store
// there is dropped.
int MMapDevice::ioctlHelper(unsigned long request, int32_t value) {
  int32_t copy = value;
  if (zp::Ioctl(fd, request, &copy) != 0) {
    std::perror("ioctl failed\n");
    return -1;
  }
  return 0;
}

int MMapDevice::CoreControl(CoreState state) { return ioctlHelper(kReqCoreControl, getEnumValue(state)); }
int MMapDevice::resetDeviceCSR(PrcmResetState state) { return ioctlHelper(kReqResetCsr, getEnumValue(state)); }
int MMapDevice::resetDevice(PrcmResetState state) { return ioctlHelper(kReqReset, getEnumValue(state)); }
int MMapDevice::resetDeviceCoreCold(PrcmResetState state) { return ioctlHelper(kReqColdReset, getEnumValue(state)); }
int MMapDevice::resetDeviceCoreSW(PrcmResetState state) { return ioctlHelper(kReqSwReset, getEnumValue(state)); }

int MMapDevice::recvMsgFromCore() {
  std::puts("wait for mailbox from from R5F...");
  return ioctlHelper(kReqRecv, 0);
}

// Returns 0 whatever the request gave; a failure shows only in ioctlHelper's message.
int MMapDevice::resetDevice() {
  ioctlHelper(kReqFullReset, 1);
  return 0;
}

// The core is stopped before its cold reset is asserted. Both results are ignored.
int32_t MMapDevice::haltCore() {
  CoreControl(CORE_HALT);
  resetDeviceCoreCold(PRCM_RESET_ASSERT);
  return 0;
}

// The registers are set up before the cold reset is released, and the clock step follows once the
// status bit confirms the release. Starting from 0, kCoreConfig goes to 0x2200 here and to 0x2204
// in configCoreClk; a non-zero value is kept until that second step.
int32_t MMapDevice::configCore() {
  if (readCoreCsr(kCoreConfig) == 0) writeCoreCsr(kCoreConfig, 0x2200);
  writeCoreCsr(kCoreReg20, 0x500000);
  writeCoreCsr(kCoreReg110, 0xFFFFFFFF);
  resetDeviceCoreCold(PRCM_RESET_RELEASE);
  if (waitCoreColdResetDone() != 0) return -1;
  configCoreClk();
  return 0;
}

// A core already at 0x2204 is left alone, so a repeated call writes neither register.
int32_t MMapDevice::configCoreClk() {
  if (readCoreCsr(kCoreConfig) != 0x2204) {
    writeCoreCsr(kCoreConfig, 0x2204);
    writeCoreCsr(kCoreClk, 1);
  }
  return 0;
}

int32_t MMapDevice::waitCoreColdResetDone() {
  // Bounded, so that a core that never leaves its cold reset fails the
  // bring-up instead of hanging the process.
  const uint64_t freq = cntFreq != 0 ? cntFreq : get_cntfrq_el0();
  // The elapsed time is an unsigned difference, so it stays right even if the 64-bit count wraps.
  // At 25000000 ticks a second, the wait gives up once the difference reaches 250000000, tested
  // every 1024 polls.
  const uint64_t start = get_sys_cnt();
  for (uint32_t polls = 1;; ++polls) {
    if ((readCoreCsr(kCoreStatus) & kColdResetDone) != 0) return 0;
    if (polls % kReadyPollsPerTimerRead == 0 && get_sys_cnt() - start >= kReadyWaitSeconds * freq) return -1;
  }
}

int32_t MMapDevice::loadCoreFirmware(const std::string& path) {
  const int f = zp::Open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) {
    std::fprintf(stderr, "Error: Cannot open file %s for reading\n", zp::PrintableFileName(path).c_str());
    return -1;
  }
  struct stat st;
  // The image is a regular file that fits the instruction memory; anything
  // else is refused before a byte is copied.
  if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kATCMSize) {
    zp::Close(f);
    return -1;
  }
  const size_t length = static_cast<size_t>(st.st_size);
  std::vector<char> buffer;
  try {
    buffer.resize(length);
  } catch (const std::bad_alloc&) {
    std::puts("malloc error.");
    zp::Close(f);
    return -1;
  }
  size_t got = 0;
  // A read may return less than asked or be interrupted by a signal, so it is repeated until the
  // buffer is full. End of file or another error ends the loop early.
  while (got < length) {
    const ssize_t n = zp::Read(f, buffer.data() + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  zp::Close(f);
  if (got > 0) loadCoreFirmware(buffer.data(), got);
  // A file that became shorter after fstat, or a failed read, leaves got below length and is
  // reported as -1.
  return got == length ? 0 : -1;
}

// The length is checked before it is narrowed to int. The limit matters because the instruction
// memory's 0x10000 bytes end exactly where data bank 0 begins.
int32_t MMapDevice::loadCoreFirmware(const char* image, unsigned long length) {
  char* atcm = getATCMBase();
  if (atcm == nullptr || length > static_cast<unsigned long>(kATCMSize)) return -1;
  memcpy4tcm(atcm, const_cast<char*>(image), static_cast<int>(length));
  return 0;
}

int32_t MMapDevice::enableMailbox() {
  writeCoreCsr(kMailEnable, 0xF);
  return 0;
}

// The image is copied after the reset and clock setup but before CORE_RUN, so the core starts on
// the new firmware. A failed configCore() skips the load and leaves the core unstarted.
int32_t MMapDevice::bringupCore(const std::string& path) {
  resetDeviceCoreSW(PRCM_RESET_RELEASE);
  if (configCore() != 0 || loadCoreFirmware(path) != 0) {
    std::puts("loading firmware error!");
    return -1;
  }
  CoreControl(CORE_RUN);
  enableMailbox();
  std::puts("Core should be running...");
  return 0;
}

// Releases the resets and sets the clock, but loads no image and never requests CORE_RUN. The path
// is ignored.
int32_t MMapDevice::bringupCoreForTcmTest(const std::string&) {
  resetDeviceCoreSW(PRCM_RESET_RELEASE);
  configCore();
  return 0;
}

// Only prints; the copy itself is refused by BankRange.
void MMapDevice::validateBTCMSize(int size) {
  if (size > kBTCMSize) std::printf("Writing too much %d byte to BTCM[%d].\n", size, kBTCMSize);
}

// The offset is bounded before it is subtracted, so no sum can overflow. With offset 0x7000, a
// size of 0x1000 just fits and 0x1001 gives null.
char* MMapDevice::BankRange(int offset, int size, BTCMID bank) {
  char* base = bank == BTCM_BANK0 ? getB0TCMBase() : bank == BTCM_BANK1 ? getB1TCMBase() : nullptr;
  // A copy past the bank would reach the other bank or the core registers.
  if (base == nullptr || offset < 0 || size < 0 || offset > kBTCMSize || size > kBTCMSize - offset) return nullptr;
  return base + offset;
}

void MMapDevice::writeBTCM(char* src, int offset, int size, BTCMID bank) {
  validateBTCMSize(size);
  char* dst = BankRange(offset, size, bank);
  if (dst == nullptr) return;
  memcpy4tcm(dst, src, size);
}

// Stores whole 32-bit words, so offset and size should be multiples of 4.
void MMapDevice::writeBTCMAlign4Byte(char* src, int offset, int size, BTCMID bank) {
  validateBTCMSize(size);
  char* dst = BankRange(offset, size, bank);
  if (dst == nullptr) return;
  memcpy4tcm_32(dst, src, size);
}

// When the range is refused, dst is left unchanged.
void MMapDevice::dumpBTCM(char* dst, int offset, int size, BTCMID bank) {
  char* src = BankRange(offset, size, bank);
  if (src == nullptr) return;
  memcpy4tcm(dst, src, size);
}

// Each channel has two words 8 bytes apart from the next: channel 1 uses 0xB0 and 0xB4. ch must
// stay below 4, since channel 4's second word would land on kReplyStatus at 0xCC.
void MMapDevice::sendMsgToCore(uint32_t ch, uint32_t word0, uint32_t word1) {
  writeCoreCsr(0xA8 + 8 * ch, word0);
  writeCoreCsr(0xAC + 8 * ch, word1);
  // The doorbell comes last, so both words are in place when the channel is signalled. The OR
  // keeps the bits of other channels that are still set.
  writeCoreCsr(kDoorbell, readCoreCsr(kDoorbell) | (1u << ch));
}

// Waits for the channel's bit in kReplyStatus, reads the two reply words and then clears the bit.
// Only the outcome is returned, not the words.
std::error_code MMapDevice::pollMail(uint32_t ch) {
  const uint64_t freq = cntFreq != 0 ? cntFreq : get_cntfrq_el0();
  const uint64_t start = get_sys_cnt();
  uint32_t status = readCoreCsr(kReplyStatus);
  uint64_t polls = 1;
  while ((status & (1u << ch)) == 0) {
    ++polls;
    status = readCoreCsr(kReplyStatus);
    // The division gives whole seconds and the comparison is strict, so with mailTimeout 10 the
    // wait ends once 11 full seconds have passed.
    if (polls % kPollsPerTimerRead == 0 && (get_sys_cnt() - start) / freq > mailTimeout) {
      return vorda_manager::make_error_code(vorda_manager::VORDA_POLL_MAIL_TIMEOUT);
    }
  }
  const uint32_t reply0 = readCoreCsr(0xD0 + 8 * ch);
  readCoreCsr(0xD4 + 8 * ch);
  writeCoreCsr(kReplyStatus, status & ~(1u << ch));
  // A non-zero first reply word: the firmware refused the message.
  if (reply0 != 0) return vorda_manager::make_error_code(vorda_manager::VORDA_MAIL_REFUSED);
  return vorda_manager::make_error_code(vorda_manager::VORDA_SUCCESS);
}

// The detached thread uses this object and its loop has no end, so the object must stay alive and
// mapped for as long as the process runs.
int MMapDevice::startServer() {
  std::thread([this] { msgServerRunner(); }).detach();
  return 0;
}

// Takes and acknowledges replies on channel 0 and discards their results. Another pollMail(0)
// running at the same time would compete for the same replies.
void MMapDevice::msgServerRunner() {
  for (;;) {
    pollMail(0);
    ::usleep(1);
  }
}

// The volatile destination keeps these as single byte stores in ascending order; the compiler may
// not merge them or turn the loop into a memcpy call.
void memcpy4tcm(char* dst, char* src, int count) {
  volatile char* d = dst;
  for (int i = 0; i < count; ++i) d[i] = src[i];
}

// The source may be unaligned, so each word is assembled through memcpy, while dst must be 4-byte
// aligned. Only whole words are copied: a count of 10 stores 8 bytes.
void memcpy4tcm_32(char* dst, char* src, int count) {
  volatile uint32_t* d = reinterpret_cast<uint32_t*>(dst);
  for (int i = 0; i < count / 4; ++i) {
    uint32_t w;
    std::memcpy(&w, src + 4 * i, 4);
    d[i] = w;
  }
}

void print_err(const char* what, int line, int err) {
  std::printf("%d, %s: %s\n", line, what, std::strerror(err));
  std::fflush(stdout);
  std::exit(-1);
}

void dump_timespec(const char* label, int line) {
  struct timespec ts;
  zp::ClockGetTime(CLOCK_MONOTONIC, &ts);
  // The part after the colon is the fraction of the second in milliseconds: 3 s and 1500000 ns
  // print as [3:1.500000ms].
  std::printf("[%ld:%fms]: %s:%d.\n", static_cast<long>(ts.tv_sec), ts.tv_nsec / 1e6, label, line);
}

// Ticks of the engine timer; a difference of two counts divided by get_cntfrq_el0() gives seconds.
unsigned long get_sys_cnt() { return zp::EngineTimerCount(); }
unsigned long get_cntfrq_el0() { return zp::EngineTimerFrequency(); }

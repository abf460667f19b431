// The user-space handle of one engine node ("/dev/te0", "/dev/ve0", "/dev/te1",
// "/dev/ve1"): opens and locks the node, maps its memory and registers, brings
// up the engine's control core with its firmware, copies into and out of the
// data banks and carries the two-word mailbox. Every access goes through
// libznplatform. Results: 0 or -1 with a short line on standard output, and
// mailbox results as error codes of the category "VordaManager".
#ifndef VORDA_MANAGER_MMAP_DEVICE_H_
#define VORDA_MANAGER_MMAP_DEVICE_H_

#include <cstdint>
#include <string>
#include <system_error>

enum PrcmResetState : int32_t { PRCM_RESET_RELEASE = 0, PRCM_RESET_ASSERT = 1 };
enum CoreState : int32_t { CORE_HALT = 0, CORE_RUN = 1 };
enum PrcmClkState : int32_t { PRCM_CLK_OFF = 0, PRCM_CLK_ON = 1 };
enum BTCMID : int32_t { BTCM_BANK0 = 0, BTCM_BANK1 = 1 };
enum MMType : int32_t { MM_TYPE_ENGINE = 2 };

namespace vorda_manager {

// Mailbox results. 12: the firmware answered with a non-zero reply word 0
// (it refused the message).
enum VordaErrCode : int { VORDA_SUCCESS = 10, VORDA_POLL_MAIL_TIMEOUT = 11, VORDA_MAIL_REFUSED = 12 };

class VordaErrCodeCategory : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

std::error_code make_error_code(VordaErrCode code);
std::error_code make_error_code(int code);

}  // namespace vorda_manager

namespace std {
template <>
struct is_error_code_enum<vorda_manager::VordaErrCode> : true_type {};
}  // namespace std

class MMapDevice {
 public:
  // Windows of the mapping.
  static constexpr unsigned long kATCMOffset = 0x0;
  static constexpr unsigned long kB0TCMOffset = 0x10000;
  static constexpr unsigned long kB1TCMOffset = 0x18000;
  static constexpr unsigned long kCoreCsrOffset = 0x20000;
  static constexpr unsigned long kSysDmaOffset = 0x23000;
  static constexpr unsigned long kVordaCtrlOffset = 0x30000;
  static constexpr int kATCMSize = 0x10000;
  static constexpr int kBTCMSize = 0x8000;

  MMapDevice();
  MMapDevice(std::string name, unsigned long size, MMType type);
  ~MMapDevice();
  MMapDevice(const MMapDevice&) = delete;
  MMapDevice& operator=(const MMapDevice&) = delete;

  void setDeviceName(std::string name);
  void setDeviceType(MMType type);
  void setDeviceSize(unsigned long size);
  MMType getMMType() const;

  // Opens, locks (exclusively: one owner process per node) and maps the
  // node: 0, or -1 with errno set (EWOULDBLOCK: another process holds it).
  int init(std::string name, unsigned long size, MMType type);

  char* getATCMBase();
  char* getB0TCMBase();
  char* getB1TCMBase();
  char* getVordaCtrlBase();
  char* getSysDmaBase();

  uint32_t readCoreCsr(uint32_t offset);
  void writeCoreCsr(uint32_t offset, uint32_t value);
  uint32_t readVORDACsr(uint32_t offset);
  void writeVORDACsr(uint32_t offset, uint32_t value);
  uint32_t readSysDmaCsr(uint32_t offset);
  void writeSysDmaCsr(uint32_t offset, uint32_t value);

  int ioctlHelper(unsigned long request, int32_t value);
  int CoreControl(CoreState state);
  int resetDeviceCSR(PrcmResetState state);
  int resetDevice(PrcmResetState state);
  int resetDeviceCoreCold(PrcmResetState state);
  int resetDeviceCoreSW(PrcmResetState state);
  int recvMsgFromCore();
  int resetDevice();

  int32_t haltCore();
  int32_t configCore();
  int32_t configCoreClk();
  int32_t waitCoreColdResetDone();
  int32_t loadCoreFirmware(const std::string& path);
  int32_t loadCoreFirmware(const char* image, unsigned long length);
  int32_t enableMailbox();
  int32_t bringupCore(const std::string& path);
  int32_t bringupCoreForTcmTest(const std::string& path);

  void writeBTCM(char* src, int offset, int size, BTCMID bank);
  void writeBTCMAlign4Byte(char* src, int offset, int size, BTCMID bank);
  void dumpBTCM(char* dst, int offset, int size, BTCMID bank);
  void validateBTCMSize(int size);

  void sendMsgToCore(uint32_t ch, uint32_t word0, uint32_t word1);
  std::error_code pollMail(uint32_t ch);
  int startServer();
  void msgServerRunner();

  static int getEnumValue(PrcmResetState v) { return static_cast<int>(v); }
  static int getEnumValue(CoreState v) { return static_cast<int>(v); }
  static int getEnumValue(PrcmClkState v) { return static_cast<int>(v); }

 private:
  char* Window(unsigned long offset);
  // The bank's bytes [offset, offset + size), or null when nothing is mapped,
  // the bank id is unknown or the range leaves the bank.
  char* BankRange(int offset, int size, BTCMID bank);

  int32_t fd = -1;
  unsigned long deviceSize = 0;
  std::string deviceName;
  char* mapBase = nullptr;
  MMType deviceType = MM_TYPE_ENGINE;
  uint32_t mailTimeout = 10;
  unsigned long cntFreq = 0;
};

void memcpy4tcm(char* dst, char* src, int count);
void memcpy4tcm_32(char* dst, char* src, int count);
// Prints "<line>, <what>: <system error text>" and ends the process with
// status 255.
[[noreturn]] void print_err(const char* what, int line, int err);
void dump_timespec(const char* label, int line);
unsigned long get_sys_cnt();
unsigned long get_cntfrq_el0();

#endif  // VORDA_MANAGER_MMAP_DEVICE_H_

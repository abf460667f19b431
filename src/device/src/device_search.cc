// Device search on the die: product id and position from control registers,
// the engine table per device index and product, computing power from clock
// rates, network address, board index and serial numbers, master flag, efuse
// chip id and the unique id derived from it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "common/die_arith.h"
#include "device_internal.h"
#include "platform/platform.h"
#include "zndevice.h"
#include "znefuse.h"

namespace {

constexpr uint32_t kBootModeReg = 0x2840460;
constexpr uint32_t kChipReg = 0x1060050;
constexpr uint32_t kVesk0PpidReg = 0x284072c;
constexpr uint32_t kBoardIdReg = 0x2840720;

// Returns the first line of a file, without its line end; empty when the file
// cannot be read.
std::string readStrFromFile(const std::string& path) {
  std::ifstream in(zn::platform::MapPath(path));
  std::string line;
  if (!in || !std::getline(in, line)) return std::string();
  return line;
}

bool file_exists(const std::string& path) { return zn::platform::Exists(path); }

int transfer(const uint8_t* data, int length, std::string& out) {
  static const char kDigits[] = "0123456789abcdef";
  out.clear();
  for (int i = 0; i < length; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return 0;
}

// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320), started from the
// given register value; the result is complemented.
uint32_t crc32_update(const uint8_t* data, int length, uint32_t crc) {
  static const uint32_t* table = [] {
    auto* t = new uint32_t[256];
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  for (int i = 0; i < length; ++i) crc = (crc >> 8) ^ table[(crc ^ data[i]) & 0xFF];
  return ~crc;
}

// The last n characters of a line, or the whole line when it is shorter.
std::string Tail(const std::string& line, size_t n) { return line.size() > n ? line.substr(line.size() - n) : line; }

uint32_t ClockPower(const char* pattern, int8_t device_index, double factor) {
  char path[128];
  snprintf(path, sizeof path, pattern, static_cast<int>(device_index));
  if (!file_exists(path)) return 0;
  const std::string line = readStrFromFile(path);
  const double hz = strtod(line.c_str(), nullptr);
  return zn::SaturatingCast<uint32_t>(hz / 1e9 * factor);
}

}  // namespace

// ---- Registers ----

uint32_t getCSRValue(uint32_t phy_addr) {
  const int fd = zn::platform::Open(zn::platform::kPhysMemNode, O_RDONLY | O_SYNC | O_CLOEXEC);
  if (fd < 0) return 0xFFFFFFFFu;
  const long page = sysconf(_SC_PAGESIZE);
  const uint64_t page_size = page > 0 ? static_cast<uint64_t>(page) : 4096u;
  const uint64_t in_page = phy_addr % page_size;
  const size_t length = static_cast<size_t>(in_page + 32 > page_size ? 2 * page_size : page_size);
  void* map = zn::platform::Mmap(nullptr, length, PROT_READ, MAP_SHARED, fd,
                                 static_cast<off_t>(phy_addr - in_page));
  if (map == MAP_FAILED) {
    zn::platform::Close(fd);
    return 0xFFFFFFFFu;
  }
  uint32_t word;
  memcpy(&word, static_cast<const uint8_t*>(map) + in_page, sizeof word);
  if (zn::platform::Munmap(map, length) != 0) {
    zn::platform::Close(fd);
    return 0xFFFFFFFFu;
  }
  zn::platform::Close(fd);
  return word;
}

uint32_t getBootMode() { return (getCSRValue(kBootModeReg) >> 10) & 1u; }
uint32_t getChipIndex() { return (getCSRValue(kChipReg) >> 8) & 7u; }
uint32_t getPPID() { return getCSRValue(kChipReg) & 0x7Fu; }
uint32_t getPPIDFromVesk0() { return getCSRValue(kVesk0PpidReg) & 0x7Fu; }
uint32_t getBoardID() { return getCSRValue(kBoardIdReg); }

uint8_t getProductID() {
  const uint32_t boot_mode = getBootMode();
  uint32_t ppid;
  if (boot_mode == 1) {
    ppid = getPPID();
  } else {
    ppid = getChipIndex() == 0 ? getPPID() : getPPIDFromVesk0();
  }
  return static_cast<uint8_t>(ppid | (boot_mode == 0 ? 0x80u : 0u));
}

std::string pid2pname(int product_id) {
  switch (product_id) {
    case 0: return "Q720P";
    case 1: return "Q720SR";
    case 2: return "Q720P";
    case 3: return "Q720S";
    case 4: return "Q720E";
    case 5: return "Q720SRv2";
    case 6: return "Q720Pv1.1";
    case 7: return "Q720SW";
    case 8: return "Q720UW";
    case 9: return "Q720UW_C";
    case 10: return "Q720PW";
    case 11: return "Q720Pv2";
    case 129: return "Q710H";
    case 130: return "Q710H144GBv1";
    default: return "Unknow";
  }
}

std::string getProductName() { return pid2pname(getProductID()); }

// ---- Files, interfaces, efuse ----

int getBoardInfo(int8_t& board_index, std::string& product_sn, std::string& interface_board_sn) {
  std::ifstream in(zn::platform::MapPath(zn::platform::kProductInfoPath));
  std::string line;
  while (in && std::getline(in, line)) {
    if (startsWith(line, "interfaceboard_sn:")) {
      interface_board_sn = Tail(line, line.find("empty") != std::string::npos ? 5 : 12);
    } else if (startsWith(line, "product_sn:")) {
      product_sn = Tail(line, 16);
    } else if (startsWith(line, "board_id:")) {
      // Only the last character counts: "board_id: 12" gives 2.
      const char last = line.back();
      board_index = static_cast<int8_t>(last >= '0' && last <= '9' ? last - '0' : 0);
    }
  }
  return -1;
}

std::vector<std::string> getZNMemZones() {
  std::vector<std::string> zones;
  if (zn::device::ReadZoneNames(&zones) != 0) {
    printf("znmm init fail\n");
    return {};
  }
  return zones;
}

bool checkZoneExist(std::string zone, const std::vector<std::string>& zones) {
  for (const std::string& z : zones) {
    if (z == zone) return true;
  }
  return false;
}

std::string getDeviceIp(const std::string& interface_name) {
  std::string addr;
  if (zn::platform::GetInterfaceIPv4(interface_name, &addr) != 0) return std::string();
  return addr;
}

std::string getEfuseChipID() {
  uint8_t chip[16];
  memset(chip, 0, sizeof chip);
  znefuse_init();
  znefuse_get_chipid(chip);
  znefuse_deinit();
  std::string text;
  transfer(chip, 16, text);
  return text;
}

uint32_t crc32_ccitt(const uint8_t* data, int length) {
  if (!data || length <= 0) return 0;
  return crc32_update(data, length, 0xFFFFFFFFu);
}

// ---- Engine table ----

namespace zn {
namespace device {

unsigned ProductClasses(uint8_t pid, bool has_ai0) {
  unsigned c = kAlways;
  const bool group_p = pid == 0 || pid == 2 || (pid >= 6 && pid <= 11);
  const bool above128 = pid > 128;
  const bool p13_ai0 = (pid == 1 || pid == 3) && has_ai0;
  const bool te_ai0 = pid == 4 || p13_ai0;
  c |= te_ai0 ? kTeOnAi0 : kTeOnAi2;
  if (group_p || above128) c |= kDecbOnDev0;
  if (group_p) c |= kGroupP;
  if (above128) c |= kAbove128;
  if (pid == 5) c |= kProduct5;
  if (p13_ai0) c |= kP13WithAi0;
  if (pid == 3 && has_ai0) c |= kP3WithAi0;
  if (group_p || above128 || pid == 5 || p13_ai0) c |= kHasDevice1;
  if (group_p || above128 || pid == 5) c |= kDev1OnAi1;
  return c;
}

// Device index, the product class the row needs, the entry, and the entry's
// index, DDR id, zone and node.
const EngineRow kEngineTable[] = {
    {0, kAlways, &ZNDeviceImpl::sysdma_info, 0, -1, "", "/dev/sysdma0"},
    {0, kAlways, &ZNDeviceImpl::sp_info, 0, -1, "SP0", "/dev/sp0"},
    {0, kTeOnAi0, &ZNDeviceImpl::te_info, 0, 0, "AI0", "/dev/te0"},
    {0, kTeOnAi2, &ZNDeviceImpl::te_info, 0, 2, "AI2", "/dev/te0"},
    {0, kTeOnAi0, &ZNDeviceImpl::ve_info, 0, 0, "AI0", "/dev/ve0"},
    {0, kTeOnAi2, &ZNDeviceImpl::ve_info, 0, 2, "AI2", "/dev/ve0"},
    {0, kAlways, &ZNDeviceImpl::deca_info, 0, 0, "CODEC0", "/dev/vpu-decoder0"},
    {0, kAlways, &ZNDeviceImpl::enc_info, 0, 0, "CODEC0", "/dev/vpu-encoder"},
    {0, kAlways, &ZNDeviceImpl::jpu_info, 0, 0, "CODEC0", "/dev/jpu0"},
    {0, kDecbOnDev0, &ZNDeviceImpl::decb_info, 2, 0, "CODEC0", "/dev/vpu-decoder2"},

    {1, kHasDevice1, &ZNDeviceImpl::sysdma_info, 1, -1, "", "/dev/sysdma1"},
    {1, kHasDevice1, &ZNDeviceImpl::sp_info, 1, -1, "SP1", "/dev/sp1"},
    {1, kDev1OnAi1, &ZNDeviceImpl::te_info, 1, 1, "AI1", "/dev/te1"},
    {1, kDev1OnAi1, &ZNDeviceImpl::ve_info, 1, 1, "AI1", "/dev/ve1"},
    {1, kP13WithAi0, &ZNDeviceImpl::te_info, 1, 2, "AI2", "/dev/te1"},
    {1, kP13WithAi0, &ZNDeviceImpl::ve_info, 1, 2, "AI2", "/dev/ve1"},
    {1, kGroupP, &ZNDeviceImpl::deca_info, 1, 1, "CODEC1", "/dev/vpu-decoder1"},
    {1, kGroupP, &ZNDeviceImpl::decb_info, 3, 2, "CODEC2", "/dev/vpu-decoder3"},
    {1, kGroupP, &ZNDeviceImpl::jpu_info, 1, 1, "CODEC1", "/dev/jpu1"},
    // On a PCIe card device 1 names the same video and JPEG units as device 0.
    {1, kAbove128, &ZNDeviceImpl::deca_info, 0, 0, "CODEC0", "/dev/vpu-decoder0"},
    {1, kAbove128, &ZNDeviceImpl::decb_info, 2, 0, "CODEC0", "/dev/vpu-decoder2"},
    {1, kAbove128, &ZNDeviceImpl::enc_info, 0, 0, "CODEC0", "/dev/vpu-encoder"},
    {1, kAbove128, &ZNDeviceImpl::jpu_info, 0, 0, "CODEC0", "/dev/jpu0"},
    {1, kP3WithAi0, &ZNDeviceImpl::deca_info, 2, 2, "CODEC2", "/dev/vpu-decoder2"},
};

void FillEngineEntries(ZNDeviceImpl& rec, int8_t device_index, uint8_t pid, bool has_ai0) {
  rec.os_info.SetDeviceInfo(0, 0, "OS", "/etc/os-release");
  const unsigned classes = ProductClasses(pid, has_ai0);
  for (const EngineRow& row : kEngineTable) {
    if (row.device != device_index || (classes & row.when) == 0) continue;
    (rec.*row.entry).SetDeviceInfo(row.ddr_id, row.index, row.zone, row.node);
  }
}

}  // namespace device
}  // namespace zn

// ---- ZNDeviceImpl search members ----

ZNDeviceImpl::ZNDeviceImpl(int8_t device_index, uint8_t pid) : ZNDeviceImpl() {
  initFromIndexAndPid(device_index, pid, getZNMemZones());
}

void ZNDeviceImpl::initFromIndexAndPid(int8_t device_index, uint8_t pid, const std::vector<std::string>& zones) {
  board_id = 0;
  chip_id = 0;
  device_id = device_index;
  product_id = pid;
  product_name = pid2pname(pid);
  te_computing_power = calcTeComputingPower(device_index);
  ve_computing_power = calcVeComputingPower(device_index);
  if (pid & 0x80) chip_id = static_cast<int8_t>(getChipIndex());
  getDeviceIPAddr();
  getDeviceBoardIndex();
  checkIsMaster();
  getEfuseChipIDCalcUUID();
  zn::device::FillEngineEntries(*this, device_index, pid, checkZoneExist("AI0", zones));
}

void ZNDeviceImpl::validateDevices(const std::vector<std::string>& zones) {
  te_info.validateDeviceInfo(zones, true);
  ve_info.validateDeviceInfo(zones, true);
  sysdma_info.validateDeviceInfo(zones, false);
  sp_info.validateDeviceInfo(zones, true);
  deca_info.validateDeviceInfo(zones, true);
  decb_info.validateDeviceInfo(zones, true);
  enc_info.validateDeviceInfo(zones, true);
  jpu_info.validateDeviceInfo(zones, true);
}

void ZNDeviceInfoImpl::validateDeviceInfo(const std::vector<std::string>& zones, bool check_zone) {
  if (!file_exists(dev_node) || (check_zone && !checkZoneExist(zone, zones))) index = -1;
}

uint32_t ZNDeviceImpl::calcTeComputingPower(int8_t device_index) {
  return ClockPower("/sys/kernel/debug/clk/eng%d_mem_clk/clk_rate", device_index, 8.0);
}

uint32_t ZNDeviceImpl::calcVeComputingPower(int8_t device_index) {
  return ClockPower("/sys/kernel/debug/clk/ppe%d_mem_clk/clk_rate", device_index, 128.0);
}

bool ZNDeviceImpl::checkIsMaster() {
  is_master = false;
  if (product_id > 128 && chip_id == 0) is_master = true;
  if (product_id == 8 && board_id == 0) is_master = true;
  return is_master;
}

void ZNDeviceImpl::getDeviceIPAddr() {
  if (product_id > 128) ip_addr = getDeviceIp(chip_id == 0 ? "br0" : "meth0");
}

void ZNDeviceImpl::getDeviceBoardIndex() {
  if (product_id > 128) {
    board_id = static_cast<int8_t>(getBoardID() & 0xFFu);
  } else if (product_id == 8 || product_id == 9) {
    getBoardInfo(board_id, product_sn, interface_board_sn);
  }
}

void ZNDeviceImpl::getEfuseChipIDCalcUUID() {
  uint8_t chip[16];
  memset(chip, 0, sizeof chip);
  znefuse_init();
  znefuse_get_chipid(chip);
  uint8_t group = 0;
  znefuse_aes_key_get_free_group(&group);
  has_aes_key = group > 1;
  znefuse_deinit();
  transfer(chip, 16, chip_efuse_id);
  uuid = zn::device::UuidFromChipId(chip, device_id);
}

namespace zn {
namespace device {

std::string UuidFromChipId(const uint8_t chip[16], int8_t device_index) {
  // The two CRCs cover c[d..15] and c[d..14]; d beyond the die's two devices
  // would leave nothing to cover, so it is clamped.
  const int d = device_index < 0 ? 0 : (device_index > 1 ? 1 : device_index);
  const uint32_t crc[2] = {crc32_ccitt(chip + d, 16 - d), crc32_ccitt(chip + d, 15 - d)};
  uint8_t u[8];
  for (int i = 0; i < 2; ++i) {
    for (int b = 0; b < 4; ++b) u[4 * i + b] = static_cast<uint8_t>(crc[i] >> (8 * b));
  }
  u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x40);
  std::string text;
  transfer(u, 8, text);
  return text;
}

}  // namespace device
}  // namespace zn

// ---- Search ----

void ZNDeviceManagerImpl::searchZNDevices() {
  product_id = getProductID();
  printf("Product: %s with ID %d.\n", getProductName().c_str(), product_id);
  devices.clear();
  devices.push_back(std::make_shared<ZNDeviceImpl>(0, product_id));
  const uint8_t p = product_id;
  const bool two = p == 0 || p == 2 || (p >= 5 && p <= 11) || p > 128;
  if (two) {
    devices.push_back(std::make_shared<ZNDeviceImpl>(1, product_id));
  } else if (p == 1 || p == 3) {
    if (checkZoneExist("AI0", getZNMemZones())) devices.push_back(std::make_shared<ZNDeviceImpl>(1, product_id));
  }
  validateZNDevices();
}

void ZNDeviceManagerImpl::validateZNDevices() {
  const std::vector<std::string> zones = getZNMemZones();
  for (auto& d : devices) {
    if (d) d->validateDevices(zones);
  }
}

// Device discovery: the description of the accelerator devices of a die, the
// search that fills it, the device record files and the host's board counters.
//
// Each public class holds only a pointer to an implementation record; the
// implementation records are public too, because the metrics exporter handles
// them directly. Records do not change once a search or a record read has built
// them, so finished records may be read from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// One engine entry of a device: where the engine's memory lives and which device
// node drives it. An index of -1 marks an absent engine.
class ZNDeviceInfoImpl {
 public:
  ZNDeviceInfoImpl();
  ZNDeviceInfoImpl(const ZNDeviceInfoImpl& other);
  ZNDeviceInfoImpl& operator=(const ZNDeviceInfoImpl& other);
  ~ZNDeviceInfoImpl();

  // The DDR id comes first, the index second.
  void SetDeviceInfo(int8_t ddr_id, int8_t index, std::string zone, std::string dev_node);
  void dumpDeviceInfo() const;
  // Marks the entry absent (index -1) when its node does not exist or, with
  // check_zone, when its zone is not among the die's zones. Zone and node stay.
  void validateDeviceInfo(const std::vector<std::string>& zones, bool check_zone);

  // Record layout: index, ddr_id, zone, dev_node.
  template <class Archive>
  void serialize(Archive& ar) {
    ar(index, ddr_id, zone, dev_node);
  }

  int8_t index;
  int8_t ddr_id;
  std::string zone;
  std::string dev_node;
};

// One device of a die.
class ZNDeviceImpl {
 public:
  ZNDeviceImpl();
  // Builds the record of one device of a search: reads the zone list and runs
  // initFromIndexAndPid with it.
  ZNDeviceImpl(int8_t device_index, uint8_t product_id);
  ZNDeviceImpl(const ZNDeviceImpl& other);
  ZNDeviceImpl& operator=(const ZNDeviceImpl& other);
  ~ZNDeviceImpl();

  void dumpZNDeviceInfo() const;

  void initFromIndexAndPid(int8_t device_index, uint8_t product_id, const std::vector<std::string>& zones);
  void validateDevices(const std::vector<std::string>& zones);
  uint32_t calcTeComputingPower(int8_t device_index);
  uint32_t calcVeComputingPower(int8_t device_index);
  bool checkIsMaster();
  void getDeviceIPAddr();
  void getDeviceBoardIndex();
  void getEfuseChipIDCalcUUID();

  // "zndevice%d_bid%d_%s.bin" with (board_id * 3 + chip_id) * 2 + device_id,
  // the board id and the uuid. The uuid part may only be 16 hexadecimal digits
  // (or empty): any other uuid gives an empty name, so that received records
  // cannot choose a path.
  std::string getFormatedFileName() const;

  // Record layout: the fields in declaration order.
  template <class Archive>
  void serialize(Archive& ar) {
    ar(board_id, chip_id, device_id, os_info, te_info, ve_info, sysdma_info, sp_info, deca_info, decb_info,
       enc_info, jpu_info, uuid, chip_efuse_id, ip_addr, outer_pcie_node, inner_pcie_node, device_state,
       product_id, product_name, te_computing_power, ve_computing_power, is_master, product_sn,
       interface_board_sn, has_aes_key);
  }

  int8_t board_id;
  int8_t chip_id;
  int8_t device_id;
  ZNDeviceInfoImpl os_info;
  ZNDeviceInfoImpl te_info;
  ZNDeviceInfoImpl ve_info;
  ZNDeviceInfoImpl sysdma_info;
  ZNDeviceInfoImpl sp_info;
  ZNDeviceInfoImpl deca_info;
  ZNDeviceInfoImpl decb_info;
  ZNDeviceInfoImpl enc_info;
  ZNDeviceInfoImpl jpu_info;
  std::string uuid;
  std::string chip_efuse_id;
  std::string ip_addr;
  std::string outer_pcie_node;
  std::string inner_pcie_node;
  int8_t device_state;
  uint8_t product_id;
  std::string product_name;
  uint32_t te_computing_power;
  uint32_t ve_computing_power;
  bool is_master;
  std::string product_sn;
  std::string interface_board_sn;
  bool has_aes_key;
};

// The result of one search: the product id and the device records in the
// order in which the search made them.
class ZNDeviceManagerImpl {
 public:
  ZNDeviceManagerImpl();
  ~ZNDeviceManagerImpl();

  void searchZNDevices();
  void validateZNDevices();
  // A copy of the list, unsorted.
  std::vector<std::shared_ptr<ZNDeviceImpl>> getZNDevices() const;

  // Record layout: product_id, then the device list.
  template <class Archive>
  void serialize(Archive& ar) {
    ar(product_id, devices);
  }

  uint8_t product_id;
  std::vector<std::shared_ptr<ZNDeviceImpl>> devices;
};

// A view of one engine entry inside a device record; owns nothing.
class ZNDeviceInfo {
 public:
  ZNDeviceInfo();
  explicit ZNDeviceInfo(ZNDeviceInfoImpl* impl);
  ZNDeviceInfo(const ZNDeviceInfo& other);
  ZNDeviceInfo& operator=(const ZNDeviceInfo& other);
  ~ZNDeviceInfo();

  int8_t getIndex() const;
  int8_t getDDRId() const;
  std::string getZone() const;
  std::string getDevNode() const;
  void dumpDeviceInfo() const;

 private:
  ZNDeviceInfoImpl* impl_;
};

// A handle of one device; copies share the record.
class ZNDevice {
 public:
  ZNDevice();
  explicit ZNDevice(std::shared_ptr<ZNDeviceImpl> impl);
  ZNDevice(const ZNDevice& other);
  ZNDevice& operator=(const ZNDevice& other);
  ~ZNDevice();

  int8_t getBoardID() const;
  int8_t getChipID() const;
  int8_t getDeviceID() const;
  // The stored chip and device ids, sign-extended; getZNDevices sorts by the device id.
  int getHostSortedChipID() const;
  int getHostSortedDeviceID() const;
  ZNDeviceInfo getOSInfo() const;
  ZNDeviceInfo getTEInfo() const;
  ZNDeviceInfo getVEInfo() const;
  ZNDeviceInfo getSysdmaInfo() const;
  ZNDeviceInfo getSpInfo() const;
  ZNDeviceInfo getDecaInfo() const;
  ZNDeviceInfo getDecbInfo() const;
  ZNDeviceInfo getEncInfo() const;
  ZNDeviceInfo getJpuInfo() const;
  std::string getUuid() const;
  std::string getChipEfuseID() const;
  std::string getIPAddr() const;
  std::string getOuterPCIeNode() const;
  std::string getInnerPCIeNode() const;
  int8_t getDeviceState() const;
  uint8_t getProductID() const;
  std::string getProductName() const;
  uint32_t getTEComputingPower() const;
  uint32_t getVEComputingPower() const;
  bool getIsMaster() const;
  std::string getProductSN() const;
  std::string getInterfaceBoardSN() const;
  bool hasAESKey() const;
  void dumpZNDeviceInfo() const;

 private:
  std::shared_ptr<ZNDeviceImpl> impl_;
};

// Owns one search result; not copyable.
class ZNDeviceManager {
 public:
  ZNDeviceManager();
  ~ZNDeviceManager();
  ZNDeviceManager(const ZNDeviceManager&) = delete;
  ZNDeviceManager& operator=(const ZNDeviceManager&) = delete;

  void searchZNDevices();
  // One handle per record of the last search, ascending by host-sorted device id.
  std::vector<ZNDevice> getZNDevices() const;
  uint8_t getpProductID() const;

 private:
  ZNDeviceManagerImpl* impl_;
};

// ---- Search on the die ----

// One 32-bit control/status register word; 0xFFFFFFFF when it cannot be read.
uint32_t getCSRValue(uint32_t phy_addr);
uint32_t getBootMode();
uint32_t getChipIndex();
uint32_t getPPID();
uint32_t getPPIDFromVesk0();
uint32_t getBoardID();
uint8_t getProductID();
std::string pid2pname(int product_id);
std::string getProductName();
// Always -1; fills what "/opt/zn/etc/product_info" holds.
int getBoardInfo(int8_t& board_index, std::string& product_sn, std::string& interface_board_sn);
std::vector<std::string> getZNMemZones();
bool checkZoneExist(std::string zone, const std::vector<std::string>& zones);
// Dotted IPv4 address of an interface; "" when the query fails.
std::string getDeviceIp(const std::string& interface_name);
std::string getEfuseChipID();
uint32_t crc32_ccitt(const uint8_t* data, int length);

// ---- Device record files and streams ----
// Reads throw cereal::Exception on short, oversized or malformed data and then
// leave the target unchanged; writes throw when the file cannot be written.

void serializeToFile(const char* path, ZNDeviceManagerImpl& manager);
void serializeToFile(const char* path, ZNDeviceImpl& device);
void deserializeFromFile(const char* path, ZNDeviceManagerImpl& manager);
void deserializeFromFile(const char* path, ZNDeviceImpl& device);
std::stringstream serializeToStream(const ZNDeviceManagerImpl& manager);
std::stringstream serializeToStream(const ZNDeviceImpl& device);
void deserializeFromStream(std::stringstream& stream, ZNDeviceManagerImpl& manager);
void deserializeFromStream(std::stringstream& stream, ZNDeviceImpl& device);

// Device records of the record files in "/opt/zn/run/zndevice/"; damaged files
// are skipped.
std::vector<std::shared_ptr<ZNDeviceImpl>> searchZNDeviceOnHost();
bool startsWith(const std::string& text, const std::string& prefix);

// ---- Host board counters under "/sys/kernel/hx/" (unreadable counts as 0) ----
int getHostTotalBoard();
bool isBoardBringupFinish();
int getFailBoardNumber();
int getUpBoardNumber();

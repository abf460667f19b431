// Device description records, their public views and their text dumps.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "zndevice.h"

// ---- ZNDeviceInfoImpl ----

ZNDeviceInfoImpl::ZNDeviceInfoImpl() : index(-1), ddr_id(0) {}
ZNDeviceInfoImpl::ZNDeviceInfoImpl(const ZNDeviceInfoImpl& other) = default;
ZNDeviceInfoImpl& ZNDeviceInfoImpl::operator=(const ZNDeviceInfoImpl& other) = default;
ZNDeviceInfoImpl::~ZNDeviceInfoImpl() = default;

void ZNDeviceInfoImpl::SetDeviceInfo(int8_t ddr, int8_t idx, std::string zone_name, std::string node) {
  ddr_id = ddr;
  index = idx;
  zone = std::move(zone_name);
  dev_node = std::move(node);
}

void ZNDeviceInfoImpl::dumpDeviceInfo() const {
  if (index == -1) return;
  printf("device index: %d, ddr_id: %2d, memory zone: %6s, dev_node: %s.\n", index, ddr_id, zone.c_str(),
         dev_node.c_str());
}

// ---- ZNDeviceImpl ----

ZNDeviceImpl::ZNDeviceImpl()
    : board_id(-1),
      chip_id(-1),
      device_id(-1),
      device_state(0),
      product_id(0),
      te_computing_power(0),
      ve_computing_power(0),
      is_master(false),
      has_aes_key(false) {}

ZNDeviceImpl::ZNDeviceImpl(const ZNDeviceImpl& other) = default;
ZNDeviceImpl& ZNDeviceImpl::operator=(const ZNDeviceImpl& other) = default;
ZNDeviceImpl::~ZNDeviceImpl() = default;

namespace {

const char* YesNo(bool v, const char* no) { return v ? "Yes" : no; }

void DumpEntries(const ZNDeviceImpl& d) {
  d.os_info.dumpDeviceInfo();
  d.te_info.dumpDeviceInfo();
  d.ve_info.dumpDeviceInfo();
  d.sysdma_info.dumpDeviceInfo();
  d.sp_info.dumpDeviceInfo();
  d.deca_info.dumpDeviceInfo();
  d.decb_info.dumpDeviceInfo();
  d.enc_info.dumpDeviceInfo();
  d.jpu_info.dumpDeviceInfo();
}

void DumpPowerLine(const ZNDeviceImpl& d) {
  printf("--Tensor Engine Computing Power: %dTOPS, Vector Engine Computing Power: %dGFLOPS, IP: %s Info--\n",
         static_cast<int>(d.te_computing_power), static_cast<int>(d.ve_computing_power), d.ip_addr.c_str());
}

}  // namespace

void ZNDeviceImpl::dumpZNDeviceInfo() const {
  printf("---------BoardID: %d, ChipID: %d DeviceID: %d Info---------\n", board_id, chip_id, device_id);
  DumpPowerLine(*this);
  printf("---------efuse chip id: %s, has_aes_key: %s---------\n", chip_efuse_id.c_str(), YesNo(has_aes_key, "No"));
  printf("--------- uuid:%s---------.\n", uuid.c_str());
  printf("product_sn: %s, iboard_sn: %s\n", product_sn.c_str(), interface_board_sn.c_str());
  DumpEntries(*this);
}

// ---- ZNDeviceManagerImpl ----

ZNDeviceManagerImpl::ZNDeviceManagerImpl() : product_id(0) {}
ZNDeviceManagerImpl::~ZNDeviceManagerImpl() = default;

std::vector<std::shared_ptr<ZNDeviceImpl>> ZNDeviceManagerImpl::getZNDevices() const { return devices; }

// ---- ZNDeviceInfo ----

ZNDeviceInfo::ZNDeviceInfo() : impl_(nullptr) {}
ZNDeviceInfo::ZNDeviceInfo(ZNDeviceInfoImpl* impl) : impl_(impl) {}
ZNDeviceInfo::ZNDeviceInfo(const ZNDeviceInfo& other) = default;
ZNDeviceInfo& ZNDeviceInfo::operator=(const ZNDeviceInfo& other) = default;
ZNDeviceInfo::~ZNDeviceInfo() = default;

// An empty view behaves as an absent engine instead of dereferencing null.
int8_t ZNDeviceInfo::getIndex() const { return impl_ ? impl_->index : int8_t(-1); }
int8_t ZNDeviceInfo::getDDRId() const { return impl_ ? impl_->ddr_id : int8_t(0); }
std::string ZNDeviceInfo::getZone() const { return impl_ ? impl_->zone : std::string(); }
std::string ZNDeviceInfo::getDevNode() const { return impl_ ? impl_->dev_node : std::string(); }
void ZNDeviceInfo::dumpDeviceInfo() const {
  if (impl_) impl_->dumpDeviceInfo();
}

// ---- ZNDevice ----
// The getters of an empty handle return the values of a default record.

namespace {
const ZNDeviceImpl& Rec(const std::shared_ptr<ZNDeviceImpl>& impl) {
  static const ZNDeviceImpl* empty = new ZNDeviceImpl();
  return impl ? *impl : *empty;
}
}  // namespace

ZNDevice::ZNDevice() = default;
ZNDevice::ZNDevice(std::shared_ptr<ZNDeviceImpl> impl) : impl_(std::move(impl)) {}
ZNDevice::ZNDevice(const ZNDevice& other) = default;
ZNDevice& ZNDevice::operator=(const ZNDevice& other) = default;
ZNDevice::~ZNDevice() = default;

int8_t ZNDevice::getBoardID() const { return Rec(impl_).board_id; }
int8_t ZNDevice::getChipID() const { return Rec(impl_).chip_id; }
int8_t ZNDevice::getDeviceID() const { return Rec(impl_).device_id; }
int ZNDevice::getHostSortedChipID() const { return Rec(impl_).chip_id; }
int ZNDevice::getHostSortedDeviceID() const { return Rec(impl_).device_id; }
ZNDeviceInfo ZNDevice::getOSInfo() const { return ZNDeviceInfo(impl_ ? &impl_->os_info : nullptr); }
ZNDeviceInfo ZNDevice::getTEInfo() const { return ZNDeviceInfo(impl_ ? &impl_->te_info : nullptr); }
ZNDeviceInfo ZNDevice::getVEInfo() const { return ZNDeviceInfo(impl_ ? &impl_->ve_info : nullptr); }
ZNDeviceInfo ZNDevice::getSysdmaInfo() const { return ZNDeviceInfo(impl_ ? &impl_->sysdma_info : nullptr); }
ZNDeviceInfo ZNDevice::getSpInfo() const { return ZNDeviceInfo(impl_ ? &impl_->sp_info : nullptr); }
ZNDeviceInfo ZNDevice::getDecaInfo() const { return ZNDeviceInfo(impl_ ? &impl_->deca_info : nullptr); }
ZNDeviceInfo ZNDevice::getDecbInfo() const { return ZNDeviceInfo(impl_ ? &impl_->decb_info : nullptr); }
ZNDeviceInfo ZNDevice::getEncInfo() const { return ZNDeviceInfo(impl_ ? &impl_->enc_info : nullptr); }
ZNDeviceInfo ZNDevice::getJpuInfo() const { return ZNDeviceInfo(impl_ ? &impl_->jpu_info : nullptr); }
std::string ZNDevice::getUuid() const { return Rec(impl_).uuid; }
std::string ZNDevice::getChipEfuseID() const { return Rec(impl_).chip_efuse_id; }
std::string ZNDevice::getIPAddr() const { return Rec(impl_).ip_addr; }
std::string ZNDevice::getOuterPCIeNode() const { return Rec(impl_).outer_pcie_node; }
std::string ZNDevice::getInnerPCIeNode() const { return Rec(impl_).inner_pcie_node; }
int8_t ZNDevice::getDeviceState() const { return Rec(impl_).device_state; }
uint8_t ZNDevice::getProductID() const { return Rec(impl_).product_id; }
std::string ZNDevice::getProductName() const { return Rec(impl_).product_name; }
uint32_t ZNDevice::getTEComputingPower() const { return Rec(impl_).te_computing_power; }
uint32_t ZNDevice::getVEComputingPower() const { return Rec(impl_).ve_computing_power; }
bool ZNDevice::getIsMaster() const { return Rec(impl_).is_master; }
std::string ZNDevice::getProductSN() const { return Rec(impl_).product_sn; }
std::string ZNDevice::getInterfaceBoardSN() const { return Rec(impl_).interface_board_sn; }
bool ZNDevice::hasAESKey() const { return Rec(impl_).has_aes_key; }

void ZNDevice::dumpZNDeviceInfo() const {
  const ZNDeviceImpl& d = Rec(impl_);
  printf("---------ProductId: %d, ProductName: %s, BoardID: %d, ChipID: %d DeviceID: %d, isMaster: %s Info---------\n",
         d.product_id, d.product_name.c_str(), d.board_id, d.chip_id, getHostSortedDeviceID(),
         YesNo(d.is_master, "NO"));
  DumpPowerLine(d);
  printf("---------efuse chip id:%s, has_aes_key: %s---------.\n", d.chip_efuse_id.c_str(), YesNo(d.has_aes_key, "No"));
  printf("--------- uuid:%s---------.\n", d.uuid.c_str());
  printf("product_sn: %s, iboard_sn: %s\n", d.product_sn.c_str(), d.interface_board_sn.c_str());
  DumpEntries(d);
}

// ---- ZNDeviceManager ----

ZNDeviceManager::ZNDeviceManager() : impl_(new ZNDeviceManagerImpl()) {}
ZNDeviceManager::~ZNDeviceManager() { delete impl_; }

void ZNDeviceManager::searchZNDevices() {
  if (impl_) impl_->searchZNDevices();
}

std::vector<ZNDevice> ZNDeviceManager::getZNDevices() const {
  std::vector<ZNDevice> out;
  if (!impl_) return out;
  for (const auto& rec : impl_->devices) {
    if (rec) out.emplace_back(rec);
  }
  std::stable_sort(out.begin(), out.end(), [](const ZNDevice& a, const ZNDevice& b) {
    return a.getHostSortedDeviceID() < b.getHostSortedDeviceID();
  });
  return out;
}

uint8_t ZNDeviceManager::getpProductID() const { return impl_ ? impl_->product_id : uint8_t(0); }

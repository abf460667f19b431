// Device search on the emulated die: engine table, product ids, product-info
// lines, computing power, unique ids and the failure defaults.
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "device_internal.h"
#include "die_setup.h"
#include "znefuse.h"
#include "zndevice.h"

namespace {

using zn_test::EditDie;
using zn_test::RemoveDieFile;
using zn_test::SetChipId;
using zn_test::SetProduct;
using zn_test::SetZones;
using zn_test::WriteDieFile;

// The presence of "AI0" changes both the zone chosen for the first tensor engine and, for product
// 3, the number of devices.
const std::vector<std::string> kZonesWithAi0 = {"AI0", "AI1", "AI2", "SP0", "SP1", "CODEC0", "CODEC1", "CODEC2"};

// Turns an entry into one comparable string, such as "0 2 AI2 /dev/te0". The dash requires index
// -1 and both texts empty. An entry that validation marked absent keeps its texts and therefore
// prints in full with index -1.
std::string Entry(const ZNDeviceInfoImpl& e) {
  if (e.index == -1 && e.zone.empty() && e.dev_node.empty()) return "-";
  return std::to_string(e.index) + " " + std::to_string(e.ddr_id) + " " + e.zone + " " + e.dev_node;
}

// Ends the running capture, after flushing what stdio still holds. Several tests call it just to
// discard the output of a search.
std::string Captured() {
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// ---- The engine table: one row per product, zone set and device index ----

struct EngineCase {
  int product;
  bool has_ai0;
  int device;
  // This and the following strings are expected results in the form that Entry returns, with a
  // dash for an engine the device does not have.
  const char* te;
  const char* ve;
  const char* sysdma;
  const char* sp;
  const char* deca;
  const char* decb;
  const char* enc;
  const char* jpu;
};

// The sysdma entries have no zone, which leaves two blanks in a row, and -1 as DDR id. The SP
// entries have a zone but also no DDR id.
constexpr const char* kSys0 = "0 -1  /dev/sysdma0";
constexpr const char* kSp0 = "0 -1 SP0 /dev/sp0";
constexpr const char* kSys1 = "1 -1  /dev/sysdma1";
constexpr const char* kSp1 = "1 -1 SP1 /dev/sp1";
constexpr const char* kTe0Ai0 = "0 0 AI0 /dev/te0";
constexpr const char* kVe0Ai0 = "0 0 AI0 /dev/ve0";
// The same unit can sit on different memory: unit 0 uses AI0 or AI2, and the DDR id follows the
// number in the zone name.
constexpr const char* kTe0Ai2 = "0 2 AI2 /dev/te0";
constexpr const char* kVe0Ai2 = "0 2 AI2 /dev/ve0";
constexpr const char* kTe1Ai1 = "1 1 AI1 /dev/te1";
constexpr const char* kVe1Ai1 = "1 1 AI1 /dev/ve1";
constexpr const char* kTe1Ai2 = "1 2 AI2 /dev/te1";
constexpr const char* kVe1Ai2 = "1 2 AI2 /dev/ve1";
constexpr const char* kDeca0 = "0 0 CODEC0 /dev/vpu-decoder0";
// The second decoder of device 0 has index 2, not 1. Index 1 belongs to the first decoder of
// device 1 in the rows for products 0 and 11.
constexpr const char* kDecb0 = "2 0 CODEC0 /dev/vpu-decoder2";
constexpr const char* kEnc0 = "0 0 CODEC0 /dev/vpu-encoder";
constexpr const char* kJpu0 = "0 0 CODEC0 /dev/jpu0";

// Rows worth knowing before changing the table: product 3 has a second device only with AI0.
// Products 4 and 128 have one device. On products 129 and 130 device 1 shares the codec engines of
// device 0, while on 0 and 11 it has its own. Product 5 takes AI2 for device 0 even when AI0
// exists.
const EngineCase kEngineCases[] = {
    // product, AI0, device: TE, VE, SYSDMA, SP, DECA, DECB, ENC, JPU
    {4, false, 0, kTe0Ai0, kVe0Ai0, kSys0, kSp0, kDeca0, "-", kEnc0, kJpu0},
    {4, true, 1, "-", "-", "-", "-", "-", "-", "-", "-"},
    {3, true, 0, kTe0Ai0, kVe0Ai0, kSys0, kSp0, kDeca0, "-", kEnc0, kJpu0},
    {3, false, 0, kTe0Ai2, kVe0Ai2, kSys0, kSp0, kDeca0, "-", kEnc0, kJpu0},
    {3, true, 1, kTe1Ai2, kVe1Ai2, kSys1, kSp1, "2 2 CODEC2 /dev/vpu-decoder2", "-", "-", "-"},
    {3, false, 1, "-", "-", "-", "-", "-", "-", "-", "-"},
    {1, true, 0, kTe0Ai0, kVe0Ai0, kSys0, kSp0, kDeca0, "-", kEnc0, kJpu0},
    {1, true, 1, kTe1Ai2, kVe1Ai2, kSys1, kSp1, "-", "-", "-", "-"},
    {5, true, 0, kTe0Ai2, kVe0Ai2, kSys0, kSp0, kDeca0, "-", kEnc0, kJpu0},
    {5, false, 1, kTe1Ai1, kVe1Ai1, kSys1, kSp1, "-", "-", "-", "-"},
    {0, false, 0, kTe0Ai2, kVe0Ai2, kSys0, kSp0, kDeca0, kDecb0, kEnc0, kJpu0},
    {0, true, 1, kTe1Ai1, kVe1Ai1, kSys1, kSp1, "1 1 CODEC1 /dev/vpu-decoder1", "3 2 CODEC2 /dev/vpu-decoder3", "-",
     "1 1 CODEC1 /dev/jpu1"},
    {2, false, 0, kTe0Ai2, kVe0Ai2, kSys0, kSp0, kDeca0, kDecb0, kEnc0, kJpu0},
    {6, false, 0, kTe0Ai2, kVe0Ai2, kSys0, kSp0, kDeca0, kDecb0, kEnc0, kJpu0},
    {11, false, 1, kTe1Ai1, kVe1Ai1, kSys1, kSp1, "1 1 CODEC1 /dev/vpu-decoder1", "3 2 CODEC2 /dev/vpu-decoder3", "-",
     "1 1 CODEC1 /dev/jpu1"},
    {129, false, 0, kTe0Ai2, kVe0Ai2, kSys0, kSp0, kDeca0, kDecb0, kEnc0, kJpu0},
    {129, false, 1, kTe1Ai1, kVe1Ai1, kSys1, kSp1, kDeca0, kDecb0, kEnc0, kJpu0},
    {130, true, 1, kTe1Ai1, kVe1Ai1, kSys1, kSp1, kDeca0, kDecb0, kEnc0, kJpu0},
    {128, false, 0, kTe0Ai2, kVe0Ai2, kSys0, kSp0, kDeca0, "-", kEnc0, kJpu0},
    {128, false, 1, "-", "-", "-", "-", "-", "-", "-", "-"},
    {12, true, 0, kTe0Ai2, kVe0Ai2, kSys0, kSp0, kDeca0, "-", kEnc0, kJpu0},
    {0, false, 2, "-", "-", "-", "-", "-", "-", "-", "-"},
};

TEST(EngineTable, EntriesByProductZoneSetAndDevice) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  testing::internal::CaptureStdout();
  for (const EngineCase& c : kEngineCases) {
    ZNDeviceImpl rec;
    // Without AI0 the list holds just two zones, yet rows still expect SP0 and CODEC0 entries.
    // Filling in the table therefore looks for AI0 alone; checking the other zones is left to
    // validateDevices.
    const std::vector<std::string> zones = c.has_ai0 ? kZonesWithAi0 : std::vector<std::string>{"AI1", "AI2"};
    rec.initFromIndexAndPid(static_cast<int8_t>(c.device), static_cast<uint8_t>(c.product), zones);
    const std::string where = "product " + std::to_string(c.product) + (c.has_ai0 ? " with AI0" : "") + " device " +
                              std::to_string(c.device);
    // The OS entry is the same in all rows, including those where the device has no engine at all.
    EXPECT_EQ(Entry(rec.os_info), "0 0 OS /etc/os-release") << where;
    EXPECT_EQ(Entry(rec.te_info), c.te) << where;
    EXPECT_EQ(Entry(rec.ve_info), c.ve) << where;
    EXPECT_EQ(Entry(rec.sysdma_info), c.sysdma) << where;
    EXPECT_EQ(Entry(rec.sp_info), c.sp) << where;
    EXPECT_EQ(Entry(rec.deca_info), c.deca) << where;
    EXPECT_EQ(Entry(rec.decb_info), c.decb) << where;
    EXPECT_EQ(Entry(rec.enc_info), c.enc) << where;
    EXPECT_EQ(Entry(rec.jpu_info), c.jpu) << where;
    // The index and product are recorded even for a device the product does not have, so a set
    // device_id does not prove that engines exist.
    EXPECT_EQ(rec.device_id, c.device) << where;
    EXPECT_EQ(rec.product_id, c.product) << where;
  }
  Captured();
}

// ---- Whole searches, one emulated die per product ----

struct SearchCase {
  int product;
  bool has_ai0;
  // Expected length of the device list, which depends on the product and, for product 3, on the
  // zones as well.
  size_t devices;
  const char* name;
  const char* te0_zone;
};

class SearchByProduct : public testing::TestWithParam<SearchCase> {};

TEST_P(SearchByProduct, DeviceCountNameAndTensorEngineZone) {
  const SearchCase& c = GetParam();
  // The die has to be set up before the search, because the search reads the product and the zones
  // from it.
  SetProduct(static_cast<uint8_t>(c.product));
  if (c.has_ai0) SetZones(kZonesWithAi0);
  ZNDeviceManagerImpl impl;
  testing::internal::CaptureStdout();
  impl.searchZNDevices();
  const std::string out = Captured();
  // The whole output is compared, so an additional message during a normal search fails the test.
  EXPECT_EQ(out, "Product: " + std::string(c.name) + " with ID " + std::to_string(c.product) + ".\n");
  EXPECT_EQ(impl.product_id, c.product);
  ASSERT_EQ(impl.devices.size(), c.devices);
  for (size_t i = 0; i < c.devices; ++i) {
    // Devices are listed in index order, starting at 0, so the position in the list equals the
    // device id.
    EXPECT_EQ(impl.devices[i]->device_id, static_cast<int8_t>(i));
    EXPECT_EQ(impl.devices[i]->product_name, c.name);
  }
  EXPECT_EQ(impl.devices[0]->te_info.zone, c.te0_zone);
  EXPECT_EQ(impl.devices[0]->te_info.index, 0);  // node and zone exist on the die
}

// Product 3 appears twice to show the effect of the zones: two devices with AI0, one without.
// Products 12 and 128 have no name in the table but are still searched and give one device.
INSTANTIATE_TEST_SUITE_P(Products, SearchByProduct,
                         testing::Values(SearchCase{4, true, 1, "Q720E", "AI0"}, SearchCase{3, true, 2, "Q720S", "AI0"},
                                         SearchCase{3, false, 1, "Q720S", "AI2"},
                                         SearchCase{1, true, 2, "Q720SR", "AI0"},
                                         SearchCase{0, false, 2, "Q720P", "AI2"},
                                         SearchCase{2, false, 2, "Q720P", "AI2"},
                                         SearchCase{5, false, 2, "Q720SRv2", "AI2"},
                                         SearchCase{8, false, 2, "Q720UW", "AI2"},
                                         SearchCase{12, false, 1, "Unknow", "AI2"},
                                         SearchCase{128, false, 1, "Unknow", "AI2"},
                                         SearchCase{129, false, 2, "Q710H", "AI2"},
                                         SearchCase{130, false, 2, "Q710H144GBv1", "AI2"}));

TEST(ProductNames, TableAndUnknown) {
  // Products 0 and 2 share a name, so a name cannot be mapped back to one id. The unknown rows
  // probe the gap after 11, both values below 129 and a negative id. The text "Unknow" is compared
  // as it stands, so correcting its spelling changes what callers see.
  const std::pair<int, const char*> cases[] = {{0, "Q720P"},     {1, "Q720SR"},     {2, "Q720P"},    {3, "Q720S"},
                                               {4, "Q720E"},     {5, "Q720SRv2"},   {6, "Q720Pv1.1"}, {7, "Q720SW"},
                                               {8, "Q720UW"},    {9, "Q720UW_C"},   {10, "Q720PW"},  {11, "Q720Pv2"},
                                               {129, "Q710H"},   {130, "Q710H144GBv1"}, {12, "Unknow"},
                                               {127, "Unknow"},  {128, "Unknow"},   {-1, "Unknow"}};
  for (const auto& [pid, name] : cases) EXPECT_EQ(pid2pname(pid), name) << pid;
}

TEST(Search, PcieCardOnChip0IsMasterWithBridgeAddress) {
  // The arguments are the product, the chip and the board register. The register holds 0x105 so
  // that the bits above the low byte would show up if they were not masked off.
  SetProduct(129, 0, 0x105);
  ZNDeviceManager mgr;
  testing::internal::CaptureStdout();
  mgr.searchZNDevices();
  Captured();
  const auto devs = mgr.getZNDevices();
  ASSERT_EQ(devs.size(), 2u);
  for (const ZNDevice& d : devs) {
    // The two devices sit on the same chip, so they share chip id, board id, master flag and
    // address.
    EXPECT_EQ(d.getChipID(), 0);
    EXPECT_EQ(d.getBoardID(), 5);  // low byte of the board register
    EXPECT_TRUE(d.getIsMaster());
    EXPECT_EQ(d.getIPAddr(), "192.0.2.10");
  }
  EXPECT_EQ(mgr.getpProductID(), 129);
}

TEST(Search, PcieCardOnOtherChipTakesProductFromDie0) {
  // Chip 2 reports product number 7 itself; die 0 provides 1.
  SetProduct(0x87, 2, 1, 1);
  ZNDeviceManager mgr;
  testing::internal::CaptureStdout();
  mgr.searchZNDevices();
  EXPECT_EQ(Captured(), "Product: Q710H with ID 129.\n");
  const auto devs = mgr.getZNDevices();
  ASSERT_EQ(devs.size(), 2u);
  for (const ZNDevice& d : devs) {
    EXPECT_EQ(d.getChipID(), 2);
    EXPECT_EQ(d.getHostSortedChipID(), 2);
    // With the same product, chip 0 is the master and this chip is not.
    EXPECT_FALSE(d.getIsMaster());
    EXPECT_EQ(d.getIPAddr(), "192.0.2.11");
  }
}

TEST(Search, MissingInterfaceGivesEmptyAddress) {
  SetProduct(129);
  EditDie([](nlohmann::json& die) { die["interfaces"].erase("br0"); });
  EXPECT_EQ(getDeviceIp("br0"), "");
  // The name does not fit the 16 bytes Linux allows for an interface name. The lookup has to give
  // an empty address without writing past that space.
  EXPECT_EQ(getDeviceIp("no-such-interface-name-longer-than-16"), "");
  ZNDeviceImpl rec;
  rec.product_id = 129;
  rec.chip_id = 0;
  // A preset value shows that a failed lookup clears the address instead of leaving an old one in
  // place.
  rec.ip_addr = "unchanged";
  rec.getDeviceIPAddr();
  EXPECT_EQ(rec.ip_addr, "");
}

TEST(Search, UnreadableRegistersGiveProduct127WithOneDevice) {
  RemoveDieFile("/dev/mem");
  // A register that cannot be read gives all bits set, so callers cannot tell this from a register
  // that really holds that value.
  EXPECT_EQ(getCSRValue(0x1060050), 0xFFFFFFFFu);
  ZNDeviceManager mgr;
  testing::internal::CaptureStdout();
  mgr.searchZNDevices();
  EXPECT_EQ(Captured(), "Product: Unknow with ID 127.\n");
  const auto devs = mgr.getZNDevices();
  // The search does not stop on the failure: it goes on with product 127, which has no name and
  // gets a single device.
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0].getTEInfo().getZone(), "AI2");
}

TEST(Search, UnreadableZoneListMarksZonedEntriesAbsent) {
  SetProduct(3);
  // Without this node the zone list is empty. That has two effects: AI0 counts as missing, so
  // product 3 gets one device on AI2, and then AI2 is missing too, so validation marks the entry
  // absent.
  RemoveDieFile("/dev/znmem");
  ZNDeviceManagerImpl impl;
  testing::internal::CaptureStdout();
  impl.searchZNDevices();
  const std::string out = Captured();
  // The message is searched for within the output because the product line is printed as well.
  EXPECT_NE(out.find("znmm init fail\n"), std::string::npos) << out;
  ASSERT_EQ(impl.devices.size(), 1u);  // product 3 without zone "AI0"
  const ZNDeviceImpl& d = *impl.devices[0];
  EXPECT_EQ(d.te_info.index, -1);
  EXPECT_EQ(d.te_info.zone, "AI2");  // a marked entry keeps its zone and node
  EXPECT_EQ(d.te_info.dev_node, "/dev/te0");
  EXPECT_EQ(d.sysdma_info.index, 0);  // needs its node only
  EXPECT_EQ(d.os_info.index, 0);
}

TEST(Search, ZoneListClampsCountAndTerminatesNames) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  // The fault changes the record of one request on one node, which allows contents that the
  // emulated die would not normally deliver.
  zn::emu::Fault f;
  f.node = "/dev/znmem";
  f.request = 81;
  f.mutate = [](void* record) {
    auto* bytes = static_cast<uint8_t*>(record);
    bytes[0] = 200;                                  // count beyond the 32 slots
    // The name of the first slot starts after 8 bytes of header and 24 further bytes. Filling all
    // 32 bytes removes the terminator, so a plain string read would run on into the next slot.
    memset(bytes + 8 + 24, 'Z', 32);                 // slot 0 name without terminator
  };
  zn::emu::InjectFault(f);
  const std::vector<std::string> zones = getZNMemZones();
  // The fault is removed before the first ASSERT, which returns from the test on failure and would
  // otherwise leave the fault active.
  zn::emu::ClearFaults();
  ASSERT_EQ(zones.size(), 32u);
  EXPECT_EQ(zones[0].size(), 31u);  // terminated inside its 32 bytes
  EXPECT_EQ(zones[0], std::string(31, 'Z'));
}

TEST(Validation, NodeAndZoneTests) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  // Removes one node while its zone stays in the list, so that the node test and the zone test can
  // be seen apart: VE fails the first, the CODEC0 entries the second.
  RemoveDieFile("/dev/ve0");
  const std::vector<std::string> zones = {"AI2", "SP0"};
  ZNDeviceImpl rec;
  testing::internal::CaptureStdout();
  rec.initFromIndexAndPid(0, 11, zones);
  Captured();
  // Filling in the entries does not check them. This second step sets the index to -1 where a node
  // or a required zone is missing.
  rec.validateDevices(zones);
  EXPECT_EQ(rec.te_info.index, 0);     // node and zone present
  EXPECT_EQ(rec.ve_info.index, -1);    // node missing
  EXPECT_EQ(rec.ve_info.zone, "AI2");  // kept
  EXPECT_EQ(rec.sp_info.index, 0);
  EXPECT_EQ(rec.deca_info.index, -1);  // node exists, zone "CODEC0" missing
  EXPECT_EQ(rec.sysdma_info.index, 0);
  EXPECT_EQ(rec.os_info.index, 0);
  EXPECT_TRUE(checkZoneExist("AI2", zones));
  // Zone names are compared with regard to case.
  EXPECT_FALSE(checkZoneExist("ai2", zones));
}

// ---- Files of the die ----

struct ProductInfoCase {
  // The texts are written to the product-info file as they are; the other fields are the values
  // expected after the call.
  const char* text;  // nullptr: no file
  int board;
  const char* product_sn;
  const char* iboard_sn;
};

TEST(ProductInfo, Lines) {
  // The rows fit reading from the end of the line: the last 16 characters for product_sn, the last
  // 12 for interfaceboard_sn, or the last 5 if the line contains "empty". So "   empty slot" gives
  // " slot". The board number comes from the last character: 12 gives 2, and text without a digit
  // gives 0. If a key is repeated, the later line wins.
  const ProductInfoCase cases[] = {
      {"product_sn: ZN72000000000001\ninterfaceboard_sn: IB0000000001\nboard_id: 12\n", 2, "ZN72000000000001",
       "IB0000000001"},
      {"interfaceboard_sn: empty\n", -5, "keep", "empty"},
      {"interfaceboard_sn:   empty slot\n", -5, "keep", " slot"},
      {"product_sn: 123\n", -5, "product_sn: 123", "keep"},  // short line read whole
      {"interfaceboard_sn:1\n", -5, "keep", "ceboard_sn:1"},
      {"board_id: x\n", 0, "keep", "keep"},
      {"board_id:\n", 0, "keep", "keep"},
      {"board_id: 3\nboard_id: 4\nproduct_sn: AAAAAAAAAAAAAAAAAAAAAA\n", 4, "AAAAAAAAAAAAAAAA", "keep"},
      {"other: 1\n\n", -5, "keep", "keep"},
      {nullptr, -5, "keep", "keep"},
  };
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  for (const ProductInfoCase& c : cases) {
    // The file is written or removed for each row, since the one from the row before would
    // otherwise still be there.
    if (c.text) {
      WriteDieFile(zn::platform::kProductInfoPath, c.text);
    } else {
      RemoveDieFile(zn::platform::kProductInfoPath);
    }
    // The start values -5 and "keep" do not come from the file, so finding them afterwards means
    // the field was not touched.
    int8_t board = -5;
    std::string sn = "keep", ib = "keep";
    // The result is -1 in all rows, also when lines were read. Callers have to look at the output
    // arguments, not at the return value.
    EXPECT_EQ(getBoardInfo(board, sn, ib), -1);
    const std::string where = c.text ? c.text : "(no file)";
    EXPECT_EQ(board, c.board) << where;
    EXPECT_EQ(sn, c.product_sn) << where;
    EXPECT_EQ(ib, c.iboard_sn) << where;
  }
}

TEST(ProductInfo, Product8IsMasterOnBoard0AndProduct9IsNot) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  WriteDieFile(zn::platform::kProductInfoPath, "board_id: 0\nproduct_sn: ZN72000000000042\n");
  testing::internal::CaptureStdout();
  // The constructor takes the device index and the product id and reads the file right away. The
  // order of writes and constructions therefore matters: the first two records see board 0, and
  // p8b1 sees board 1.
  ZNDeviceImpl p8(0, 8);
  ZNDeviceImpl p9(0, 9);
  WriteDieFile(zn::platform::kProductInfoPath, "board_id: 1\n");
  ZNDeviceImpl p8b1(0, 8);
  ZNDeviceImpl p0(0, 0);
  Captured();
  EXPECT_TRUE(p8.is_master);
  EXPECT_EQ(p8.product_sn, "ZN72000000000042");
  // Product 9 reads the same file and takes over the serial number, but being on board 0 does not
  // make it the master.
  EXPECT_FALSE(p9.is_master);
  EXPECT_EQ(p9.product_sn, "ZN72000000000042");
  EXPECT_FALSE(p8b1.is_master);
  EXPECT_EQ(p8b1.board_id, 1);
  EXPECT_EQ(p0.board_id, 0);  // other products do not read the file
  EXPECT_EQ(p0.product_sn, "");
}

TEST(ComputingPower, FromClockRates) {
  struct Case {
    const char* rate;  // nullptr: no file
    uint32_t te, ve;
  };
  // Per GHz the expected values are 8 for TE and 128 for VE, with the fraction cut off: 1.2 GHz
  // gives 9.6, so 9, and 153.6, so 153. A missing file or text that is no number gives 0, and the
  // newline at the end may be absent.
  const Case cases[] = {{"1000000000\n", 8, 128}, {"1200000000", 9, 153}, {"1500000000\n", 12, 192},
                        {"junk\n", 0, 0},         {nullptr, 0, 0}};
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  for (const Case& c : cases) {
    // The two engines read separate clock files. Both get the same rate here, so one row can check
    // both results.
    for (const char* f : {"/sys/kernel/debug/clk/eng1_mem_clk/clk_rate", "/sys/kernel/debug/clk/ppe1_mem_clk/clk_rate"}) {
      if (c.rate) {
        WriteDieFile(f, c.rate);
      } else {
        RemoveDieFile(f);
      }
    }
    ZNDeviceImpl rec;
    EXPECT_EQ(rec.calcTeComputingPower(1), c.te) << (c.rate ? c.rate : "(none)");
    EXPECT_EQ(rec.calcVeComputingPower(1), c.ve) << (c.rate ? c.rate : "(none)");
  }
}

// ---- Chip id and unique id ----

std::string ReferenceUuid(const std::vector<uint8_t>& c, int d) {
  uint8_t u[8];
  // Two CRCs over nearly the same bytes. The first starts at byte d and runs to the end, the
  // second leaves out byte 15. For device 0 that is 16 and 15 bytes, for device 1 it is 15 and 14.
  // The start offset is what makes the two devices of a chip differ.
  const uint32_t v[2] = {static_cast<uint32_t>(crc32(0, c.data() + d, 16 - d)),
                         static_cast<uint32_t>(crc32(0, c.data() + d, 15 - d))};
  for (int i = 0; i < 2; ++i)
    for (int b = 0; b < 4; ++b) u[4 * i + b] = static_cast<uint8_t>(v[i] >> (8 * b));
  // Sets the high half of byte 6 to 4, so the 13th hex digit of the text is a 4, as in a version 4
  // UUID. Four bits of the second CRC are lost by this.
  u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x40);
  // Sixteen digits and the terminator. The size 3 in the loop covers two digits and a terminator,
  // which the next round overwrites.
  char text[17];
  for (int i = 0; i < 8; ++i) snprintf(text + 2 * i, 3, "%02x", u[i]);
  return text;
}

TEST(Uuid, ExampleChipIds) {
  struct Case {
    const char* chip;
    int device;
    const char* uuid;
  };
  const Case cases[] = {
      {"5a4e0b0000000001c0de000011223344", 0, "590876782a8b4b7e"},
      {"5a4e0b0000000001c0de000011223344", 1, "a332f47f2e684591"},
      {"000102030405060708090a0b0c0d0e0f", 0, "88e2cece5e674ca0"},
      {"000102030405060708090a0b0c0d0e0f", 1, "3aaaa6f57e1d44a6"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> chip(16);
    // Takes two hex digits at a time, so "5a4e" becomes the bytes 5a and 4e.
    for (int i = 0; i < 16; ++i) chip[i] = static_cast<uint8_t>(std::stoi(std::string(c.chip + 2 * i, 2), nullptr, 16));
    const std::string uuid = zn::device::UuidFromChipId(chip.data(), static_cast<int8_t>(c.device));
    EXPECT_EQ(uuid, c.uuid);
    // The literal fixes the value and the reference recomputes it through zlib, so a change that
    // altered both calculations in the same way would still miss the literal.
    EXPECT_EQ(uuid, ReferenceUuid(chip, c.device));
    EXPECT_EQ(uuid.size(), 16u);
    EXPECT_EQ(uuid[12], '4');
  }
  // Device indices beyond the die's two devices are clamped.
  std::vector<uint8_t> chip(16, 0x5A);
  // An index of 9 gives the id of device 1 and -3 that of device 0. Without the clamp, the index
  // would become an offset outside the 16 bytes.
  EXPECT_EQ(zn::device::UuidFromChipId(chip.data(), 9), ReferenceUuid(chip, 1));
  EXPECT_EQ(zn::device::UuidFromChipId(chip.data(), -3), ReferenceUuid(chip, 0));
}

TEST(Uuid, SearchRecordsChipIdAndUuidFromEfuse) {
  SetChipId("000102030405060708090a0b0c0d0eff");  // top bit of byte 15 is cleared on read
  ZNDeviceManagerImpl impl;
  testing::internal::CaptureStdout();
  impl.searchZNDevices();
  Captured();
  ASSERT_EQ(impl.devices.size(), 2u);
  EXPECT_EQ(impl.devices[0]->chip_efuse_id, "000102030405060708090a0b0c0d0e7f");
  std::vector<uint8_t> chip(16);
  for (int i = 0; i < 15; ++i) chip[i] = static_cast<uint8_t>(i);
  // The expected chip id uses the byte after masking, 7F instead of FF. The uuid is therefore
  // computed from the masked id, not from the raw bytes of the eFuse.
  chip[15] = 0x7F;
  EXPECT_EQ(impl.devices[0]->uuid, ReferenceUuid(chip, 0));
  EXPECT_EQ(impl.devices[1]->uuid, ReferenceUuid(chip, 1));
  EXPECT_EQ(getEfuseChipID(), "000102030405060708090a0b0c0d0e7f");
  EXPECT_FALSE(impl.devices[0]->has_aes_key);
}

TEST(Uuid, AesFlagNeedsGroup1UsedAndALaterGroupFree) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  struct Case {
    uint8_t bitmap;
    bool has_key;
  };
  // The order of the rows matters: they add bits, from none over the first group to all six. The
  // flag is true in the middle row alone, because the last one leaves no later group free.
  const Case cases[] = {{0x00, false}, {0x01, true}, {0x3F, false}};  // bits only accumulate
  for (const Case& c : cases) {
    ASSERT_EQ(znefuse_init(), 0);
    ASSERT_EQ(znefuse_write_aeskey_useinfo(&c.bitmap), 1);
    // Closes the eFuse access of the test before the record under test opens its own.
    znefuse_deinit();
    ZNDeviceImpl rec;
    // The uuid depends on the device index, so it is set here; a default record holds -1.
    rec.device_id = 0;
    testing::internal::CaptureStdout();
    rec.getEfuseChipIDCalcUUID();
    Captured();
    EXPECT_EQ(rec.has_aes_key, c.has_key) << int(c.bitmap);
  }
}

TEST(Uuid, UnreadableEfuseGivesZeroChipId) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  RemoveDieFile(zn::platform::kEfuseNvmemPath);
  ZNDeviceImpl rec;
  rec.device_id = 0;
  testing::internal::CaptureStdout();
  rec.getEfuseChipIDCalcUUID();
  Captured();
  EXPECT_EQ(rec.chip_efuse_id, std::string(32, '0'));
  // A failed read does not leave the uuid empty: it is computed from 16 zero bytes. Chips that
  // cannot be read therefore share the same uuid for the same device index.
  EXPECT_EQ(rec.uuid, ReferenceUuid(std::vector<uint8_t>(16, 0), 0));
  EXPECT_FALSE(rec.has_aes_key);
}

TEST(Crc, MatchesZlib) {
  // The texts cover no data at all, one byte, the usual check string and 300 bytes with the top
  // bit set, which would expose a table lookup through a signed char.
  const std::string texts[] = {"", "a", "123456789", std::string(300, '\xA5')};
  for (const std::string& t : texts) {
    const auto* p = reinterpret_cast<const uint8_t*>(t.data());
    EXPECT_EQ(crc32_ccitt(p, static_cast<int>(t.size())), static_cast<uint32_t>(crc32(0, p, t.size())));
  }
  // This is the published check value of the common CRC-32. It shows which variant the function
  // computes, whatever its name suggests, without relying on zlib.
  EXPECT_EQ(crc32_ccitt(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
}

TEST(Manager, SecondSearchReplacesListAndHandlesLiveOn) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  // The manager is created on the heap so that the test can delete it while handles and views are
  // still in use.
  ZNDeviceManager* mgr = new ZNDeviceManager();
  testing::internal::CaptureStdout();
  mgr->searchZNDevices();
  const auto first = mgr->getZNDevices();
  mgr->searchZNDevices();
  const auto second = mgr->getZNDevices();
  Captured();
  // Two devices after both searches: the second one builds a new list instead of adding to the old
  // one, and handles from the first still work.
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(first[0].getDeviceID(), 0);
  EXPECT_EQ(first[1].getDeviceID(), 1);
  const ZNDeviceInfo te = first[1].getTEInfo();
  // From here on the record is kept alive by the handles, not by the manager. The view has to go
  // on reading its zone.
  delete mgr;
  EXPECT_EQ(te.getZone(), "AI1");
  EXPECT_EQ(first[1].getUuid(), second[1].getUuid());
}

}  // namespace

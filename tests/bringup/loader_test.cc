// ImageLoader on an emulated board: image loads in step with the boot code,
// the DDR configuration transfer, the clock set-up and the PHY mailbox.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bringup_fixtures.h"
#include "emulator/emu.h"

namespace {

using bringup_test::BringupLog;
using bringup_test::SetBoards;
using bringup_test::Sysctrl;
using bringup_test::WriteFile;
using nlohmann::json;
using zn::emu::PcieRegion;

char kImages[] = "images";
char kDtb[] = "images/dtb/11/";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Loader : public testing::Test {
 protected:
  // A board whose boot code takes no DDR configurations unless asked to.
  void Open(const json& script) {
    SetBoards({script});
    ASSERT_EQ(init_log(kBringupLogPath), 0);
    ASSERT_EQ(znpcie_open(&board_, 0), 0);
    loader_.setZnPCIeBoard(&board_);
    model_ = std::make_unique<zn::emu::PcieBootModel>(0);
  }
  void TearDown() override {
    model_.reset();
    if (board_.fd > 0) znpcie_close(&board_, 0);
    close_log();
  }
  znpcie_board_struct board_{};
  ImageLoader loader_;
  std::unique_ptr<zn::emu::PcieBootModel> model_;
};

TEST_F(Loader, SelectorZeroLoadsEveryImageAtItsAddressWithTheDeviceTreePathAsBuilt) {
  bringup_test::WriteImages(kImages);
  Open({{"ddr_configs", 0}});
  testing::internal::CaptureStdout();
  EXPECT_EQ(loader_.bringupBoardOS_bl2(kImages), 0);
  EXPECT_EQ(loader_.bringupBoardOS_vesk0(kImages, 0, kDtb), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(bringup_test::TransferAddresses(0),
            (std::vector<uint64_t>{0x3FF020A00, 0x400000A00, 0x4006FFA00, 0x440000000, 0x4007FFA00}));
  EXPECT_TRUE(Contains(out, "Device ready to load images/dtb/11//q710.dtb.img\n")) << out;
  EXPECT_TRUE(Contains(out, "load images/dtb/11//q710.dtb.img to 0x4006ffa00 done\n")) << out;
  EXPECT_EQ(bringup_test::ChipBytes(0, 0x3FF020A00, 13), "image bl2.img");
  EXPECT_EQ(bringup_test::ChipBytes(0, 0x4007FFA00, 15), "image Image.img");
  EXPECT_TRUE(bringup_test::Eventually([&] { return model_->DoneBits().size() == 5; }));
  EXPECT_EQ(model_->DoneBits(), (std::vector<uint32_t>{1, 2, 4, 4, 8}));
}

TEST_F(Loader, AnImageThatCannotBeLoadedIsReportedAndStillMarkedDone) {
  enum class Kind { kEmpty, kMissing, kOverIntMax };
  struct Case {
    const char* name;
    Kind kind;
    int result;
    const char* error;  // logged at ERROR; nullptr: nothing
  };
  const Case cases[] = {
      {"empty image", Kind::kEmpty, 0, nullptr},
      {"missing image", Kind::kMissing, -1, "[ERROR] board 0 image images/bl2.img cannot be read."},
      {"image over INT_MAX bytes", Kind::kOverIntMax, -1,
       "[ERROR] board 0 image images/bl2.img is larger than 2147483647 bytes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink("images/bl2.img");
    if (c.kind != Kind::kMissing) WriteFile("images/bl2.img", "");
    // A sparse file: its size is refused before a byte is read.
    if (c.kind == Kind::kOverIntMax) {
      ASSERT_EQ(::truncate("images/bl2.img", 0x80000000LL), 0);
    }
    ::unlink(zn::platform::MapPath(kBringupLogPath).c_str());
    Open({{"ddr_configs", 0}});
    EXPECT_EQ(loader_.loadImage(ImageDesc("images/bl2.img", 0x3FF020A00, 1)), c.result);
    EXPECT_TRUE(bringup_test::TransferAddresses(0).empty()) << "nothing transferred";
    bringup_test::Eventually([&] { return !model_->DoneBits().empty(); });
    EXPECT_EQ(model_->DoneBits(), std::vector<uint32_t>{1}) << "the boot code saw the done bit";
    model_.reset();
    const std::string log = BringupLog();
    if (c.error != nullptr) {
      EXPECT_TRUE(Contains(log, c.error)) << log;
    } else {
      EXPECT_FALSE(Contains(log, "[ERROR]")) << log;
    }
    znpcie_close(&board_, 0);
    close_log();
  }
  ::unlink("images/bl2.img");
}

// The clock set-up of DDR subsystem 1 at 2666: PLL switched and enabled, the
// frequency code in F, then reset and release (the reset acknowledgements
// 0x808 and 0x810 are already up) with the subsystem's masks.
TEST_F(Loader, ClockInitEnablesThePllAndReleasesTheReset) {
  Open(json::object());
  loader_.prcm_write(0x808, 1u << 9);
  loader_.prcm_write(0x810, 1u << 9);
  loader_.prcm_write(0x624, 0xFFFFFFFFu);  // masks 1 and 3 end clear
  loader_.prcm_write(0xF4, 0);             // mask 2 ends set
  loader_.prcm_write(0x24, 0);             // mask 4 ends set
  loader_.vesk_ddr_clk_init(1, 2666);
  struct Row {
    uint32_t offset, value;
  };
  const Row rows[] = {{0x210, 0xFFFFFFFFu}, {0x448, 0x81000000u}, {0x450, 0x140002u},
                      {0x800, 0u},          {0x624, 0xFFFFFFFFu & ~0xF000u & ~0x1F0000u},
                      {0xF4, 0x780u},       {0x24, 0xFF00u}};
  for (const Row& r : rows) EXPECT_EQ(loader_.prcm_read(r.offset), r.value) << std::hex << r.offset;
}

TEST_F(Loader, DdrConfigurationsGoInBlocksOfAtMost2048Bytes) {
  struct Case {
    const char* name;
    int index;
    std::string file;
    int result;
    std::vector<uint32_t> lengths;  // 0x728 and transfer lengths, in order
    std::vector<uint32_t> codes;    // 0x70C, in order
    const char* printed;
  };
  const Case cases[] = {
      {"5000 bytes", 0, bringup_test::DdrConfig(5008, 3200), 0, {2048, 2048, 912}, {1, 1, 2},
       "DDR:0 freq:3200 file len:5008 \r\n"},
      {"exactly 2048", 2, bringup_test::DdrConfig(2048, 1600, 1), 0, {2048}, {2}, "DDR:2 freq:1600 file len:2048 \r\n"},
      {"empty", 1, bringup_test::DdrConfig(0, 800), 0, {}, {}, "DDR:1 freq:800 file len:0 \r\n"},
      {"length 24", 0, bringup_test::DdrConfig(24, 3200), -1, {}, {}, "length is invalid 24 \r\n"},
      {"index 3", 3, bringup_test::DdrConfig(16, 3200), -1, {}, {}, "ddr index is invalid \r"},
      {"short file", 0, bringup_test::DdrConfig(4096, 3200, 0, 3000), -1, {2048}, {1},
       "read failed len:2048 real_len:952 \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("cfg.bin", c.file);
    WriteFile("images/bl2.img", "bl2");
    Open(json::object());
    ASSERT_EQ(loader_.bringupBoardOS_bl2(kImages), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(loader_.ddr_trainning(c.index, "cfg.bin"), c.result);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Contains(out, c.printed)) << out;
    // The boot code has taken a block once 0x70C reads 0 again.
    EXPECT_TRUE(bringup_test::Eventually([] { return Sysctrl(0, 0x70C) == 0; }));
    std::vector<uint32_t> lengths, codes, transfer_lengths;
    for (const auto& b : model_->DdrBlocks()) lengths.push_back(b.length), codes.push_back(b.code);
    const auto transfers = zn::emu::PcieBoardTransfers(0);
    for (size_t i = 1; i < transfers.size(); ++i) {
      EXPECT_EQ(transfers[i].address, 0x3FF020200u);
      transfer_lengths.push_back(transfers[i].length);
    }
    EXPECT_EQ(lengths, c.lengths);
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(transfer_lengths, c.lengths);
    if (c.result != 0 && c.lengths.empty()) {
      EXPECT_EQ(Sysctrl(0, 0x724), 0u) << "nothing written to the board";
    }
    TearDown();
  }
}

// The frequency register F of subsystem d takes the code of the frequency in
// bits 0-3 and 16-27; the PLL's bit 24 ends set.
TEST_F(Loader, ClockSelectWritesTheFrequencyCode) {
  struct Case {
    int d;
    int frequency;
    uint32_t pll, frequency_register, divider;
    uint32_t expected;
    bool divider_bits;
    const char* printed;
  };
  const Case cases[] = {
      {0, 50, 0x43C, 0x444, 0x310, 0xF000FFF0u + 0x20000F, true, ""},
      {1, 2666, 0x448, 0x450, 0x314, 0xF000FFF0u + 0x140002, false, ""},
      {2, 4267, 0x454, 0x45C, 0x318, 0xF000FFF0u + 0x400005, false, ""},
      {2, 3733, 0x454, 0x45C, 0x318, 0xF000FFF0u + 0x380005, false, ""},
      {0, 1000, 0x43C, 0x444, 0x310, 0xF000FFF0u, false, "freq 1000 is not support \r\n"},
  };
  Open(json::object());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frequency);
    loader_.prcm_write(c.frequency_register, 0xFFFFFFFFu);
    loader_.prcm_write(c.divider, 0x70000);
    loader_.prcm_write(c.pll, 0);
    testing::internal::CaptureStdout();
    loader_.ddr_clk_select(c.d, c.frequency);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(loader_.prcm_read(c.frequency_register), c.expected);
    EXPECT_EQ(loader_.prcm_read(c.divider) & 0x70000, c.divider_bits ? 0x70000u : 0u);
    EXPECT_EQ(loader_.prcm_read(c.pll), 1u << 24);
  }
  uint32_t raw = 0;
  ASSERT_EQ(zn::emu::PcieRegionLoad(0, PcieRegion::kBar2, 0xA0000 + 0x444, 4, &raw), 0);
  EXPECT_EQ(raw, 0xF000FFF0u) << "PRCM registers sit at BAR2 + 0xA0000";
}

// The PHY's training firmware posts mails through its mailbox; mail 7
// (success) or 255 (failure) ends the wait after its text is printed.
TEST_F(Loader, FirmwareWaitEndsOnSuccessOrFailureMail) {
  struct Case {
    std::vector<uint16_t> mails;
    const char* printed;
    bool done;
  };
  const Case cases[] = {
      {{0, 13, 7}, "End of init.\r\nEnd of CA training.\r\nTraining has run successfully (firmware complete).\r\n",
       true},
      {{100, 255}, "Training has failed (firmware complete).\r\n", true},
      {{2}, "End of read enable training.\r\n", false},  // the firmware then falls silent
  };
  Open(json::object());
  constexpr uint64_t kPhy = 0x1000000;  // PHY window of DDR index 0 in BAR0
  const auto phy_store = [&](uint32_t index, uint32_t v) {
    zn::emu::PcieRegionStore(0, PcieRegion::kBar0, kPhy + index, 2, v);
  };
  const auto phy_load = [&](uint32_t index) {
    uint32_t v = 0;
    zn::emu::PcieRegionLoad(0, PcieRegion::kBar0, kPhy + index, 2, &v);
    return v;
  };
  for (const Case& c : cases) {
    phy_store(0x1A0008, 1);  // no message waiting
    std::atomic<bool> stop{false};
    std::thread firmware([&] {
      for (uint16_t mail : c.mails) {
        phy_store(0x1A0062, 0xFFFF);
        phy_store(0x1A0064, mail);
        phy_store(0x1A0008, 0);  // a message is waiting
        while (!stop && phy_load(0x1A0062) != 0) std::this_thread::yield();
        phy_store(0x1A0008, 1);
        while (!stop && phy_load(0x1A0062) != 1) std::this_thread::yield();
      }
    });
    testing::internal::CaptureStdout();
    EXPECT_EQ(loader_.dwc_ddrphy_phyinit_userCustom_G_waitFwDone(), c.done);
    const std::string timeout = c.done ? "" : "board 0 ddr phy mailbox message timeout\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed + timeout);
    stop = true;
    firmware.join();
  }
}

// The special configuration entries: the message-block entry derives the
// controller parameters (all PHY words 0, DDR type 0: A = B = C = 0, K = 32)
// and the controller entry writes them into controller 0's window (BAR2 +
// 0x10000) and clears them; other entries are handled or not by address and kind.
TEST_F(Loader, SpecialEntriesDeriveAndWriteTheControllerParameters) {
  Open(json::object());
  struct Case {
    uint32_t kind, address;
    int handled;
  };
  const Case cases[] = {{9, 0x4012E, 1}, {5, 0x4012E, 0}, {9, 0x100000, 0}, {1, 0x1A0008, 1},
                        {1, 0x1A0062, 1}, {9, 0x12345, 0}, {5, 0xA8026, 0}};
  for (const Case& c : cases) {
    ddr_config_info_t entry{c.kind, c.address};
    EXPECT_EQ(loader_.special_ddr_config_dealed(&entry), c.handled) << std::hex << c.address << " kind " << c.kind;
  }
  ddr_config_info_t derive{9, 0xA8026};
  ASSERT_EQ(loader_.special_ddr_config_dealed(&derive), 1);
  const uint8_t expected[5] = {4, 7, 5, 23, 21};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(loader_.ctrlParameter(i), expected[i]) << "P" << i + 1;
  zn::emu::PcieRegionStore(0, PcieRegion::kBar2, 0x10000 + 0xF4, 4, 0xFFFFFFFF);
  ddr_config_info_t update{5, 0x100000};
  ASSERT_EQ(loader_.special_ddr_config_dealed(&update), 1);
  const auto ctrl = [](uint32_t offset) {
    uint32_t v = 0;
    zn::emu::PcieRegionLoad(0, PcieRegion::kBar2, 0x10000 + offset, 4, &v);
    return v;
  };
  EXPECT_EQ(ctrl(0xF4), 0xFFFFF74Fu) << "only bits 4-7 and 8-11 replaced";
  EXPECT_EQ(ctrl(0xF8), 0x5u);
  EXPECT_EQ(ctrl(0x108), 0x1517u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(loader_.ctrlParameter(i), 0) << "cleared after the update";
}

}  // namespace

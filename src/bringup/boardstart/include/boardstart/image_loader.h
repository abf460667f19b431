// ImageLoader: moves boot images from host files into a board's memory and
// keeps the board's boot code in step through the ready (0x700) and done
// (0x704) registers; sends the DDR configurations (0x708 handshake); and
// drives the DDR controller, PHY mailbox and clock set-up from the host.
//
// Every register wait is paced and ends after 60 s of die time (scaled on the
// emulated die, platform/clock.h) with a printed and logged message.
#ifndef ZN_BRINGUP_BOARDSTART_IMAGE_LOADER_H_
#define ZN_BRINGUP_BOARDSTART_IMAGE_LOADER_H_

#include <cstdint>
#include <string>

#include "znpcie.h"

#define BOARDSTART_API __attribute__((visibility("default")))

struct BOARDSTART_API ImageDesc {
  ImageDesc() = default;
  ImageDesc(const std::string& path, uint64_t load_address, uint32_t ready_bit)
      : path(path), load_address(load_address), ready_bit(ready_bit) {}
  std::string path;
  uint64_t load_address = 0;
  uint32_t ready_bit = 0;
};

// One configuration entry as special_ddr_config_dealed sees it.
struct ddr_config_info_t {
  uint32_t kind;
  uint32_t address;
};

class BOARDSTART_API ImageLoader {
 public:
  ImageLoader();
  ~ImageLoader();

  void setZnPCIeBoard(znpcie_board_struct* board);

  // Wait, load, notify. 0; -1 when the ready bit never rose (nothing loaded,
  // no done bit), the image is missing, unreadable or over INT_MAX bytes, or
  // the transfer failed (the done bit is still written: the boot code decides).
  int loadImage(const ImageDesc& image);
  // 0 once the image's ready bit is set in 0x700; -1 after 60 s.
  int waitDeviceReady(const ImageDesc& image);
  // 0 when the whole file reached the board (an empty file moves nothing);
  // -1, printed and logged at ERROR, otherwise.
  int loadImageToAddress(const ImageDesc& image);
  void notifyImageLoadDone(const ImageDesc& image);

  // The start sequences: 0, or -1 when a ready bit never rose (the images
  // after it are not loaded). Missing images are reported and skipped.
  int bringupBoardOS_bl2(char* image_directory);
  int bringupBoardOS_vesk0(char* image_directory, int selector, char* device_tree_directory);
  int bringupBoardOS_vesk1(char* image_directory, int selector, char* device_tree_directory);
  int bringupBoardOS(char* image_directory, int selector, znpcie_board_struct* board);

  unsigned prcm_read(unsigned offset);
  void prcm_write(unsigned offset, unsigned value);

  // ---- DDR configuration transfer ----
  int ddr_trainning(int ddr_index, const char* path);
  // 0 once bit 0 of 0x708 is set (it is then cleared); -1 after 60 s.
  int wait_ddr_config_transfer_ready();
  void notify_ddr_config_transfer_block_done();
  void notify_ddr_config_transfer_all_done();

  // ---- DDR controller and PHY windows ----
  unsigned getDDRCBase(int ddr_index);
  unsigned getDDRPhyBase(int ddr_index);
  unsigned ddr_ctl_read(unsigned offset);
  void ddr_write(unsigned offset, unsigned value);
  unsigned short ddr_phy_read(unsigned index);
  void ddr_phy_write(unsigned index, unsigned short value);
  // Waits on a controller status register; 0, or -1 after 60 s.
  int ddr_read(unsigned offset);

  // ---- PHY training firmware mailbox ----
  // Each 0, or -1 after 60 s.
  int waiting_pmu_msg();
  void send_ack_2_pmu();
  int complete_protocol();
  // The mail (16 or 32 bits); kNoMail when a step of the protocol timed out.
  static constexpr unsigned kNoMail = 0xFFFFFFFFu;
  unsigned get_mail(int width);
  void decode_major_msg(unsigned short id);
  // True once mail 7 (success) or 255 (failure) came; false when the
  // mailbox went silent.
  bool dwc_ddrphy_phyinit_userCustom_G_waitFwDone();
  void dwc_ddrphy_phyinit_userCustom_H_readMsgBlock(int status);
  void calculate_ctrl_parameter();
  void update_controller();
  int special_ddr_config_dealed(ddr_config_info_t* entry);

  // ---- Clock set-up of DDR subsystem d (0, 1, 2) ----
  void vesk_ddr_clk_init(int ddr_index, int frequency);
  void prcm_clk_init();
  void pll_switch_output();
  void pll_ddr_enable(int ddr_index);
  void ddr_clk_select(int ddr_index, int frequency);
  void ddr_reset_release(int ddr_index);
  void ddr_clk_reset(int ddr_index);
  void ddr_clk_dereset(int ddr_index);

  // Training results (read by the tests and the controller update).
  uint8_t maxA() const { return max_[0]; }
  uint8_t maxB() const { return max_[1]; }
  uint8_t maxC() const { return max_[2]; }
  uint8_t ctrlParameter(int i) const { return param_[i]; }  // P1..P5 as 0..4
  uint32_t ddrType() const { return ddr_type_; }

 private:
  int loadSequence(const ImageDesc* images, int count);
  int boardNumber() const;

  znpcie_board_struct* board_ = nullptr;
  uint32_t ddr_index_ = 0;
  uint8_t max_[3] = {0, 0, 0};
  uint8_t param_[5] = {0, 0, 0, 0, 0};
  uint32_t ddr_type_ = 0;
};

#endif  // ZN_BRINGUP_BOARDSTART_IMAGE_LOADER_H_

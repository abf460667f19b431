// libznpcie: host-side access to one accelerator board through the host PCIe
// board driver ("/dev/Q710x<N>") and the PCIe mailbox ("/dev/pcie_mailbox"):
// the register window, BAR0 and BAR2, the DMA write buffer, DMA between host
// and board memory, copies on and between boards, messages to and from a
// vesk, and the board's bring-up result.
//
// Plain functions; every one returns 0 on success or one of the codes below
// and prints its messages to standard output. The library keeps no state.
#ifndef ZNPCIE_H_
#define ZNPCIE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct znpcie_board_struct {
  int32_t fd;             // board node, -1 after a failed open
  int32_t board_index;    // board number given to znpcie_open
  uint32_t region_size0;  // first word of the region-size reply (kept only)
  uint32_t dma_wr_buf_len;
  uint32_t reg_len;
  void* dma_wr_buf_pointer;
  void* reg_base_pointer;
  void* bar0_base_pointer;  // ZN_PCIE_BAR0_LENGTH bytes
  void* bar2_base_pointer;  // ZN_PCIE_BAR2_LENGTH bytes
} znpcie_board_struct;

enum {
  ZNPCIE_OK = 0,
  ZNPCIE_ERR_ARG = 1,
  ZNPCIE_ERR_OPEN = 2,
  ZNPCIE_ERR_DMA_READ = 3,
  ZNPCIE_ERR_DMA_WRITE = 4,
  ZNPCIE_ERR_D2D_READ = 5,
  ZNPCIE_ERR_D2D_WRITE = 6,
  ZNPCIE_ERR_BDF = 7,
  ZNPCIE_ERR_HOST_D2D = 8,
  ZNPCIE_ERR_BOARD_BETWEEN = 10,
  ZNPCIE_ERR_UP_MSG = 11,
  ZNPCIE_ERR_DOWN_WAIT = 13,
  ZNPCIE_ERR_DOWN_SEND = 14,
  ZNPCIE_ERR_DOWN_CLEAR = 15,
  ZNPCIE_ERR_MAILBOX_OPEN = 16,
  ZNPCIE_ERR_TRANSFER_WRITE = 17,
  ZNPCIE_ERR_START_STATUS = 18,
};

int znpcie_open(znpcie_board_struct* board, int32_t board_index);
int znpcie_close(znpcie_board_struct* board, int32_t board_index);
int znpcie_mailbox_open(int32_t* fd);
int znpcie_mailbox_close(int32_t fd);

int znpcie_dma_read(znpcie_board_struct* board, uint64_t size, void* host_buf, uint64_t dev_addr, int32_t chip);
int znpcie_dma_write(znpcie_board_struct* board, uint64_t size, void* host_buf, uint64_t dev_addr, int32_t chip);
int znpcie_dma_read_d2d(znpcie_board_struct* board, uint64_t size, uint64_t src, uint64_t dst, uint32_t chip);
int znpcie_dma_write_d2d(znpcie_board_struct* board, uint64_t size, uint64_t src, uint64_t dst, uint32_t chip);
int znpcie_dma_host_d2d(znpcie_board_struct* board, uint64_t size, uint64_t src, uint64_t dst,
                        uint32_t first_selector, uint32_t second_selector);
int znpcie_dma_host_vesk_inside_d2d(znpcie_board_struct* board, uint32_t size, uint64_t src, uint64_t dst,
                                    uint32_t chip, uint32_t dma_index);
int znpcie_dma_host_board_between_d2d(znpcie_board_struct* src_board, znpcie_board_struct* dst_board,
                                      uint32_t size, uint64_t src, uint64_t dst, uint32_t src_chip,
                                      uint32_t dst_chip);

int znpcie_vesk_up_msg_send_wait(int32_t mailbox_fd, uint32_t message);
int znpcie_vesk_down_msg_wait(znpcie_board_struct* board, uint32_t message);
int znpcie_vesk_down_msg_send(znpcie_board_struct* board);
int znpcie_vesk_down_msg_clear(znpcie_board_struct* board);

// Register windows: byte offsets; see the rule of each window in znpcie.cc.
int znpcie_read_sysctrl_reg(znpcie_board_struct* board, uint32_t offset, uint32_t* value);
int znpcie_write_sysctrl_reg(znpcie_board_struct* board, uint32_t offset, uint32_t value);
int znpcie_read_ddr_phy_reg(znpcie_board_struct* board, uint32_t offset, uint16_t* value);
int znpcie_write_ddr_phy_reg(znpcie_board_struct* board, uint32_t offset, uint16_t value);
int znpcie_read_ddr_ctrl_reg(znpcie_board_struct* board, uint32_t offset, uint32_t* value);
int znpcie_write_ddr_ctrl_reg(znpcie_board_struct* board, uint32_t offset, uint32_t value);
int znpcie_read_prcm_reg(znpcie_board_struct* board, uint32_t offset, uint32_t* value);
int znpcie_write_prcm_reg(znpcie_board_struct* board, uint32_t offset, uint32_t value);

int znpcie_get_bdf(znpcie_board_struct* board, uint32_t* bdf);
// One request 2315: the status word, or -1 when the request itself failed.
int write_data_block(int32_t fd, uint64_t dev_addr, uint32_t length);
int znpcie_transfer_write(znpcie_board_struct* board, const uint8_t* src, uint32_t length, uint64_t dev_addr);
int znpcie_set_board_start_status(znpcie_board_struct* board, int32_t first, int32_t second);

#ifdef __cplusplus
}
#endif

#endif  // ZNPCIE_H_

// libznpcie: the host PCIe board library over the board driver's requests.
#include "znpcie.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pcie_requests.h"
#include "platform/platform.h"

namespace {

namespace pf = zn::platform;

// Drives one board through ioctl records and memory-mapped windows. znpcie_open obtains the
// descriptor, the window lengths and four mappings, on which the later board calls depend until
// znpcie_close releases them. DMA calls are checked, cut into pieces and sent as zeroed records,
// and register calls go through one bounds-checked address computation. A copy between boards is
// built from a DMA read and a DMA write, and a transfer write passes through the mapped write
// buffer. Failures are mapped to an error code per kind of operation.
int Request(int fd, unsigned long request, void* record) { return pf::Ioctl(fd, request, record); }

// Sends one request per piece of at most `max_piece` bytes, advancing both
// addresses by each piece; the first failed piece ends the walk.
template <typename Send>
int InPieces(uint64_t size, uint64_t max_piece, uint64_t first, uint64_t second, int error, Send send) {
  // Pieces sent before a failure are not undone, so an error can leave a partial copy. With
  // max_piece 0x80000000, a size of 0x90000000 goes out as 0x80000000 and then 0x10000000. A size
  // of 0 would send nothing and succeed, which is why the callers reject it beforehand.
  while (size != 0) {
    const uint64_t piece = std::min(size, max_piece);
    if (send(first, second, piece) != 0) return error;
    first += piece;
    second += piece;
    size -= piece;
  }
  return ZNPCIE_OK;
}

int HostDma(znpcie_board_struct* board, unsigned long request, uint64_t size, void* host_buf, uint64_t dev_addr,
            int32_t chip, int error) {
  // chip is signed here, so the negative test must come before the cast to the record's unsigned
  // field.
  if (board == nullptr || host_buf == nullptr || size == 0 || chip < 0 || chip > 2) return ZNPCIE_ERR_ARG;
  // The device address is the first of the two advancing addresses and the host buffer the second,
  // for reads and writes alike; only the request number sets the direction.
  return InPieces(size, ZN_PCIE_MAX_HOST_DMA, dev_addr, reinterpret_cast<uintptr_t>(host_buf), error,
                  [&](uint64_t dev, uint64_t host, uint64_t piece) {
                    zn_pcie_dma_request rec;
                    std::memset(&rec, 0, sizeof rec);
                    rec.chip = static_cast<uint32_t>(chip);
                    rec.dev_addr = dev;
                    rec.length = piece;
                    rec.host_addr = host;
                    return Request(board->fd, request, &rec);
                  });
}

int D2d(znpcie_board_struct* board, unsigned long request, uint64_t size, uint64_t src, uint64_t dst,
        uint32_t word0, uint32_t word1, int error) {
  // Address 0 is refused on either side. The two selector words are passed on without a range
  // test, as their meaning depends on the request.
  if (board == nullptr || size == 0 || src == 0 || dst == 0) return ZNPCIE_ERR_ARG;
  return InPieces(size, ZN_PCIE_MAX_D2D, src, dst, error, [&](uint64_t s, uint64_t d, uint64_t piece) {
    zn_pcie_d2d_request rec;
    std::memset(&rec, 0, sizeof rec);
    rec.word0 = word0;
    rec.word1 = word1;
    rec.src = s;
    rec.dst = d;
    rec.length = static_cast<uint32_t>(piece);  // 0x80000000 fits the 32-bit field
    return Request(board->fd, request, &rec);
  });
}

// Sends a record that carries a single value. It does not test board, so callers must do so first.
int WordRequest(znpcie_board_struct* board, unsigned long request, uint32_t value, int error) {
  zn_pcie_word_request rec;
  std::memset(&rec, 0, sizeof rec);
  rec.value = value;
  return Request(board->fd, request, &rec) == 0 ? ZNPCIE_OK : error;
}

// A register access: `base` bytes into the window, then the byte offset;
// the offset is a multiple of the width and the whole access ends inside the
// window. Computed in 64 bits so that no offset wraps back into the window.
volatile uint8_t* RegisterAt(void* window, uint64_t window_length, uint64_t base, uint32_t offset,
                             uint32_t width) {
  // A window pointer is null after znpcie_close or a failed open, so register calls then end in an
  // argument error instead of a stray access.
  if (window == nullptr || offset % width != 0) return nullptr;
  // With base 0x40000, offset 0x10 and width 4, the end is 0x40014, so the window must be at least
  // that long.
  const uint64_t end = base + static_cast<uint64_t>(offset) + width;
  if (end > window_length) return nullptr;
  return static_cast<volatile uint8_t*>(window) + base + offset;
}

// Byte positions of the register blocks inside their mappings: the first is used in the register
// window, the second in BAR0 and the third in BAR2. The DDR controller calls use BAR2 from
// position 0.
constexpr uint64_t kSysctrlBase = 0x40000;
constexpr uint64_t kDdrPhyBase = 0x1000000;
constexpr uint64_t kPrcmBase = 0xa0000;

// The window is named by a pointer to member so that board can be tested before its field is read.
// T sets both the access width and the required alignment: 2 bytes for the DDR PHY calls, 4 for
// the others. The volatile access makes the compiler perform the read on each call.
template <typename T>
int ReadRegister(znpcie_board_struct* board, void* znpcie_board_struct::*window, uint64_t length, uint64_t base,
                 uint32_t offset, T* value) {
  if (board == nullptr || value == nullptr) return ZNPCIE_ERR_ARG;
  volatile uint8_t* p = RegisterAt(board->*window, length, base, offset, sizeof(T));
  if (p == nullptr) return ZNPCIE_ERR_ARG;
  *value = *reinterpret_cast<volatile T*>(p);
  return ZNPCIE_OK;
}

// Counterpart of ReadRegister with the same window, alignment and bounds rules. The value is
// stored once and not read back.
template <typename T>
int WriteRegister(znpcie_board_struct* board, void* znpcie_board_struct::*window, uint64_t length, uint64_t base,
                  uint32_t offset, T value) {
  if (board == nullptr) return ZNPCIE_ERR_ARG;
  volatile uint8_t* p = RegisterAt(board->*window, length, base, offset, sizeof(T));
  if (p == nullptr) return ZNPCIE_ERR_ARG;
  *reinterpret_cast<volatile T*>(p) = value;
  return ZNPCIE_OK;
}

}  // namespace

extern "C" {

int znpcie_open(znpcie_board_struct* board, int32_t board_index) {
  if (board == nullptr) return ZNPCIE_ERR_ARG;
  // The index and null pointers are set before anything can fail, so znpcie_close with the same
  // index is valid even after a failed open: it finds nothing to unmap and a descriptor of -1.
  board->board_index = board_index;
  board->dma_wr_buf_pointer = nullptr;
  board->reg_base_pointer = nullptr;
  board->bar0_base_pointer = nullptr;
  board->bar2_base_pointer = nullptr;
  char path[64];
  std::snprintf(path, sizeof path, "%s%d", ZN_PCIE_BOARD_NODE_PREFIX, board_index);
  board->fd = pf::Open(path, O_RDWR);
  if (board->fd < 0) {
    std::printf("znpcie_open: Cannot open file %s \n", path);
    board->fd = -1;
    return ZNPCIE_ERR_OPEN;
  }
  zn_pcie_region_size_request sizes;
  std::memset(&sizes, 0, sizeof sizes);
  if (Request(board->fd, ZN_PCIE_REQ_REGION_SIZE, &sizes) != 0) {
    std::printf("znpcie_open: ioctl error cmd = %d \n", ZN_PCIE_REQ_REGION_SIZE);
    pf::Close(board->fd);
    board->fd = -1;
    return ZNPCIE_ERR_OPEN;
  }
  // These lengths are kept because the register bounds test, the transfer pieces and the unmapping
  // in znpcie_close all need the same values later.
  board->region_size0 = sizes.region_size0;
  board->dma_wr_buf_len = sizes.dma_wr_buf_len;
  board->reg_len = sizes.reg_len;
  // An empty DMA write buffer would make a transfer write loop for ever.
  if (board->dma_wr_buf_len == 0) {
    pf::Close(board->fd);
    board->fd = -1;
    return ZNPCIE_ERR_OPEN;
  }
  // One row per mapping: where to store the address, how long it is and what to print on failure.
  // A null failure text selects the message that includes the device path.
  struct Region {
    void** pointer;
    size_t length;
    const char* failure;
  };
  const Region regions[] = {
      {&board->reg_base_pointer, board->reg_len, "znpcie_open: mmap reg  buffer fail \n"},
      {&board->bar0_base_pointer, ZN_PCIE_BAR0_LENGTH, "znpcie_open: mmap bar0_base_pointer  buffer fail \n"},
      {&board->bar2_base_pointer, ZN_PCIE_BAR2_LENGTH, "znpcie_open: mmap bar2_base_pointer  buffer fail \n"},
      {&board->dma_wr_buf_pointer, board->dma_wr_buf_len, nullptr},
  };
  for (size_t i = 0; i < 4; ++i) {
    // All four regions map the same descriptor at offset 0 and differ in the length asked for.
    void* p = pf::Mmap(nullptr, regions[i].length, PROT_READ | PROT_WRITE, MAP_SHARED, board->fd, 0);
    // Mmap reports failure as MAP_FAILED, not as null. The address is stored only on success, so a
    // failed region's pointer stays null.
    if (p != MAP_FAILED) {
      *regions[i].pointer = p;
      continue;
    }
    if (regions[i].failure != nullptr) {
      std::fputs(regions[i].failure, stdout);
    } else {
      std::printf("Cannot map the dma_wr_buf_pointer device ddr, device name :%s\n", path);
    }
    // Undoes just the regions mapped before the failed one. If the third fails, i is 2 and the
    // first two are unmapped and reset to null.
    for (size_t j = 0; j < i; ++j) {
      pf::Munmap(*regions[j].pointer, regions[j].length);
      *regions[j].pointer = nullptr;
    }
    pf::Close(board->fd);
    board->fd = -1;
    return ZNPCIE_ERR_OPEN;
  }
  return ZNPCIE_OK;
}

int znpcie_close(znpcie_board_struct* board, int32_t board_index) {
  // On an index mismatch nothing is released, so the board stays open and usable.
  if (board == nullptr || board->board_index != board_index) return ZNPCIE_ERR_ARG;
  // Each unmap repeats the length used at open, so dma_wr_buf_len and reg_len must not be changed
  // in between.
  if (board->dma_wr_buf_pointer != nullptr) pf::Munmap(board->dma_wr_buf_pointer, board->dma_wr_buf_len);
  if (board->reg_base_pointer != nullptr) pf::Munmap(board->reg_base_pointer, board->reg_len);
  if (board->bar0_base_pointer != nullptr) pf::Munmap(board->bar0_base_pointer, ZN_PCIE_BAR0_LENGTH);
  if (board->bar2_base_pointer != nullptr) pf::Munmap(board->bar2_base_pointer, ZN_PCIE_BAR2_LENGTH);
  // Clearing the pointers and the descriptor makes a second close with the same index harmless.
  board->dma_wr_buf_pointer = board->reg_base_pointer = board->bar0_base_pointer = board->bar2_base_pointer =
      nullptr;
  if (board->fd >= 0) pf::Close(board->fd);
  board->fd = -1;
  return ZNPCIE_OK;
}

int znpcie_mailbox_open(int32_t* fd) {
  if (fd == nullptr) return ZNPCIE_ERR_ARG;
  *fd = pf::Open(ZN_PCIE_MAILBOX_NODE, O_RDWR);
  // On failure the caller's fd keeps the negative value from Open. The mailbox descriptor is
  // separate from a board's and is closed by its own call.
  if (*fd < 0) {
    std::printf("znpcie_mailbox_open: Cannot open file %s ", ZN_PCIE_MAILBOX_NODE);
    return ZNPCIE_ERR_MAILBOX_OPEN;
  }
  return ZNPCIE_OK;
}

int znpcie_mailbox_close(int32_t fd) {
  pf::Close(fd);
  return ZNPCIE_OK;
}

// Copies from board memory at dev_addr into host_buf. The buffer must hold size bytes for the
// whole call, because the driver is given its address directly.
int znpcie_dma_read(znpcie_board_struct* board, uint64_t size, void* host_buf, uint64_t dev_addr, int32_t chip) {
  return HostDma(board, ZN_PCIE_REQ_DMA_READ, size, host_buf, dev_addr, chip, ZNPCIE_ERR_DMA_READ);
}

// Takes its arguments in the same order as the read, so host_buf is the source here and dev_addr
// the destination.
int znpcie_dma_write(znpcie_board_struct* board, uint64_t size, void* host_buf, uint64_t dev_addr, int32_t chip) {
  return HostDma(board, ZN_PCIE_REQ_DMA_WRITE, size, host_buf, dev_addr, chip, ZNPCIE_ERR_DMA_WRITE);
}

// The chip goes into the first selector word; the second is unused and sent as 0.
int znpcie_dma_read_d2d(znpcie_board_struct* board, uint64_t size, uint64_t src, uint64_t dst, uint32_t chip) {
  return D2d(board, ZN_PCIE_REQ_D2D_READ, size, src, dst, chip, 0, ZNPCIE_ERR_D2D_READ);
}

int znpcie_dma_write_d2d(znpcie_board_struct* board, uint64_t size, uint64_t src, uint64_t dst, uint32_t chip) {
  return D2d(board, ZN_PCIE_REQ_D2D_WRITE, size, src, dst, chip, 0, ZNPCIE_ERR_D2D_WRITE);
}

// Both selector words are the caller's here, unlike the plain read and write copies, which fix the
// second at 0.
int znpcie_dma_host_d2d(znpcie_board_struct* board, uint64_t size, uint64_t src, uint64_t dst,
                        uint32_t first_selector, uint32_t second_selector) {
  return D2d(board, ZN_PCIE_REQ_HOST_D2D, size, src, dst, first_selector, second_selector, ZNPCIE_ERR_HOST_D2D);
}

int znpcie_dma_host_vesk_inside_d2d(znpcie_board_struct* board, uint32_t size, uint64_t src, uint64_t dst,
                                    uint32_t chip, uint32_t dma_index) {
  // This copy goes out as one request without being split: size is already 32 bits wide and fits
  // the record's length field. chip must be 0 to 2 and dma_index 0 or 1.
  if (board == nullptr || size == 0 || src == 0 || dst == 0 || chip > 2 || dma_index > 1) return ZNPCIE_ERR_ARG;
  zn_pcie_d2d_request rec;
  std::memset(&rec, 0, sizeof rec);
  rec.word0 = chip;
  rec.word1 = dma_index;
  rec.src = src;
  rec.dst = dst;
  rec.length = size;
  // Shares its error code with znpcie_dma_host_d2d, so the code alone does not tell which of the
  // two copies failed.
  return Request(board->fd, ZN_PCIE_REQ_INSIDE_D2D, &rec) == 0 ? ZNPCIE_OK : ZNPCIE_ERR_HOST_D2D;
}

int znpcie_dma_host_board_between_d2d(znpcie_board_struct* src_board, znpcie_board_struct* dst_board,
                                      uint32_t size, uint64_t src, uint64_t dst, uint32_t src_chip,
                                      uint32_t dst_chip) {
  if (src_board == nullptr || dst_board == nullptr || src == 0 || dst == 0 || size == 0 || src_chip > 2 ||
      dst_chip > 2) {
    return ZNPCIE_ERR_ARG;
  }
  // One bounce buffer for the whole copy, released before every return.
  const uint64_t bounce_length = std::min<uint64_t>(size, ZN_PCIE_MAX_HOST_DMA);
  void* bounce = std::malloc(bounce_length);
  if (bounce == nullptr) return ZNPCIE_ERR_BOARD_BETWEEN;
  const int rc = InPieces(size, ZN_PCIE_MAX_HOST_DMA, src, dst, ZNPCIE_ERR_BOARD_BETWEEN,
                          [&](uint64_t s, uint64_t d, uint64_t piece) {
                            // A piece never exceeds the host DMA limit, so each nested call sends
                            // one request. The read must finish before the write, as both use the
                            // bounce buffer. Either failure stops the walk and is reported as
                            // ZNPCIE_ERR_BOARD_BETWEEN rather than as a read or write error.
                            if (znpcie_dma_read(src_board, piece, bounce, s, static_cast<int32_t>(src_chip)) != 0) {
                              return -1;
                            }
                            return znpcie_dma_write(dst_board, piece, bounce, d, static_cast<int32_t>(dst_chip));
                          });
  std::free(bounce);
  return rc;
}

int znpcie_vesk_up_msg_send_wait(int32_t mailbox_fd, uint32_t message) {
  // Message 0 is refused here and in the down wait. The descriptor must come from
  // znpcie_mailbox_open, not from a board.
  if (message == 0) return ZNPCIE_ERR_ARG;
  zn_pcie_word_request rec;
  std::memset(&rec, 0, sizeof rec);
  rec.value = message;
  return Request(mailbox_fd, ZN_PCIE_MAILBOX_REQ_UP_MESSAGE, &rec) == 0 ? ZNPCIE_OK : ZNPCIE_ERR_UP_MSG;
}

int znpcie_vesk_down_msg_wait(znpcie_board_struct* board, uint32_t message) {
  if (board == nullptr || message == 0) return ZNPCIE_ERR_ARG;
  // Sent on the board's descriptor, while the up message uses the mailbox's.
  return WordRequest(board, ZN_PCIE_REQ_DOWN_WAIT, message, ZNPCIE_ERR_DOWN_WAIT);
}

int znpcie_vesk_down_msg_send(znpcie_board_struct* board) {
  if (board == nullptr) return ZNPCIE_ERR_ARG;
  // Takes no message from the caller; the record's value is 0, as it is for the clear request.
  return WordRequest(board, ZN_PCIE_REQ_DOWN_SEND, 0, ZNPCIE_ERR_DOWN_SEND);
}

int znpcie_vesk_down_msg_clear(znpcie_board_struct* board) {
  if (board == nullptr) return ZNPCIE_ERR_ARG;
  return WordRequest(board, ZN_PCIE_REQ_DOWN_CLEAR, 0, ZNPCIE_ERR_DOWN_CLEAR);
}

int znpcie_read_sysctrl_reg(znpcie_board_struct* board, uint32_t offset, uint32_t* value) {
  // The test is repeated here because board->reg_len is read to build the arguments, before
  // ReadRegister can test board itself. The BAR calls pass constant lengths and do without it.
  if (board == nullptr) return ZNPCIE_ERR_ARG;
  return ReadRegister(board, &znpcie_board_struct::reg_base_pointer, board->reg_len, kSysctrlBase, offset, value);
}

int znpcie_write_sysctrl_reg(znpcie_board_struct* board, uint32_t offset, uint32_t value) {
  if (board == nullptr) return ZNPCIE_ERR_ARG;
  return WriteRegister(board, &znpcie_board_struct::reg_base_pointer, board->reg_len, kSysctrlBase, offset, value);
}

int znpcie_read_ddr_phy_reg(znpcie_board_struct* board, uint32_t offset, uint16_t* value) {
  return ReadRegister(board, &znpcie_board_struct::bar0_base_pointer, ZN_PCIE_BAR0_LENGTH, kDdrPhyBase, offset,
                      value);
}

int znpcie_write_ddr_phy_reg(znpcie_board_struct* board, uint32_t offset, uint16_t value) {
  return WriteRegister(board, &znpcie_board_struct::bar0_base_pointer, ZN_PCIE_BAR0_LENGTH, kDdrPhyBase, offset,
                       value);
}

int znpcie_read_ddr_ctrl_reg(znpcie_board_struct* board, uint32_t offset, uint32_t* value) {
  return ReadRegister(board, &znpcie_board_struct::bar2_base_pointer, ZN_PCIE_BAR2_LENGTH, 0, offset, value);
}

int znpcie_write_ddr_ctrl_reg(znpcie_board_struct* board, uint32_t offset, uint32_t value) {
  return WriteRegister(board, &znpcie_board_struct::bar2_base_pointer, ZN_PCIE_BAR2_LENGTH, 0, offset, value);
}

int znpcie_read_prcm_reg(znpcie_board_struct* board, uint32_t offset, uint32_t* value) {
  return ReadRegister(board, &znpcie_board_struct::bar2_base_pointer, ZN_PCIE_BAR2_LENGTH, kPrcmBase, offset,
                      value);
}

int znpcie_write_prcm_reg(znpcie_board_struct* board, uint32_t offset, uint32_t value) {
  return WriteRegister(board, &znpcie_board_struct::bar2_base_pointer, ZN_PCIE_BAR2_LENGTH, kPrcmBase, offset,
                       value);
}

// The caller's value is written only after the request succeeds, so on an error it keeps its old
// content.
int znpcie_get_bdf(znpcie_board_struct* board, uint32_t* bdf) {
  if (board == nullptr || bdf == nullptr) return ZNPCIE_ERR_ARG;
  zn_pcie_word_request rec;
  std::memset(&rec, 0, sizeof rec);
  if (Request(board->fd, ZN_PCIE_REQ_BDF, &rec) != 0) return ZNPCIE_ERR_BDF;
  *bdf = rec.value;
  return ZNPCIE_OK;
}

int write_data_block(int32_t fd, uint64_t dev_addr, uint32_t length) {
  zn_pcie_write_block_request rec;
  std::memset(&rec, 0, sizeof rec);
  // The 64-bit address travels as two 32-bit halves: 0x123456780 gives a low word of 0x23456780
  // and a high word of 1.
  rec.addr_lo = static_cast<uint32_t>(dev_addr);
  rec.addr_hi = static_cast<uint32_t>(dev_addr >> 32);
  rec.length = length;
  if (Request(fd, ZN_PCIE_REQ_WRITE_BLOCK, &rec) != 0) return -1;
  // The driver can take the request and still report a problem here, so callers must treat
  // anything but 0 as a failure.
  return static_cast<int>(rec.status);
}

int znpcie_transfer_write(znpcie_board_struct* board, const uint8_t* src, uint32_t length, uint64_t dev_addr) {
  if (board == nullptr || src == nullptr || length == 0 || dev_addr == 0) return ZNPCIE_ERR_ARG;
  // Pieces of the buffer's length; the board has copied a piece when 2315
  // returns, so the next piece may overwrite the buffer at once.
  while (length != 0) {
    // With a 0x1000-byte buffer, a length of 0x2800 goes out as 0x1000, 0x1000 and 0x800.
    const uint32_t piece = std::min(length, board->dma_wr_buf_len);
    if (piece == 0 || board->dma_wr_buf_pointer == nullptr) return ZNPCIE_ERR_TRANSFER_WRITE;  // not open
    // The data must be in the mapped buffer before the request is sent, as the record carries only
    // a board address and a length. The buffer is shared by all transfers on this board and no
    // lock is taken, so callers must run them one at a time.
    std::memcpy(board->dma_wr_buf_pointer, src, piece);
    if (write_data_block(board->fd, dev_addr, piece) != 0) {
      std::printf("write transfer error len = 0x%x\n", piece);
      // Pieces already written stay on the board, and the return value does not say how many there
      // were.
      return ZNPCIE_ERR_TRANSFER_WRITE;
    }
    src += piece;
    dev_addr += piece;
    length -= piece;
  }
  return ZNPCIE_OK;
}

int znpcie_set_board_start_status(znpcie_board_struct* board, int32_t first, int32_t second) {
  if (board == nullptr) return ZNPCIE_ERR_ARG;
  zn_pcie_start_status_request rec;
  std::memset(&rec, 0, sizeof rec);
  // Both values are passed to the driver as given, with no range test, and only the ioctl result
  // is examined.
  rec.first = first;
  rec.second = second;
  return Request(board->fd, ZN_PCIE_REQ_START_STATUS, &rec) == 0 ? ZNPCIE_OK : ZNPCIE_ERR_START_STATUS;
}

}  // extern "C"

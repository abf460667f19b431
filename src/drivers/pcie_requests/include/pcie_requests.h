// The host PCIe board driver's requests: node names, request numbers and the
// exact request records (little-endian, zeroed by the caller before use) that
// libznpcie, libznmem_host and the PCIe exercise programs send. A request is
// an ioctl on the node's descriptor with a plain decimal number and a pointer
// to its record; a non-zero result is a failure.
#ifndef ZN_PCIE_REQUESTS_H_
#define ZN_PCIE_REQUESTS_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZN_PCIE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ZN_PCIE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

// Board node: this prefix followed by the board number ("%s%d").
#define ZN_PCIE_BOARD_NODE_PREFIX "/dev/Q710x"
#define ZN_PCIE_MAILBOX_NODE "/dev/pcie_mailbox"

enum {
  ZN_PCIE_REQ_BAR_READ = 2309,
  ZN_PCIE_REQ_BAR_WRITE = 2310,
  ZN_PCIE_REQ_REGION_SIZE = 2312,
  ZN_PCIE_REQ_WRITE_BLOCK = 2315,
  ZN_PCIE_REQ_HOST_ALLOC = 2318,
  ZN_PCIE_REQ_HOST_FREE = 2319,
  ZN_PCIE_REQ_DMA_READ = 2320,
  ZN_PCIE_REQ_DMA_WRITE = 2321,
  ZN_PCIE_REQ_D2D_READ = 2322,
  ZN_PCIE_REQ_D2D_WRITE = 2323,
  ZN_PCIE_REQ_BDF = 2324,
  ZN_PCIE_REQ_HOST_D2D = 2325,
  ZN_PCIE_REQ_INSIDE_D2D = 2326,
  ZN_PCIE_REQ_DOWN_WAIT = 2327,
  ZN_PCIE_REQ_DOWN_SEND = 2328,
  ZN_PCIE_REQ_DOWN_CLEAR = 2329,
  ZN_PCIE_REQ_START_STATUS = 2330,
  ZN_PCIE_MAILBOX_REQ_UP_MESSAGE = 256,  // on the mailbox node
};

// Lengths of the two BAR mappings (the other two come from 2312).
#define ZN_PCIE_BAR0_LENGTH 0x4000000u
#define ZN_PCIE_BAR2_LENGTH 0x800000u
// Largest piece of one host DMA request and of one device-to-device request.
#define ZN_PCIE_MAX_HOST_DMA 0x78000000ull
#define ZN_PCIE_MAX_D2D 0x80000000ull

// 2309 (read) and 2310 (write): raw access to one 32-bit word of a BAR.
// Read: word3 = 1 in, word4 = status out (non-zero: failed), read_data out.
// Write: the data in the low half of word3, word4 = 1 in, word5 = status out.
typedef struct zn_pcie_bar_request {
  uint64_t bar;     // 0 or 2
  uint64_t offset;  // byte offset in the BAR
  uint64_t length;  // 4
  uint64_t word3;
  uint64_t word4;
  uint64_t word5;
  uint8_t reserved[120];
  uint32_t read_data;
  uint32_t pad;
} zn_pcie_bar_request;
ZN_PCIE_STATIC_ASSERT(sizeof(zn_pcie_bar_request) == 176 && offsetof(zn_pcie_bar_request, word3) == 24 &&
                          offsetof(zn_pcie_bar_request, word4) == 32 && offsetof(zn_pcie_bar_request, word5) == 40 &&
                          offsetof(zn_pcie_bar_request, read_data) == 168,
                      "raw BAR record");

// 2312, out: the lengths of the mappings.
typedef struct zn_pcie_region_size_request {
  uint32_t region_size0;
  uint32_t dma_wr_buf_len;
  uint32_t reg_len;
} zn_pcie_region_size_request;
ZN_PCIE_STATIC_ASSERT(sizeof(zn_pcie_region_size_request) == 12, "2312 record");

// 2315: the board copies length bytes of the DMA write buffer to the device
// address; status 0 (out) means done.
typedef struct zn_pcie_write_block_request {
  uint32_t addr_lo;
  uint32_t addr_hi;
  uint32_t length;
  uint32_t status;
} zn_pcie_write_block_request;
ZN_PCIE_STATIC_ASSERT(sizeof(zn_pcie_write_block_request) == 16, "2315 record");

// 2318 (allocate) and 2319 (free) of host-side board memory; status 1 (out)
// when the driver carried the request out.
typedef struct znmem_host_request {
  uint64_t reserved;
  int32_t chip;
  int32_t status;
  uint64_t addr;  // allocate: out; free: in
  uint64_t size;  // allocate: in
  char zone_name[32];
} znmem_host_request;
ZN_PCIE_STATIC_ASSERT(sizeof(znmem_host_request) == 64 && offsetof(znmem_host_request, chip) == 8 &&
                          offsetof(znmem_host_request, status) == 12 && offsetof(znmem_host_request, addr) == 16 &&
                          offsetof(znmem_host_request, size) == 24 && offsetof(znmem_host_request, zone_name) == 32,
                      "2318/2319 record");

// 2320 (device to host) and 2321 (host to device).
typedef struct zn_pcie_dma_request {
  uint32_t chip;
  uint32_t pad;
  uint64_t dev_addr;
  uint64_t length;  // at most ZN_PCIE_MAX_HOST_DMA
  uint64_t host_addr;
} zn_pcie_dma_request;
ZN_PCIE_STATIC_ASSERT(sizeof(zn_pcie_dma_request) == 32 && offsetof(zn_pcie_dma_request, dev_addr) == 8 &&
                          offsetof(zn_pcie_dma_request, length) == 16 &&
                          offsetof(zn_pcie_dma_request, host_addr) == 24,
                      "2320/2321 record");

// 2322 and 2323 (chip, pad), 2325 (first and second selector) and 2326
// (chip, DMA index): device-to-device copies.
typedef struct zn_pcie_d2d_request {
  uint32_t word0;
  uint32_t word1;
  uint64_t src;
  uint64_t dst;
  uint32_t length;  // at most ZN_PCIE_MAX_D2D
  uint32_t pad;
} zn_pcie_d2d_request;
ZN_PCIE_STATIC_ASSERT(sizeof(zn_pcie_d2d_request) == 32 && offsetof(zn_pcie_d2d_request, src) == 8 &&
                          offsetof(zn_pcie_d2d_request, dst) == 16 && offsetof(zn_pcie_d2d_request, length) == 24,
                      "2322/2323/2325/2326 record");

// 2324 (out: bus/device/function), 2327 (message value), 2328 and 2329 (0),
// and 256 on the mailbox (message value).
typedef struct zn_pcie_word_request {
  uint32_t value;
} zn_pcie_word_request;
ZN_PCIE_STATIC_ASSERT(sizeof(zn_pcie_word_request) == 4, "one-word record");

// 2330: board start status.
typedef struct zn_pcie_start_status_request {
  int32_t first;
  int32_t second;
} zn_pcie_start_status_request;
ZN_PCIE_STATIC_ASSERT(sizeof(zn_pcie_start_status_request) == 8, "2330 record");

#endif  // ZN_PCIE_REQUESTS_H_

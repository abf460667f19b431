// libznmem_host: host-side board memory over requests 2318 and 2319.
#include "znmem_host.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace pf = zn::platform;

extern "C" {

// Opens a board's device node and asks its driver to allocate and release host-side memory, with
// one zeroed request record per call. The descriptor kept in the board struct links the functions:
// a board is opened first, serves malloc and free calls, and is closed last. Closing sends no
// release request, so each address goes back through znmem_host_free.
int znmem_host_board_open(znmem_host_board* board, int32_t board_index) {
  if (board == nullptr) return ZNMEM_HOST_ERR_ARG;
  board->board_index = board_index;
  char path[64];
  std::snprintf(path, sizeof path, "%s%d", ZN_PCIE_BOARD_NODE_PREFIX, board_index);
  board->fd = pf::Open(path, O_RDWR);
  if (board->fd < 0) {
    std::printf("znmem_host_board_open: Cannot open file %s \n", path);
    board->fd = -1;
    return ZNMEM_HOST_ERR_OPEN;
  }
  return ZNMEM_HOST_OK;
}

int znmem_host_board_free(znmem_host_board* board, int32_t board_index) {
  if (board == nullptr) return ZNMEM_HOST_ERR_ARG;
  // A mismatched index leaves the node open, so the caller must pass the number used at open.
  if (board->board_index != board_index) return ZNMEM_HOST_ERR_BOARD;
  pf::Close(board->fd);
  board->fd = -1;
  return ZNMEM_HOST_OK;
}

int znmem_host_malloc(znmem_host_board* board, uint64_t size, const char* zone_name, uint64_t* addr, int32_t chip) {
  // The zone travels with its terminator in a 32-byte field.
  if (board == nullptr || addr == nullptr || zone_name == nullptr || size == 0 ||
      strnlen(zone_name, sizeof(znmem_host_request::zone_name)) >= sizeof(znmem_host_request::zone_name) ||
      board->fd == -1) {
    return ZNMEM_HOST_ERR_ARG;
  }
  znmem_host_request rec;
  std::memset(&rec, 0, sizeof rec);
  rec.chip = chip;
  rec.size = size;
  // The length test above admits at most 31 characters, so the copy and its terminator fit the
  // field.
  std::strcpy(rec.zone_name, zone_name);
  // The driver may accept the request and still not carry it out.
  if (pf::Ioctl(board->fd, ZN_PCIE_REQ_HOST_ALLOC, &rec) != 0 || rec.status != 1) return ZNMEM_HOST_ERR_ALLOC;
  *addr = rec.addr;
  return ZNMEM_HOST_OK;
}

int znmem_host_free(znmem_host_board* board, uint64_t addr, int32_t chip) {
  if (board == nullptr) return ZNMEM_HOST_ERR_ARG;
  znmem_host_request rec;
  std::memset(&rec, 0, sizeof rec);
  rec.chip = chip;
  rec.addr = addr;
  // The memset cleared status, so a record that comes back unchanged counts as a failure even when
  // the ioctl returns 0.
  if (pf::Ioctl(board->fd, ZN_PCIE_REQ_HOST_FREE, &rec) != 0 || rec.status != 1) return ZNMEM_HOST_ERR_FREE;
  return ZNMEM_HOST_OK;
}

}  // extern "C"

// libznmem_host: device memory in a named zone of one die of a board,
// allocated and freed from the host through the host PCIe board driver
// ("/dev/Q710x<N>"), without any access to the die itself. Four plain
// functions; 0 on success or one of the codes below. No state of its own.
#ifndef ZNMEM_HOST_H_
#define ZNMEM_HOST_H_

#include <stdint.h>

#include "pcie_requests.h"  // znmem_host_request, the record of 2318 and 2319

#ifdef __cplusplus
extern "C" {
#endif

typedef struct znmem_host_board {
  int32_t fd;           // board node, -1 after a failed open
  int32_t board_index;  // board number given to open
} znmem_host_board;

enum {
  ZNMEM_HOST_OK = 0,
  ZNMEM_HOST_ERR_ARG = 1,
  ZNMEM_HOST_ERR_OPEN = 2,
  ZNMEM_HOST_ERR_BOARD = 3,
  ZNMEM_HOST_ERR_ALLOC = 4,
  ZNMEM_HOST_ERR_FREE = 5,
};

int znmem_host_board_open(znmem_host_board* board, int32_t board_index);
int znmem_host_board_free(znmem_host_board* board, int32_t board_index);
// zone_name: at most 31 characters.
int znmem_host_malloc(znmem_host_board* board, uint64_t size, const char* zone_name, uint64_t* addr, int32_t chip);
int znmem_host_free(znmem_host_board* board, uint64_t addr, int32_t chip);

#ifdef __cplusplus
}
#endif

#endif  // ZNMEM_HOST_H_

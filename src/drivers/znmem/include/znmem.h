// libznmem: user-space access to the memory manager ("/dev/znmem") and the
// two system-DMA engines ("/dev/sysdma0", "/dev/sysdma1") of a vesk.
//
// Two layers of plain functions: the public layer takes a
// znmem_resource_struct by value, rejects null pointers and zero sizes with
// 1 and forwards one descriptor to the low-level layer (names ending in _t),
// which checks it (51 for -1) and its arguments (50, or 100 for the system
// DMA), builds the driver's request record and issues the request. 0 is
// success everywhere; the library keeps no state of its own.
#ifndef ZNMEM_H_
#define ZNMEM_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct znmem_resource_struct {
  int32_t mm_fd;       // "/dev/znmem"
  int32_t sysdma0_fd;  // "/dev/sysdma0", -1 when it could not be opened
  int32_t sysdma1_fd;  // "/dev/sysdma1", -1 when it could not be opened
} znmem_resource_struct;

// Request record of the block requests (1, 3, 5 to 12, 41, 42). All fields
// little-endian as on the die.
typedef struct znmem_request {
  uint64_t phy_addr;
  uint64_t reserved0;
  uint64_t size;
  uint64_t reserved1;
  uint64_t vir_addr;
  char block_name[32];  // at most 30 characters and the terminator
  char zone_name[32];   // at most 31 characters and the terminator
  uint32_t prot_flags;  // bits 0-7 protection (3), bits 8-19 mapping flags (1)
  uint8_t reserved2[12];
} znmem_request;

// Range cache requests 61 and 62.
typedef struct znmem_part_request {
  uint64_t phy_addr;
  uint64_t vir_addr;
  uint64_t size;
} znmem_part_request;

// Descriptor registration (111) and look-up (112).
typedef struct znmem_handle_request {
  int32_t mm_fd;
  int32_t sysdma0_fd;
  int32_t sysdma1_fd;
  uint32_t reserved;
  uint64_t selector;  // 112 only; 0 for 111
} znmem_handle_request;

typedef struct znmem_zone_entry {
  uint64_t phy_addr;
  uint64_t size;
  uint64_t free_size;
  char zone_name[32];
} znmem_zone_entry;

// Zone table (81); requests 82 and 83 use slot 0 only.
typedef struct znmem_all_info {
  uint8_t zone_count;  // readers take the count as one byte, at most 32 valid
  uint8_t reserved[7];
  znmem_zone_entry zones[32];
} znmem_all_info;

typedef struct znmem_pid_entry {
  int32_t pid;
  uint32_t reserved;
  uint64_t bytes;
} znmem_pid_entry;

// Per-process sums (101).
typedef struct znmem_pid_info {
  uint32_t count;  // at most 64 valid
  uint32_t reserved;
  znmem_pid_entry entries[64];
} znmem_pid_info;

// One system-DMA transfer (0x40046300).
typedef struct znmem_sysdma_request {
  uint64_t dest_addr;
  uint64_t src_addr;
  uint64_t size;
  int32_t timeout;
  uint32_t reserved;
} znmem_sysdma_request;

#ifdef __cplusplus
static_assert(sizeof(znmem_resource_struct) == 12, "resource layout");
static_assert(sizeof(znmem_request) == 120, "request layout");
static_assert(offsetof(znmem_request, size) == 16, "request layout");
static_assert(offsetof(znmem_request, vir_addr) == 32, "request layout");
static_assert(offsetof(znmem_request, block_name) == 40, "request layout");
static_assert(offsetof(znmem_request, zone_name) == 72, "request layout");
static_assert(offsetof(znmem_request, prot_flags) == 104, "request layout");
static_assert(sizeof(znmem_part_request) == 24, "part request layout");
static_assert(sizeof(znmem_handle_request) == 24, "handle request layout");
static_assert(offsetof(znmem_handle_request, selector) == 16, "handle request layout");
static_assert(sizeof(znmem_zone_entry) == 56, "zone entry layout");
static_assert(offsetof(znmem_zone_entry, zone_name) == 24, "zone entry layout");
static_assert(sizeof(znmem_all_info) == 1800, "zone table layout");
static_assert(offsetof(znmem_all_info, zones) == 8, "zone table layout");
static_assert(sizeof(znmem_pid_entry) == 16, "pid entry layout");
static_assert(sizeof(znmem_pid_info) == 1032, "pid sums layout");
static_assert(offsetof(znmem_pid_info, entries) == 8, "pid sums layout");
static_assert(sizeof(znmem_sysdma_request) == 32, "sysdma layout");
static_assert(offsetof(znmem_sysdma_request, timeout) == 24, "sysdma layout");
#endif

// Driver request numbers.
#define ZNMEM_REQ_ALLOC 1
#define ZNMEM_REQ_FREE 3
#define ZNMEM_REQ_MAP 5
#define ZNMEM_REQ_MAP_CACHE 6
#define ZNMEM_REQ_UNMAP 7
#define ZNMEM_REQ_MAP_INFO 8
#define ZNMEM_REQ_SHARE_MAP 9
#define ZNMEM_REQ_SHARE_MAP_CACHE 10
#define ZNMEM_REQ_SHARE_UNMAP 11
#define ZNMEM_REQ_PHY_TO_VIR 12
#define ZNMEM_REQ_FLUSH 41
#define ZNMEM_REQ_INVALID 42
#define ZNMEM_REQ_PART_FLUSH 61
#define ZNMEM_REQ_PART_INVALID 62
#define ZNMEM_REQ_ALL_INFO 81
#define ZNMEM_REQ_ZONE_BY_NAME 82
#define ZNMEM_REQ_ZONE_OF_ADDR 83
#define ZNMEM_REQ_PID_INFO 101
#define ZNMEM_REQ_SET_HANDLE 111
#define ZNMEM_REQ_GET_HANDLE 112
#define ZNMEM_REQ_SYSDMA_TRANSFER 0x40046300UL

// ---- Public layer ----
int znmem_resource_create(znmem_resource_struct* res);
int znmem_resource_free(znmem_resource_struct res);
int znmem_get_same_pid_resource(znmem_resource_struct res, uint64_t selector,
                                znmem_resource_struct* out);
int znmem_get_all_info(znmem_resource_struct res, znmem_all_info* info);
int znmem_get_pid_info_sum(znmem_resource_struct res, znmem_pid_info* info);
int znmem_get_zoneinfo_by_name(znmem_resource_struct res, const char* zone_name,
                               znmem_zone_entry* out);
int znmem_get_zone_name(znmem_resource_struct res, uint64_t phy_addr, char* out);
int znmem_block_alloc(znmem_resource_struct res, uint64_t size, const char* zone_name,
                      uint64_t* phy_addr);
int znmem_block_free(znmem_resource_struct res, uint64_t phy_addr);
int znmem_block_map_cache(znmem_resource_struct res, uint64_t phy_addr, uint64_t size,
                          void** vir_addr);
int znmem_block_map_no_cache(znmem_resource_struct res, uint64_t phy_addr, uint64_t size,
                             void** vir_addr);
int znmem_block_unmap(znmem_resource_struct res, void* vir_addr, uint64_t size);
int znmem_block_share_map_cache(znmem_resource_struct res, uint64_t phy_addr, uint64_t size,
                                void** vir_addr);
int znmem_block_share_map_no_cache(znmem_resource_struct res, uint64_t phy_addr, uint64_t size,
                                   void** vir_addr);
int znmem_block_share_unmap(znmem_resource_struct res, void* vir_addr, uint64_t size);
int znmem_block_flush_cache(znmem_resource_struct res, uint64_t phy_addr);
int znmem_block_invaild_cache(znmem_resource_struct res, uint64_t phy_addr);
int znmem_block_part_flush_cache(znmem_resource_struct res, uint64_t phy_addr, void* vir_addr,
                                 uint64_t size);
int znmem_block_part_invaild_cache(znmem_resource_struct res, uint64_t phy_addr, void* vir_addr,
                                   uint64_t size);
int znmem_memcpy_memcpy(znmem_resource_struct res, uint64_t dst_phy, uint64_t src_phy,
                        uint64_t size);
int znmem_memcpy_d2d(znmem_resource_struct res, uint64_t dst_phy, uint64_t src_phy, uint64_t size,
                     int32_t dma_index);

// ---- Low-level layer ----
int znmem_memory_init_t(znmem_resource_struct* res);
int znmem_memory_uninit_t(int32_t fd);
int znmem_memory_block_alloc_t(int32_t fd, uint64_t size, const char* zone_name,
                               const char* block_name, uint64_t* phy_addr);
int znmem_memory_block_free_t(int32_t fd, uint64_t phy_addr);
int znmem_memory_block_map_t(int32_t fd, uint64_t phy_addr, uint64_t size, int32_t cached,
                             void** vir_addr);
int znmem_memory_block_unmap_t(int32_t fd, void* vir_addr, uint64_t size);
int znmem_memory_block_share_map_t(int32_t fd, uint64_t phy_addr, uint64_t size, int32_t cached,
                                   void** vir_addr);
int znmem_memory_block_share_unmap_t(int32_t fd, void* vir_addr, uint64_t size);
int znmem_memory_block_flush_cache_t(int32_t fd, uint64_t phy_addr);
int znmem_memory_block_invalid_cache_t(int32_t fd, uint64_t phy_addr);
int znmem_memory_block_part_flush_cache_t(int32_t fd, uint64_t phy_addr, void* vir_addr,
                                          uint64_t size);
int znmem_memory_block_part_invalid_cache_t(int32_t fd, uint64_t phy_addr, void* vir_addr,
                                            uint64_t size);
int znmem_memory_block_get_all_inifo_t(int32_t fd, znmem_all_info* info);
int znmem_memory_block_get_pid_info_sum_t(int32_t fd, znmem_pid_info* info);
int znmem_memory_block_get_zone_inifo_t(int32_t fd, const char* zone_name, znmem_zone_entry* out);
int znmem_memory_block_get_zone_name_t(int32_t fd, uint64_t phy_addr, char* out);
int znmem_memory_block_phyaddr_to_viraddr_t(int32_t fd, uint64_t phy_addr, uint64_t size,
                                            void** vir_addr);
int znmem_memory_set_handle_t(int32_t fd, const znmem_resource_struct* res);
int znmem_memory_get_handle_t(int32_t fd, uint64_t selector, znmem_resource_struct* out);
int znmem_sysdma0_init_t(int32_t* fd);
int znmem_sysdma1_init_t(int32_t* fd);
int znmem_sysdma_uninit_t(int32_t fd);
int znmem_sysdma_tran_data_t(int32_t fd, uint64_t dst_phy, uint64_t src_phy, uint64_t size,
                             int32_t timeout);

#ifdef __cplusplus
}
#endif

#endif  // ZNMEM_H_

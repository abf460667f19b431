// libznmem_pool: carves one device-memory block into fixed-size blocks and
// hands out first-fit runs of them, tracked by a bitmap (one bit per block,
// 1 = in use). Return codes: 0 success, 600 bad argument, 601 record
// allocation, 602 device block or bitmap allocation, 603 mapping, 604 no run
// long enough, 606 cache clean, 607 cache invalidate.
#ifndef ZNMEM_POOL_H_
#define ZNMEM_POOL_H_

#include <pthread.h>
#include <stdint.h>

#include "znmem.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct znmem_pool {
  char zone_name[32];  // bounded copy, not terminated when all 32 bytes are used
  char pool_name[32];  // the same; a single blank when no name was given
  uint8_t cached;      // 1 cached mapping, 0 uncached
  uint32_t block_size;   // multiple of 64
  uint32_t block_count;
  uint64_t total_size;   // block_count * block_size
  uint64_t* bitmap;      // (block_count + 63) / 64 words, bit i of word i/64 = block i
  pthread_mutex_t lock;  // guards the bitmap
  znmem_resource_struct resource;
  uint64_t phy_base;
  uint64_t vir_base;
} znmem_pool;

int znmem_pool_create(const znmem_resource_struct* resource, const char* pool_name,
                      const char* zone_name, uint64_t size, uint32_t block_size, uint8_t cached,
                      znmem_pool** out);
int znmem_pool_destroy(znmem_pool* pool);
int znmem_pool_malloc(znmem_pool* pool, uint64_t size, uint64_t* phy_addr, void** vir_addr);
int znmem_pool_free(znmem_pool* pool, uint64_t size, uint64_t phy_addr);
int znmem_pool_flush(znmem_pool* pool, uint64_t phy_addr, void* vir_addr, uint64_t size);
int znmem_pool_invaild(znmem_pool* pool, uint64_t phy_addr, void* vir_addr, uint64_t size);
// 1 healthy, 0 fragmented (or no pool).
int znmem_pool_health_statistics(znmem_pool* pool);
// 0, or 600 for a null pool or out pointer.
int znmem_pool_statistics_free_number(znmem_pool* pool, uint64_t* out);
int znmem_pool_statistics_max_free_block(znmem_pool* pool, uint64_t* out);

// Bitmap functions: map is an array of 64-bit words, sizes and indices in bits.
uint64_t bitmap_find_next_zero_area_off(uint64_t* map, uint64_t size, uint64_t start,
                                        uint32_t count, uint64_t align_mask, uint64_t align_offset);
void bitmap_set(uint64_t* map, uint32_t start, int32_t count);
void bitmap_clear(uint64_t* map, uint32_t start, int32_t count);
uint64_t bitmap_zero_number(uint64_t* map, uint64_t size);
uint64_t bitmap_continuous_zero_number(uint64_t* map, uint64_t size, uint32_t n);
uint64_t bitmap_continuous_zero_max_number(uint64_t* map, uint64_t size);

#ifdef __cplusplus
}
#endif

#endif  // ZNMEM_POOL_H_

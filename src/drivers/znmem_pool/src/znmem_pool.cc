// libznmem_pool: one device block, mapped once, handed out in first-fit runs
// of fixed-size blocks.
#include "znmem_pool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Reserves one device block, maps it once and hands out runs of fixed-size blocks from it, with a
// bitmap as the record of what is in use. Creation acquires its resources in a chain that each
// failure unwinds. Malloc sets the bits of the first run that fits, and free clears the bits its
// address and size select. One block index yields both the physical and the virtual address.
// Bitmap users hold the pool's lock, while flush and invalidate only test their range against
// fields fixed at creation.
constexpr uint32_t kAlign = 64;

// Holds the pool's mutex for a scope, so each return after the declaration unlocks it. The bitmap
// functions do no locking of their own and rely on this.
class PoolLock {
 public:
  explicit PoolLock(znmem_pool* p) : p_(p) { pthread_mutex_lock(&p_->lock); }
  ~PoolLock() { pthread_mutex_unlock(&p_->lock); }

 private:
  znmem_pool* p_;
};

// Blocks needed for size bytes; no overflow for any size.
uint64_t BlocksFor(const znmem_pool* pool, uint64_t size) {
  // Quotient plus remainder test avoids adding block_size - 1 to size, which could wrap. With
  // 128-byte blocks, 200 bytes give 1 + 1 = 2.
  return size / pool->block_size + (size % pool->block_size != 0 ? 1 : 0);
}

// A range may touch the pool's end but not pass it; both its start and its
// end are tested.
bool RangeInPool(const znmem_pool* pool, uint64_t phy_addr, void* vir_addr, uint64_t size) {
  if (pool == nullptr || size == 0 || vir_addr == nullptr) return false;
  const uint64_t vir = reinterpret_cast<uintptr_t>(vir_addr);
  // The lower bound is tested first so that the subtraction cannot wrap, and the offset limit
  // keeps the remaining-space subtraction below from wrapping too. With total_size 1024 and offset
  // 960, 64 bytes remain: size 64 passes and 65 fails.
  if (phy_addr < pool->phy_base || phy_addr - pool->phy_base > pool->total_size) return false;
  if (vir < pool->vir_base || vir - pool->vir_base > pool->total_size) return false;
  if (size > pool->total_size - (phy_addr - pool->phy_base)) return false;
  if (size > pool->total_size - (vir - pool->vir_base)) return false;
  return true;
}

// 32-byte bounded copy into a zeroed field: a name of 32 characters or more
// fills the field without a terminator.
void BoundedCopy(char (&field)[32], const char* src) {
  std::memcpy(field, src, strnlen(src, sizeof field));
}

}  // namespace

extern "C" {

int znmem_pool_create(const znmem_resource_struct* resource, const char* pool_name,
                      const char* zone_name, uint64_t size, uint32_t block_size, uint8_t cached,
                      znmem_pool** out) {
  if (out == nullptr) return 600;
  *out = nullptr;
  if (size == 0 || block_size == 0 || zone_name == nullptr || resource == nullptr ||
      (cached != 0 && cached != 1)) {
    return 600;
  }
  // Checked size arithmetic: the rounded block size must fit 32 bits and the
  // rounded total 64 bits; the block count must fit the bitmap functions'
  // signed 32-bit run length, so any run of blocks can be set and cleared.
  if (block_size > UINT32_MAX - (kAlign - 1)) return 600;
  // Rounds up to a multiple of 64: block_size 100 becomes 163 / 64 * 64 = 128. A size of 1000 then
  // gives 7 full blocks plus a remainder, so 8 blocks and a total of 1024 bytes.
  const uint32_t bs = (block_size + (kAlign - 1)) / kAlign * kAlign;
  const uint64_t blocks = size / bs + (size % bs != 0 ? 1 : 0);
  if (blocks > INT32_MAX || blocks > UINT64_MAX / bs) return 600;

  // The zero fill matters: BoundedCopy writes no terminator and relies on the bytes after a short
  // name being 0.
  auto* pool = static_cast<znmem_pool*>(std::calloc(1, sizeof(znmem_pool)));
  if (pool == nullptr) {
    std::printf("znmem_pool_create struct znmem_pool malloc fail\n");
    return 601;
  }
  BoundedCopy(pool->pool_name, pool_name != nullptr ? pool_name : " ");
  BoundedCopy(pool->zone_name, zone_name);
  pool->cached = cached;
  pool->block_size = bs;
  pool->block_count = static_cast<uint32_t>(blocks);
  pool->total_size = blocks * bs;
  pool->resource = *resource;

  uint64_t phy = 0;
  // The caller's zone_name is passed rather than the pool's copy, which may have no terminator.
  if (znmem_block_alloc(pool->resource, pool->total_size, zone_name, &phy) != 0) {
    std::printf("znmem_pool_create struct mmz malloc fail\n");
    std::free(pool);
    return 602;
  }
  void* vir = nullptr;
  const int map_rc = cached == 1 ? znmem_block_map_cache(pool->resource, phy, pool->total_size, &vir)
                                 : znmem_block_map_no_cache(pool->resource, phy, pool->total_size,
                                                            &vir);
  if (map_rc != 0) {
    std::printf(cached == 1 ? "znmem_pool_create struct mmz cache map fail\n"
                            : "znmem_pool_create struct mmz no cache map fail\n");
    // Nothing is mapped yet, and neither lock nor bitmap exists, so only the block and the record
    // are undone.
    znmem_block_free(pool->resource, phy);
    std::free(pool);
    return 603;
  }
  pool->phy_base = phy;
  pool->vir_base = reinterpret_cast<uintptr_t>(vir);
  pthread_mutex_init(&pool->lock, nullptr);
  // Rounds up to whole words: 64 blocks need 1 word, 65 need 2. The zeroed words mean that every
  // block starts free.
  const size_t words = (static_cast<size_t>(pool->block_count) + 63) / 64;
  pool->bitmap = static_cast<uint64_t*>(std::calloc(words, sizeof(uint64_t)));
  if (pool->bitmap == nullptr) {
    std::printf("znmem_pool_create struct bitmap malloc fail\n");
    // The mapping goes before the block it maps, and the record goes last because the calls before
    // it still read its fields.
    znmem_block_unmap(pool->resource, vir, pool->total_size);
    znmem_block_free(pool->resource, phy);
    pthread_mutex_destroy(&pool->lock);
    std::free(pool);
    return 602;
  }
  *out = pool;
  return 0;
}

int znmem_pool_destroy(znmem_pool* pool) {
  if (pool == nullptr) return 600;
  // No lock is taken, so the caller must make sure that no other call is using the pool. The
  // record is freed last, since the steps before it read resource, bitmap and lock from it.
  znmem_block_unmap(pool->resource, reinterpret_cast<void*>(static_cast<uintptr_t>(pool->vir_base)),
                    pool->total_size);
  znmem_block_free(pool->resource, pool->phy_base);
  std::free(pool->bitmap);
  pthread_mutex_destroy(&pool->lock);
  std::free(pool);
  return 0;
}

int znmem_pool_malloc(znmem_pool* pool, uint64_t size, uint64_t* phy_addr, void** vir_addr) {
  if (pool == nullptr || phy_addr == nullptr || vir_addr == nullptr || size == 0) return 600;
  const uint64_t n = BlocksFor(pool, size);
  // A request never takes more than the pool has.
  if (n > pool->block_count) return 604;
  PoolLock lock(pool);
  // Search and marking share one lock scope; otherwise two threads could find the same run.
  const uint64_t index = bitmap_find_next_zero_area_off(pool->bitmap, pool->block_count, 0,
                                                        static_cast<uint32_t>(n), 0, 0);
  // A failed search returns the end it would have needed, which lies past the pool. With 8 blocks,
  // 3 wanted and only 6 and 7 free, it returns 6 + 3 = 9.
  if (index >= pool->block_count) return 604;
  bitmap_set(pool->bitmap, static_cast<uint32_t>(index), static_cast<int32_t>(n));
  *phy_addr = pool->phy_base + index * pool->block_size;
  *vir_addr = reinterpret_cast<void*>(
      static_cast<uintptr_t>(pool->vir_base + index * pool->block_size));
  return 0;
}

int znmem_pool_free(znmem_pool* pool, uint64_t size, uint64_t phy_addr) {
  if (pool == nullptr || size == 0 || phy_addr < pool->phy_base) return 600;
  const uint64_t off = phy_addr - pool->phy_base;
  if (off % pool->block_size != 0) return 600;
  const uint64_t first = off / pool->block_size;
  // The run length is recomputed from size, so the caller must pass a size that rounds to the same
  // block count as at malloc. With 128-byte blocks, offset 256 and size 200 clear blocks 2 and 3.
  const uint64_t n = BlocksFor(pool, size);
  if (first >= pool->block_count || n > pool->block_count - first) return 600;
  PoolLock lock(pool);
  bitmap_clear(pool->bitmap, static_cast<uint32_t>(first), static_cast<int32_t>(n));
  return 0;
}

int znmem_pool_flush(znmem_pool* pool, uint64_t phy_addr, void* vir_addr, uint64_t size) {
  if (!RangeInPool(pool, phy_addr, vir_addr, size)) return 600;
  return znmem_block_part_flush_cache(pool->resource, phy_addr, vir_addr, size) != 0 ? 606 : 0;
}

int znmem_pool_invaild(znmem_pool* pool, uint64_t phy_addr, void* vir_addr, uint64_t size) {
  if (!RangeInPool(pool, phy_addr, vir_addr, size)) return 600;
  return znmem_block_part_invaild_cache(pool->resource, phy_addr, vir_addr, size) != 0 ? 607 : 0;
}

int znmem_pool_health_statistics(znmem_pool* pool) {
  if (pool == nullptr) return 0;
  PoolLock lock(pool);
  const uint64_t count = pool->block_count;
  const double free_blocks = static_cast<double>(bitmap_zero_number(pool->bitmap, count));
  // With 100 blocks, 2 free ones give 0.02 and the pool reports 0.
  if (free_blocks / static_cast<double>(count) < 0.03) return 0;
  // Pools of one to three blocks have no divisor for these two tests.
  if (count / 2 != 0) {
    // Counts separate, non-overlapping free pairs. With 1000 blocks there are 500 possible pairs,
    // so 4 found pairs give 0.008 and fail, while 5 pass.
    const double r2 = static_cast<double>(bitmap_continuous_zero_number(pool->bitmap, count, 2));
    if (r2 / static_cast<double>(count / 2) < 0.01) return 0;
  }
  if (count / 4 != 0) {
    const double r4 = static_cast<double>(bitmap_continuous_zero_number(pool->bitmap, count, 4));
    if (r4 / static_cast<double>(count / 4) < 0.002) return 0;
  }
  return 1;
}

int znmem_pool_statistics_free_number(znmem_pool* pool, uint64_t* out) {
  if (pool == nullptr || out == nullptr) return 600;
  // The count is exact only while the lock is held; another thread may change it once this
  // returns.
  PoolLock lock(pool);
  *out = bitmap_zero_number(pool->bitmap, pool->block_count);
  return 0;
}

int znmem_pool_statistics_max_free_block(znmem_pool* pool, uint64_t* out) {
  if (pool == nullptr || out == nullptr) return 600;
  PoolLock lock(pool);
  *out = bitmap_continuous_zero_max_number(pool->bitmap, pool->block_count);
  return 0;
}

}  // extern "C"

// libznmem: request records and argument checks over the memory-manager and
// system-DMA nodes. No state, no locks, no allocations: every call builds its
// own record on its own stack.
#include "znmem.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

constexpr const char kZnmemPath[] = "/dev/znmem";
constexpr const char kSysdma0Path[] = "/dev/sysdma0";
constexpr const char kSysdma1Path[] = "/dev/sysdma1";

// Read and write, shared: what every map request asks for.
constexpr uint32_t kMapProtFlags = 3u | (1u << 8);
constexpr int32_t kDmaTimeout = 2000;

int Request(int32_t fd, unsigned long request, void* record) {
  return zn::platform::Ioctl(fd, request, record);
}

int OpenNode(const char* path, int32_t* out) {
  *out = zn::platform::Open(path, O_RDWR);
  return *out < 0 ? -1 : 0;
}

// Zone names from the driver are terminated within their 32-byte field,
// whatever the driver left in the last byte.
void TerminateName(char (&name)[32]) { name[31] = '\0'; }

int MapCommon(int32_t fd, uint64_t phy_addr, uint64_t size, int32_t cached, void** vir_addr,
              unsigned long cached_req, unsigned long uncached_req, int fail_code) {
  if (fd == -1) return 51;
  if (size == 0 || (cached != 0 && cached != 1) || vir_addr == nullptr) return 50;
  znmem_request req;
  std::memset(&req, 0, sizeof req);
  req.phy_addr = phy_addr;
  req.size = size;
  req.prot_flags = kMapProtFlags;
  if (Request(fd, cached == 1 ? cached_req : uncached_req, &req) != 0) return fail_code;
  *vir_addr = reinterpret_cast<void*>(static_cast<uintptr_t>(req.vir_addr));
  return 0;
}

int UnmapCommon(int32_t fd, void* vir_addr, uint64_t size, unsigned long second_req,
                int fail_code) {
  if (fd == -1) return 51;
  if (size == 0 || vir_addr == nullptr) return 50;
  znmem_request req;
  std::memset(&req, 0, sizeof req);
  req.vir_addr = reinterpret_cast<uintptr_t>(vir_addr);
  // The second request gets the record as the first left it.
  if (Request(fd, ZNMEM_REQ_MAP_INFO, &req) != 0) return fail_code;
  if (Request(fd, second_req, &req) != 0) return fail_code;
  return 0;
}

int PartCache(int32_t fd, uint64_t phy_addr, void* vir_addr, uint64_t size, unsigned long request,
              int fail_code) {
  if (fd == -1) return 51;
  if (vir_addr == nullptr || size == 0) return 50;
  znmem_part_request req;
  std::memset(&req, 0, sizeof req);
  req.phy_addr = phy_addr;
  req.vir_addr = reinterpret_cast<uintptr_t>(vir_addr);
  req.size = size;
  return Request(fd, request, &req) != 0 ? fail_code : 0;
}

int BlockCache(int32_t fd, uint64_t phy_addr, unsigned long request, int fail_code) {
  if (fd == -1) return 51;
  znmem_request req;
  std::memset(&req, 0, sizeof req);
  req.phy_addr = phy_addr;
  return Request(fd, request, &req) != 0 ? fail_code : 0;
}

int SysdmaInit(const char* path, int32_t* fd) {
  if (fd == nullptr) return 100;
  if (OpenNode(path, fd) != 0) {
    std::printf("hx_sysdma_init: Cannot open file %s \n", path);
    *fd = -1;
    return 101;
  }
  return 0;
}

}  // namespace

extern "C" {

// ---- Low-level layer ----

int znmem_memory_init_t(znmem_resource_struct* res) {
  if (res == nullptr) return 50;
  if (OpenNode(kZnmemPath, &res->mm_fd) != 0) {
    std::printf("hx_mm_init: Cannot open file %s \n", kZnmemPath);
    res->mm_fd = -1;
    return 52;
  }
  return 0;
}

int znmem_memory_uninit_t(int32_t fd) {
  zn::platform::Close(fd);
  return 0;
}

int znmem_memory_block_alloc_t(int32_t fd, uint64_t size, const char* zone_name,
                               const char* block_name, uint64_t* phy_addr) {
  if (fd == -1) return 51;
  if (size == 0 || zone_name == nullptr || phy_addr == nullptr) return 50;
  // Block names hold at most 30 characters, zone names at most 31: each must
  // fit its 32-byte field with its terminator.
  if (block_name != nullptr && strnlen(block_name, 31) > 30) return 50;
  if (strnlen(zone_name, 32) >= 32) return 50;
  znmem_request req;
  std::memset(&req, 0, sizeof req);
  std::strcpy(req.block_name, block_name != nullptr ? block_name : "NULL");
  std::strcpy(req.zone_name, zone_name);
  req.size = size;
  if (Request(fd, ZNMEM_REQ_ALLOC, &req) != 0) return 54;
  *phy_addr = req.phy_addr;
  return 0;
}

int znmem_memory_block_free_t(int32_t fd, uint64_t phy_addr) {
  if (fd == -1) return 51;
  znmem_request req;
  std::memset(&req, 0, sizeof req);
  req.phy_addr = phy_addr;
  return Request(fd, ZNMEM_REQ_FREE, &req) != 0 ? 55 : 0;
}

int znmem_memory_block_map_t(int32_t fd, uint64_t phy_addr, uint64_t size, int32_t cached,
                             void** vir_addr) {
  return MapCommon(fd, phy_addr, size, cached, vir_addr, ZNMEM_REQ_MAP_CACHE, ZNMEM_REQ_MAP, 56);
}

int znmem_memory_block_unmap_t(int32_t fd, void* vir_addr, uint64_t size) {
  return UnmapCommon(fd, vir_addr, size, ZNMEM_REQ_UNMAP, 57);
}

int znmem_memory_block_share_map_t(int32_t fd, uint64_t phy_addr, uint64_t size, int32_t cached,
                                   void** vir_addr) {
  return MapCommon(fd, phy_addr, size, cached, vir_addr, ZNMEM_REQ_SHARE_MAP_CACHE,
                   ZNMEM_REQ_SHARE_MAP, 62);
}

int znmem_memory_block_share_unmap_t(int32_t fd, void* vir_addr, uint64_t size) {
  return UnmapCommon(fd, vir_addr, size, ZNMEM_REQ_SHARE_UNMAP, 63);
}

int znmem_memory_block_flush_cache_t(int32_t fd, uint64_t phy_addr) {
  return BlockCache(fd, phy_addr, ZNMEM_REQ_FLUSH, 58);
}

int znmem_memory_block_invalid_cache_t(int32_t fd, uint64_t phy_addr) {
  return BlockCache(fd, phy_addr, ZNMEM_REQ_INVALID, 65);
}

int znmem_memory_block_part_flush_cache_t(int32_t fd, uint64_t phy_addr, void* vir_addr,
                                          uint64_t size) {
  return PartCache(fd, phy_addr, vir_addr, size, ZNMEM_REQ_PART_FLUSH, 58);
}

int znmem_memory_block_part_invalid_cache_t(int32_t fd, uint64_t phy_addr, void* vir_addr,
                                            uint64_t size) {
  return PartCache(fd, phy_addr, vir_addr, size, ZNMEM_REQ_PART_INVALID, 65);
}

int znmem_memory_block_get_all_inifo_t(int32_t fd, znmem_all_info* info) {
  if (fd == -1) return 51;
  if (info == nullptr) return 50;
  if (Request(fd, ZNMEM_REQ_ALL_INFO, info) != 0) return 59;
  // The table has 32 slots, whatever count the driver reports.
  if (info->zone_count > 32) info->zone_count = 32;
  for (uint8_t i = 0; i < info->zone_count; ++i) TerminateName(info->zones[i].zone_name);
  return 0;
}

int znmem_memory_block_get_pid_info_sum_t(int32_t fd, znmem_pid_info* info) {
  if (fd == -1) return 51;
  if (info == nullptr) return 50;
  if (Request(fd, ZNMEM_REQ_PID_INFO, info) != 0) return 60;
  if (info->count > 64) info->count = 64;  // the record has 64 slots
  return 0;
}

int znmem_memory_block_get_zone_inifo_t(int32_t fd, const char* zone_name, znmem_zone_entry* out) {
  if (fd == -1) return 51;
  if (out == nullptr || zone_name == nullptr || strnlen(zone_name, 32) >= 32) return 50;
  znmem_all_info info;
  std::memset(&info, 0, sizeof info);
  std::strcpy(info.zones[0].zone_name, zone_name);
  if (Request(fd, ZNMEM_REQ_ZONE_BY_NAME, &info) != 0) return 60;
  out->phy_addr = info.zones[0].phy_addr;
  out->size = info.zones[0].size;
  out->free_size = info.zones[0].free_size;
  std::memset(out->zone_name, 0, sizeof out->zone_name);
  std::strcpy(out->zone_name, zone_name);
  return 0;
}

int znmem_memory_block_get_zone_name_t(int32_t fd, uint64_t phy_addr, char* out) {
  if (fd == -1) return 51;
  if (out == nullptr) return 50;
  znmem_all_info info;
  std::memset(&info, 0, sizeof info);
  info.zones[0].phy_addr = phy_addr;
  if (Request(fd, ZNMEM_REQ_ZONE_OF_ADDR, &info) != 0) return 61;
  TerminateName(info.zones[0].zone_name);
  std::memcpy(out, info.zones[0].zone_name, strlen(info.zones[0].zone_name) + 1);
  return 0;
}

int znmem_memory_block_phyaddr_to_viraddr_t(int32_t fd, uint64_t phy_addr, uint64_t size,
                                            void** vir_addr) {
  if (fd == -1) return 51;
  if (size == 0 || vir_addr == nullptr) return 50;
  znmem_request req;
  std::memset(&req, 0, sizeof req);
  req.phy_addr = phy_addr;
  req.size = size;
  if (Request(fd, ZNMEM_REQ_PHY_TO_VIR, &req) != 0) return 64;
  *vir_addr = reinterpret_cast<void*>(static_cast<uintptr_t>(req.vir_addr));
  return 0;
}

int znmem_memory_set_handle_t(int32_t fd, const znmem_resource_struct* res) {
  if (fd == -1) return 51;
  if (res == nullptr) return 50;
  znmem_handle_request req;
  std::memset(&req, 0, sizeof req);
  req.mm_fd = res->mm_fd;
  req.sysdma0_fd = res->sysdma0_fd;
  req.sysdma1_fd = res->sysdma1_fd;
  if (Request(fd, ZNMEM_REQ_SET_HANDLE, &req) != 0) {
    std::printf("znmem_memory_set_handle_t fail error code = %d\n", 67);
    return 67;
  }
  return 0;
}

int znmem_memory_get_handle_t(int32_t fd, uint64_t selector, znmem_resource_struct* out) {
  if (fd == -1) return 51;
  if (out == nullptr) return 50;
  znmem_handle_request req;
  std::memset(&req, 0, sizeof req);
  req.selector = selector;
  if (Request(fd, ZNMEM_REQ_GET_HANDLE, &req) != 0) return 68;
  out->mm_fd = req.mm_fd;
  out->sysdma0_fd = req.sysdma0_fd;
  out->sysdma1_fd = req.sysdma1_fd;
  return 0;
}

int znmem_sysdma0_init_t(int32_t* fd) { return SysdmaInit(kSysdma0Path, fd); }

int znmem_sysdma1_init_t(int32_t* fd) { return SysdmaInit(kSysdma1Path, fd); }

int znmem_sysdma_uninit_t(int32_t fd) {
  zn::platform::Close(fd);
  return 0;
}

int znmem_sysdma_tran_data_t(int32_t fd, uint64_t dst_phy, uint64_t src_phy, uint64_t size,
                             int32_t timeout) {
  if (size == 0 || fd == -1) return 100;
  znmem_sysdma_request req;
  std::memset(&req, 0, sizeof req);
  req.dest_addr = dst_phy;
  req.src_addr = src_phy;
  req.size = size;
  req.timeout = timeout;
  return Request(fd, ZNMEM_REQ_SYSDMA_TRANSFER, &req) != 0 ? 103 : 0;
}

// ---- Public layer ----

int znmem_resource_create(znmem_resource_struct* res) {
  if (res == nullptr) return 1;
  if (znmem_memory_init_t(res) != 0) return 52;
  // A missing DMA node leaves -1 in its field; the resource is still made.
  znmem_sysdma0_init_t(&res->sysdma0_fd);
  znmem_sysdma1_init_t(&res->sysdma1_fd);
  if (znmem_memory_set_handle_t(res->mm_fd, res) != 0) {
    znmem_memory_uninit_t(res->mm_fd);
    if (res->sysdma0_fd != -1) znmem_sysdma_uninit_t(res->sysdma0_fd);
    if (res->sysdma1_fd != -1) znmem_sysdma_uninit_t(res->sysdma1_fd);
    return 52;
  }
  return 0;
}

int znmem_resource_free(znmem_resource_struct res) {
  znmem_memory_uninit_t(res.mm_fd);
  znmem_sysdma_uninit_t(res.sysdma0_fd);
  znmem_sysdma_uninit_t(res.sysdma1_fd);
  return 0;
}

int znmem_get_same_pid_resource(znmem_resource_struct res, uint64_t selector,
                                znmem_resource_struct* out) {
  if (out == nullptr) return 1;
  return znmem_memory_get_handle_t(res.mm_fd, selector, out);
}

int znmem_get_all_info(znmem_resource_struct res, znmem_all_info* info) {
  if (info == nullptr) return 1;
  return znmem_memory_block_get_all_inifo_t(res.mm_fd, info);
}

int znmem_get_pid_info_sum(znmem_resource_struct res, znmem_pid_info* info) {
  if (info == nullptr) return 1;
  return znmem_memory_block_get_pid_info_sum_t(res.mm_fd, info);
}

int znmem_get_zoneinfo_by_name(znmem_resource_struct res, const char* zone_name,
                               znmem_zone_entry* out) {
  if (zone_name == nullptr || out == nullptr) return 1;
  return znmem_memory_block_get_zone_inifo_t(res.mm_fd, zone_name, out);
}

int znmem_get_zone_name(znmem_resource_struct res, uint64_t phy_addr, char* out) {
  if (out == nullptr) return 1;
  return znmem_memory_block_get_zone_name_t(res.mm_fd, phy_addr, out);
}

int znmem_block_alloc(znmem_resource_struct res, uint64_t size, const char* zone_name,
                      uint64_t* phy_addr) {
  if (size == 0 || zone_name == nullptr || phy_addr == nullptr) return 1;
  return znmem_memory_block_alloc_t(res.mm_fd, size, zone_name, nullptr, phy_addr);
}

int znmem_block_free(znmem_resource_struct res, uint64_t phy_addr) {
  return znmem_memory_block_free_t(res.mm_fd, phy_addr);
}

int znmem_block_map_cache(znmem_resource_struct res, uint64_t phy_addr, uint64_t size,
                          void** vir_addr) {
  if (size == 0 || vir_addr == nullptr) return 1;
  return znmem_memory_block_map_t(res.mm_fd, phy_addr, size, 1, vir_addr);
}

int znmem_block_map_no_cache(znmem_resource_struct res, uint64_t phy_addr, uint64_t size,
                             void** vir_addr) {
  if (size == 0 || vir_addr == nullptr) return 1;
  return znmem_memory_block_map_t(res.mm_fd, phy_addr, size, 0, vir_addr);
}

int znmem_block_unmap(znmem_resource_struct res, void* vir_addr, uint64_t size) {
  if (vir_addr == nullptr || size == 0) return 1;
  return znmem_memory_block_unmap_t(res.mm_fd, vir_addr, size);
}

int znmem_block_share_map_cache(znmem_resource_struct res, uint64_t phy_addr, uint64_t size,
                                void** vir_addr) {
  if (size == 0 || vir_addr == nullptr) return 1;
  return znmem_memory_block_share_map_t(res.mm_fd, phy_addr, size, 1, vir_addr);
}

int znmem_block_share_map_no_cache(znmem_resource_struct res, uint64_t phy_addr, uint64_t size,
                                   void** vir_addr) {
  if (size == 0 || vir_addr == nullptr) return 1;
  return znmem_memory_block_share_map_t(res.mm_fd, phy_addr, size, 0, vir_addr);
}

int znmem_block_share_unmap(znmem_resource_struct res, void* vir_addr, uint64_t size) {
  if (vir_addr == nullptr || size == 0) return 1;
  return znmem_memory_block_share_unmap_t(res.mm_fd, vir_addr, size);
}

int znmem_block_flush_cache(znmem_resource_struct res, uint64_t phy_addr) {
  return znmem_memory_block_flush_cache_t(res.mm_fd, phy_addr);
}

int znmem_block_invaild_cache(znmem_resource_struct res, uint64_t phy_addr) {
  return znmem_memory_block_invalid_cache_t(res.mm_fd, phy_addr);
}

int znmem_block_part_flush_cache(znmem_resource_struct res, uint64_t phy_addr, void* vir_addr,
                                 uint64_t size) {
  return znmem_memory_block_part_flush_cache_t(res.mm_fd, phy_addr, vir_addr, size);
}

int znmem_block_part_invaild_cache(znmem_resource_struct res, uint64_t phy_addr, void* vir_addr,
                                   uint64_t size) {
  return znmem_memory_block_part_invalid_cache_t(res.mm_fd, phy_addr, vir_addr, size);
}

int znmem_memcpy_memcpy(znmem_resource_struct res, uint64_t dst_phy, uint64_t src_phy,
                        uint64_t size) {
  if (size == 0) return 1;
  void* dst = nullptr;
  void* src = nullptr;
  int rc = znmem_memory_block_phyaddr_to_viraddr_t(res.mm_fd, dst_phy, size, &dst);
  if (rc != 0) return rc;
  rc = znmem_memory_block_phyaddr_to_viraddr_t(res.mm_fd, src_phy, size, &src);
  if (rc != 0) return rc;
  // Source and destination may overlap.
  std::memmove(dst, src, static_cast<size_t>(size));
  return 0;
}

int znmem_memcpy_d2d(znmem_resource_struct res, uint64_t dst_phy, uint64_t src_phy, uint64_t size,
                     int32_t dma_index) {
  if (size == 0 || (dma_index != 0 && dma_index != 1)) return 1;
  return znmem_sysdma_tran_data_t(dma_index == 0 ? res.sysdma0_fd : res.sysdma1_fd, dst_phy,
                                  src_phy, size, kDmaTimeout);
}

}  // extern "C"

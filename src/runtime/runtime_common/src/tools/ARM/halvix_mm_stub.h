// A stand-alone memory-manager client that answers without any driver. It
// lives in its own namespace so that the engine library's real client of the
// same function names is never bound to it.
#ifndef ZNRT_RUNTIME_COMMON_HALVIX_MM_STUB_H_
#define ZNRT_RUNTIME_COMMON_HALVIX_MM_STUB_H_

namespace halvix_stub {

int halvix_mm_init();
int halvix_mm_uninit();
// 12345678 as the block's address, or 0 for a size of 0 or above 1 GiB.
unsigned long halvix_mm_block_alloc(unsigned long size, unsigned long align, char const* zone_name,
                                    char const* block_name);
int halvix_mm_block_free(unsigned long phy_addr);
// 456789 for a cached flag of 0 or 1, otherwise 0.
unsigned long halvix_mm_block_map(unsigned long phy_addr, unsigned long size, unsigned int cached);
int halvix_mm_block_unmap(unsigned long vir_addr);
int halvix_mm_block_flush();

}  // namespace halvix_stub

#endif  // ZNRT_RUNTIME_COMMON_HALVIX_MM_STUB_H_

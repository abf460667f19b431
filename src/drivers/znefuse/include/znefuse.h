/* Efuse access library: reads and burns the one-time-programmable efuse array
 * of a die through the efuse provider's nvmem file, in which byte n of the file
 * is byte n of the array. Bits can only be set, never cleared, so every write
 * is read back and compared.
 *
 * Results: -1 on every failure. On success the low-level functions return a
 * byte count (1 for bit fields, the clipped length for byte fields) and the
 * key-group functions 0. Messages go to standard output.
 *
 * Every access takes a process-wide mutex and an exclusive flock on the nvmem
 * descriptor; init and deinit are reference counted, so independent users in
 * one process may bracket their work with them. */
#ifndef ZN_DRIVERS_ZNEFUSE_H_
#define ZN_DRIVERS_ZNEFUSE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One field of the array: bit offset of its first bit (bit 0 is the least
 * significant bit of byte 0) and width in bits. */
typedef struct efuse_info {
  int32_t id;
  int32_t off;
  int32_t lens;
} efuse_info;

/* Number of rows of efuse_infos, in id order. */
#define ZNEFUSE_FIELD_COUNT 23

/* Field ids. */
enum {
  ZNEFUSE_AES256_GROUP1 = 0,
  ZNEFUSE_AES192_GROUP1 = 3,
  ZNEFUSE_AES128_GROUP1 = 6,
  ZNEFUSE_RSA_KEY_HASH = 12,
  ZNEFUSE_AES_KEY_READ_DISABLE_A = 13,
  ZNEFUSE_JTAG_DISABLE = 14,
  ZNEFUSE_CPU_DEBUG_DISABLE = 15,
  ZNEFUSE_SECURE_BOOT_ENABLE = 16,
  ZNEFUSE_AES_KEY_READ_DISABLE_B = 17,
  ZNEFUSE_CHIP_ID_1 = 18,
  ZNEFUSE_CHIP_ID_2 = 19,
  ZNEFUSE_CHIP_ID_3 = 20,
  ZNEFUSE_AES_KEY_USE_BITMAP = 21,
  ZNEFUSE_RESERVED = 22
};

extern const efuse_info efuse_infos[ZNEFUSE_FIELD_COUNT];

/* ---- Low-level field access (a null descriptor is refused with -1) ---- */
int efuse_init(void);
int efuse_deinit(void);
int efuse_read_bits(const efuse_info* efuse, uint8_t* out);
int efuse_write_bits(const efuse_info* efuse, uint8_t value);
int efuse_read_u8(const efuse_info* efuse, uint8_t* buf, int32_t length);
int efuse_write_u8(const efuse_info* efuse, const uint8_t* data, int32_t length);

/* ---- Key helpers; groups numbered from 0 ---- */
int aes_key_id(uint8_t mode, uint8_t group, uint8_t length);
int aeskey_check_is_used(uint8_t group);
int aeskey_useinfo_write(uint8_t group);
void reverseStr(uint8_t* buf, int32_t length);
uint32_t swap32(uint32_t value);

/* ---- Public functions; key groups numbered from 1 ----
 * Key modes: 1 AES-128 (16 bytes, groups 1-6), 2 AES-192 (24 bytes, groups 1-3),
 * 3 AES-256 (32 bytes, groups 1-3). Hash modes: 0 = 32, 1 = 48, 2 = 64 bytes. */
int znefuse_init(void);
int znefuse_deinit(void);
int znefuse_aes_key_get_free_group(uint8_t* group);
int znefuse_write_aes_key(uint8_t group, const uint8_t* key, uint8_t length);
int znefuse_read_aes_key(uint8_t mode, uint8_t group, uint8_t* key, uint8_t length);
int znefuse_write_rsa_key_hash(uint8_t mode, const uint8_t* hash, uint8_t length);
int znefuse_read_rsa_key_hash(uint8_t mode, uint8_t* hash, uint8_t length);
int znefuse_disable_aes_key_read(int32_t selector);
int znefuse_get_aes_key_read_status(int32_t selector, uint8_t* out);
int znefuse_disable_jtag(void);
int znefuse_get_jtag_status(uint8_t* out);
int znefuse_disable_cpu_debug(uint8_t value);
int znefuse_get_cpu_debug_status(uint8_t* out);
/* -1 when either burn failed (both are attempted). */
int znefuse_disable_jtag_debug(void);
int znefuse_enable_secureboot(void);
int znefuse_get_secureboot_status(uint8_t* out);
/* Always fills out (zeros where a read failed); -1 when a read failed. */
int znefuse_get_chipid(uint8_t out[16]);
int znefuse_write_aeskey_useinfo(const uint8_t* info);
int znefuse_read_aeskey_useinfo(uint8_t* info);
int znefuse_write_reserved(const void* data, uint8_t length);
int znefuse_read_reserved(void* data, uint8_t length);

#ifdef __cplusplus
}
#endif

#endif /* ZN_DRIVERS_ZNEFUSE_H_ */

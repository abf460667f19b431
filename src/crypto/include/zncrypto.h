/* Request interface of the hardware crypto library (emulated die: OpenSSL).
 * One entry point, zncrypto_operate, takes one request record per operation. */
#ifndef ZNCRYPTO_H
#define ZNCRYPTO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Cipher modes, numbered as the die's crypto engine numbers them. */
enum zncrypto_mode {
  ZNCRYPTO_AES_CBC = 4,  /* AES-128/192/256-CBC, chosen by key_len */
  ZNCRYPTO_SM4_CBC = 10,
  ZNCRYPTO_SM4_OFB = 13,
};

/* Results of zncrypto_operate: 0 success, negative failure. */
enum zncrypto_status {
  ZNCRYPTO_OK = 0,
  ZNCRYPTO_EINVAL = -1,   /* null pointer, unknown mode, bad key or IV length, bad key group */
  ZNCRYPTO_EKEYSTORE = -2, /* the die's key store cannot be created or read */
  ZNCRYPTO_ECIPHER = -3,  /* the cipher itself failed */
};

/* The 80-byte request record (natural alignment, little-endian on the die).
 *
 * CBC modes work on whole 16-byte blocks. Encryption of a length that is not a
 * multiple of 16 pads the last block with zero bytes (the input is never read
 * past input_len) and writes the rounded-up length to output. Decryption of
 * such a length reads and writes the rounded-up length (the ciphertext that
 * encryption produced). OFB is a stream mode: output has input_len bytes.
 * The IV buffer is only read; every request starts from the IV it carries. */
typedef struct zncrypto_request {
  uint32_t algorithm;        /* zncrypto_mode */
  uint32_t reserved0;
  const void* input;
  uint64_t input_len;        /* bytes */
  void* output;              /* room for input_len rounded up to 16 */
  const unsigned char* key;  /* key_source 0: the key; otherwise unused */
  uint64_t key_len;          /* 16, 24 or 32 (AES); 16 (SM4) */
  const unsigned char* iv;
  uint64_t iv_len;           /* 16 */
  uint32_t encrypt;          /* 1 encrypt, 0 decrypt */
  uint32_t key_source;       /* 0 key in the record, otherwise the die's key store */
  uint32_t key_group;        /* key group of the key store, 0..15 */
  uint32_t reserved1;
} zncrypto_request;

int zncrypto_operate(zncrypto_request* request);

#ifdef __cplusplus
}
#endif

#endif /* ZNCRYPTO_H */

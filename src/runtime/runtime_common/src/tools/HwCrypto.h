// Encryption and decryption of files and buffers with the die's crypto
// engine (libzncrypto), in 4 MiB chunks with a caller-supplied 16-byte IV.
// All return 0 on success and -1 on failure.
#ifndef ZNRT_RUNTIME_COMMON_HW_CRYPTO_H_
#define ZNRT_RUNTIME_COMMON_HW_CRYPTO_H_

#include <cstddef>
#include <string>

// Encrypts path into out_path; the input is padded with zero bytes to a
// multiple of 16 in memory (the input file is never changed).
int HwEncryptFile(const std::string& path, const unsigned char* iv, const std::string& out_path);
int HwEncryptFile(const std::string& path, const std::string& iv_path, const std::string& out_path);
// Decrypts path (a multiple of 16 bytes) and writes its first out_len bytes
// (at most the file's size) to out_path, created with mode 0600.
int HwDecryptFile(const std::string& path, const unsigned char* iv, const std::string& out_path,
                  size_t out_len);
int HwDecryptFile(const std::string& path, const std::string& iv_path, const std::string& out_path,
                  size_t out_len);
// Decrypts len bytes (a multiple of 16) from in into out (at least len bytes).
int HwDecryptFile(const void* in, size_t len, unsigned char* iv, unsigned char* out);

#endif  // ZNRT_RUNTIME_COMMON_HW_CRYPTO_H_

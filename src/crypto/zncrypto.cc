// Stand-in for the die's hardware crypto library: the cipher modes of the
// crypto engine computed with OpenSSL, keys taken from the request or from the
// emulated die's key store.
#include "zncrypto.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>

#include "emulator/crypto_engine.h"

namespace {

// Runs one cipher request through EVP from start to end. The mode and key length pick the cipher,
// the key is copied into a local buffer from the request or the key store, and a fresh context
// takes key and IV. The whole part of the data then goes through in one pass, and a partial CBC
// block follows through a zero-filled local block. The context lives for one call, so no chaining
// state carries over between requests.
constexpr uint64_t kBlock = 16;
constexpr uint32_t kKeyGroups = zn::emu::kKeyGroups;
constexpr size_t kKeySlot = zn::emu::kKeySlotBytes;
// EVP takes int lengths: feed it in pieces well below INT_MAX.
constexpr uint64_t kPiece = 1ULL << 30;

const EVP_CIPHER* SelectCipher(uint32_t mode, uint64_t key_len) {
  switch (mode) {
    case ZNCRYPTO_AES_CBC:
      if (key_len == 16) return EVP_aes_128_cbc();
      if (key_len == 24) return EVP_aes_192_cbc();
      if (key_len == 32) return EVP_aes_256_cbc();
      return nullptr;
    case ZNCRYPTO_SM4_CBC:
      return key_len == 16 ? EVP_sm4_cbc() : nullptr;
    case ZNCRYPTO_SM4_OFB:
      return key_len == 16 ? EVP_sm4_ofb() : nullptr;
    default:
      return nullptr;
  }
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

bool Update(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, uint64_t len) {
  // 2.5 GiB goes through as 1, 1 and 0.5 GiB. A full piece is a multiple of 16, so a CBC block
  // never straddles two calls.
  for (uint64_t off = 0; off < len;) {
    uint64_t n = len - off < kPiece ? len - off : kPiece;
    int outl = 0;
    if (EVP_CipherUpdate(ctx, out + off, &outl, in + off, static_cast<int>(n)) != 1) return false;
    if (static_cast<uint64_t>(outl) != n) return false;
    off += n;
  }
  return true;
}

}  // namespace

extern "C" int zncrypto_operate(zncrypto_request* r) {
  if (r == nullptr) return ZNCRYPTO_EINVAL;
  // An empty request succeeds before its pointers, mode or key are looked at.
  if (r->input_len == 0) return ZNCRYPTO_OK;
  if (r->input == nullptr || r->output == nullptr || r->iv == nullptr || r->iv_len != kBlock ||
      r->encrypt > 1)
    return ZNCRYPTO_EINVAL;
  const EVP_CIPHER* cipher = SelectCipher(r->algorithm, r->key_len);
  if (cipher == nullptr) return ZNCRYPTO_EINVAL;

  unsigned char key[kKeySlot] = {};
  if (r->key_source == 0) {
    if (r->key == nullptr) return ZNCRYPTO_EINVAL;
    // SelectCipher has already limited key_len to 16, 24 or 32.
    std::memcpy(key, r->key, r->key_len);
  } else if (r->key_group >= kKeyGroups) {
    return ZNCRYPTO_EINVAL;
  } else if (zn::emu::KeyStoreKey(r->key_group, r->key_len, key) != 0) {
    return ZNCRYPTO_EKEYSTORE;
  }

  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  bool ok = ctx && EVP_CipherInit_ex2(ctx.get(), cipher, key, r->iv, static_cast<int>(r->encrypt),
                                      nullptr) == 1;
  // Wiped before the result is tested, so success and failure both clear it; the context keeps its
  // own key schedule.
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return ZNCRYPTO_ECIPHER;
  // With padding on, decryption would hold back its last block and fail the length test in Update,
  // and encryption would append an extra block.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);

  const auto* in = static_cast<const unsigned char*>(r->input);
  auto* out = static_cast<unsigned char*>(r->output);
  const bool stream = r->algorithm == ZNCRYPTO_SM4_OFB;
  // For CBC, 20 bytes give 16 here and a tail of 4.
  const uint64_t whole = stream ? r->input_len : r->input_len / kBlock * kBlock;
  if (!Update(ctx.get(), out, in, whole)) return ZNCRYPTO_ECIPHER;
  if (whole < r->input_len) {
    // CBC tail: encryption pads the partial block with zeros without reading
    // past the input; decryption takes the whole last ciphertext block.
    unsigned char last[kBlock] = {};
    const uint64_t tail = r->encrypt ? r->input_len - whole : kBlock;
    std::memcpy(last, in + whole, tail);
    if (!Update(ctx.get(), out + whole, last, kBlock)) return ZNCRYPTO_ECIPHER;
  }
  int outl = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out, &outl) != 1 || outl != 0) return ZNCRYPTO_ECIPHER;
  return ZNCRYPTO_OK;
}

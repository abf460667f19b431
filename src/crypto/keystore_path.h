// Where the emulated die keeps the crypto engine's key groups.
#ifndef ZNCRYPTO_KEYSTORE_PATH_H
#define ZNCRYPTO_KEYSTORE_PATH_H

#include <string>

namespace zncrypto_internal {
// The key store's path on this machine (the die's path placed by the platform).
std::string KeyStorePath();
}  // namespace zncrypto_internal

#endif

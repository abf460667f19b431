#include "keystore_path.h"

#include "platform/platform.h"

namespace zncrypto_internal {

// The die's path of the key store; emulated, the platform places it under
// the emulator root.
static const char kDieKeyStorePath[] = "/opt/zn/crypto/keystore";

std::string KeyStorePath() { return zn::platform::MapPath(kDieKeyStorePath); }

}  // namespace zncrypto_internal

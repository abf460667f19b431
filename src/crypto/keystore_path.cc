#include "keystore_path.h"

#include <unistd.h>

#include <cstdlib>

namespace zncrypto_internal {

// The die's path of the key store; emulated, it lies under the emulator root.
static const char kDieKeyStorePath[] = "/opt/zn/crypto/keystore";

std::string KeyStorePath() {
  const char* root = std::getenv("ZN_EMU_ROOT");
  std::string base = (root != nullptr && root[0] != '\0')
                         ? std::string(root)
                         : "/tmp/zn-emu-" + std::to_string(getuid());
  return base + kDieKeyStorePath;
}

}  // namespace zncrypto_internal

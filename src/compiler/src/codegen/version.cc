// Version record of the library.
#include "tavcompiler/dyn_compiler.h"

namespace vorda {
namespace Version {
const std::string BUILD_TIME = "2025-06-24 22:26:24";
const std::string GIT_DATE = "2025-06-24 22:22:58 +0800";
const std::string GIT_SHA1 = "BE.V3.1.3";
const std::string BECC_VERSION = "BE.V3.1.3";
const std::string BUILDER = "root";
}  // namespace Version
}  // namespace vorda

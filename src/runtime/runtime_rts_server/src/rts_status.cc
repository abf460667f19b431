/*
 * Turns the service's status codes into std::error_code values with readable messages, and maps a
 * second set of numeric codes to HX results.
 */
#include "runtime_rts_server/rts_status.h"

#include "common/hx_error_code.h"

namespace rts_service {

const char* RtsErrCodeCategory::name() const noexcept { return "RTS"; }

std::string RtsErrCodeCategory::message(int value) const {
  switch (value) {
    case RTS_SUCCESS: return "Sucess";
    case RTS_INVALID_PID: return "Invalid pid ";
    case RTS_PERMISSION_DENIED: return "Permission denied";
    case RTS_PROCESS_NOT_EXIST: return "Process does not exist";
    case RTS_PROCESS_REGISTER_FAILED: return "Process registration failed";
    case RTS_INVALID_MODEL_ID: return "Invalid model id";
    case RTS_RELEASE_OUTPUT_FAILED: return "release output layer memory failed";
    case RTS_WRONG_DEV_ID: return "wrong dev id";
    default: return "(unrecognized error)";
  }
}

namespace {
const RtsErrCodeCategory& Category() {
  // std::error_code compares categories by address, so all codes must share this single instance,
  // built on first use.
  static const RtsErrCodeCategory category;
  return category;
}
}  // namespace

std::error_code make_error_code(RtsErrCode code) { return std::error_code(static_cast<int>(code), Category()); }
std::error_code make_error_code(int code) { return std::error_code(code, Category()); }

// Looks at the number only, not the category: 10 is success here, while 0, like other unlisted
// values, becomes HX_UNKNOWN_ERROR.
int32_t TransVordaEcToRtEc(std::error_code ec) {
  switch (ec.value()) {
    case 10: return HX_SUCCESS;
    case 11: return HX_INFER_HW_ENGINE_RUN_TIMEOUT;
    default: return HX_UNKNOWN_ERROR;
  }
}

}  // namespace rts_service

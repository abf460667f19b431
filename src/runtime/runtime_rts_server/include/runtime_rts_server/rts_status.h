// Status codes of the local runtime service (category "RTS") and the
// translation of engine mailbox results into runtime error codes.
#ifndef RUNTIME_RTS_SERVER_RTS_STATUS_H_
#define RUNTIME_RTS_SERVER_RTS_STATUS_H_

#include <cstdint>
#include <string>
#include <system_error>

namespace rts_service {

enum RtsErrCode : int {
  RTS_SUCCESS = 10,
  RTS_INVALID_PID = 11,
  RTS_PERMISSION_DENIED = 12,
  RTS_PROCESS_NOT_EXIST = 13,
  RTS_PROCESS_REGISTER_FAILED = 14,
  RTS_INVALID_MODEL_ID = 15,
  RTS_RELEASE_OUTPUT_FAILED = 16,
  RTS_WRONG_DEV_ID = 17,
};

class RtsErrCodeCategory : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

// The one category object of the process lives in this library; every
// comparison with a service code goes through these functions.
std::error_code make_error_code(RtsErrCode code);
std::error_code make_error_code(int code);

// A mailbox result as a runtime error code, by value only: 10 success,
// 11 run time-out, anything else unknown error.
int32_t TransVordaEcToRtEc(std::error_code ec);

}  // namespace rts_service

namespace std {
template <>
struct is_error_code_enum<rts_service::RtsErrCode> : true_type {};
}  // namespace std

#endif  // RUNTIME_RTS_SERVER_RTS_STATUS_H_

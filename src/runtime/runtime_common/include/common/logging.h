// Logging front end of the runtime: include this header and link znrt_rt_logger.
//
// How a component logs:
//   using namespace runtime::log;
//   cerror("%s Graph input(%s) not set!", name.c_str(), input.c_str());  // printf style
//   cinfo("loaded %d layers", n);           // ctrace(0) cdebug(1) cinfo(2) cwarn(3) cerror(4) ccritical(5)
//   error("[DEVICE] dev id : {} not exist !", id);                        // "{}" style, debug(1)/error(4)
//   ccritical(LogFmt<Level::critical>("Device id: %d.", HX_INFER_GET_THREAD_POOL_ERROR), dev);
//       // -> "[ec:01041024] [desc:...] [solution:...] Device id: 0."
// Every call carries its file, line and function automatically. A message is
// formatted only when its level is at or above LogMananger::Instance().GetLevel()
// (0 trace, 1 debug, 2 info, 3 warn, 4 error, 5 critical, 6 off). Level-0
// messages go only to the JSON trace log (trace.json, when
// "rt_basic/logger/trace_log_enable" is on). No logging call throws.
//
// How a component reads a configuration key (./rt_config.json, common/rt_config.h):
//   auto queues = runtime::GetEnv<int>("hw_queue").value_or(2);       // "rt_basic/hw_queue"
//   auto lock = runtime::GetEnv<bool>("scpd_lock").value_or(true);
//   auto addr = runtime::GetEnv<std::string>({"rt_service", "server_address"});
// An empty result means the key is missing or does not convert: use your own default.
//
// Error codes: HX_ErrorCode (common/hx_error_code.h); the texts of a code:
//   runtime::log::detail::ErrorCodeManager::Instance().Get("HX_ErrorCode")->Get(code, "desc_en").
// Enumerator names for messages: runtime::log::detail::get_enum_name(value, true).
// Printable records (for "{}" and to_string): declare RtLogReflect next to the
// type, see common/log_detail.h. Logging from inside a fmt formatter or a sink
// is not allowed (the front end holds the logger lock while it formats).
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/hx_error_code.h"
#include "common/log_detail.h"
#include "common/log_errorcode.h"
#include "common/log_manager.h"
#include "common/rt_config.h"

namespace runtime::log {

// The format of one call at level L: the text and the call's location. Built
// implicitly from a literal (taking the caller's location), or explicitly from
// a text, a status code of an enumeration with an error table, and a location,
// which prefixes the text with the code's value, description and remedy.
template <Level L>
struct LogFmt {
  std::string fmt;
  SourceLoc loc;

  LogFmt(const char* text, const char* file = __builtin_FILE(), int line = __builtin_LINE(),
         const char* function = __builtin_FUNCTION())
      : fmt(text ? text : ""), loc{file, line, function} {}
  LogFmt(const std::string& text, const char* file = __builtin_FILE(), int line = __builtin_LINE(),
         const char* function = __builtin_FUNCTION())
      : fmt(text), loc{file, line, function} {}
  LogFmt(std::string_view text, const char* file = __builtin_FILE(), int line = __builtin_LINE(),
         const char* function = __builtin_FUNCTION())
      : fmt(text), loc{file, line, function} {}

  template <typename E, typename = std::enable_if_t<std::is_enum_v<E>>>
  LogFmt(const char* text, E code, SourceLoc location = SourceLoc::current()) : loc(location) {
    std::string value = "UNKONW", desc = "UNKONW", solution = "UNKONW";
    auto table = detail::ErrorCodeManager::Instance().Get(detail::get_type_name<E>());
    if (table) {
      const auto c = static_cast<int32_t>(code);
      solution = table->Get(c, "solve_en");
      value = table->Get(c, "value");
      desc = table->Get(c, "desc_en");
    }
    fmt = "[ec:" + value + "] [desc:" + desc + "] " + "[solution:" + solution + "] " + (text ? text : "");
  }

  static constexpr Level level = L;
};

namespace detail {

template <Level L, typename... Args>
void LogDirect(const LogFmt<L>& f, Args&&... args) {
  try {
    auto& manager = LogMananger::Instance();
    if (manager.GetLevel() > static_cast<int>(L)) return;
    manager.LogToMain(f.loc, static_cast<int>(L), f.fmt, std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s call failed: %s\n", f.loc.function ? f.loc.function : "", e.what());
  }
}

template <Level L, typename... Args>
void LogPrintf(const LogFmt<L>& f, Args&&... args) {
  LogMananger::Instance().Log2(f.loc, static_cast<int>(L), f.fmt, std::forward<Args>(args)...);
}

}  // namespace detail

// "{}" style, straight to the main logger (never to the trace log).
template <typename... Args>
void debug(LogFmt<Level::debug> f, Args&&... args) {
  detail::LogDirect(f, std::forward<Args>(args)...);
}
template <typename... Args>
void error(LogFmt<Level::error> f, Args&&... args) {
  detail::LogDirect(f, std::forward<Args>(args)...);
}

// printf style, through LogMananger::Log2.
template <typename... Args>
void ctrace(LogFmt<Level::trace> f, Args&&... args) {
  detail::LogPrintf(f, std::forward<Args>(args)...);
}
template <typename... Args>
void cdebug(LogFmt<Level::debug> f, Args&&... args) {
  detail::LogPrintf(f, std::forward<Args>(args)...);
}
template <typename... Args>
void cinfo(LogFmt<Level::info> f, Args&&... args) {
  detail::LogPrintf(f, std::forward<Args>(args)...);
}
template <typename... Args>
void cwarn(LogFmt<Level::warn> f, Args&&... args) {
  detail::LogPrintf(f, std::forward<Args>(args)...);
}
template <typename... Args>
void cerror(LogFmt<Level::error> f, Args&&... args) {
  detail::LogPrintf(f, std::forward<Args>(args)...);
}
template <typename... Args>
void ccritical(LogFmt<Level::critical> f, Args&&... args) {
  detail::LogPrintf(f, std::forward<Args>(args)...);
}

}  // namespace runtime::log

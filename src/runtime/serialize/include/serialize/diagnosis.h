// Levelled diagnostics and check reports of the model-file library
// (namespace zn::diagnosis): the shared facility of the description library
// in its container style (headers without milliseconds, no directory
// creation). A failed check writes its report and ends the process with
// abort; an error line is written and the caller goes on.
#pragma once

#include "talvo_common/check_report.h"

namespace zn {
namespace diagnosis {
using ::zndriver::internal::CompileError;
using ::zndriver::internal::CompileTimeErrorReporter;
using ::zndriver::internal::debug;
using ::zndriver::internal::Error;
using ::zndriver::internal::error_abort;
using ::zndriver::internal::ErrorReport;
using ::zndriver::internal::exceptions_enabled;
using ::zndriver::internal::InternalError;
using ::zndriver::internal::RuntimeError;
using ::zndriver::internal::set_custom_compile_time_error_reporter;
}  // namespace diagnosis
}  // namespace zn

#define ZN_SER_REPORT_(cond_text)                                                                        \
  ::zndriver::internal::ReportVoidify() &                                                              \
      ::zndriver::internal::ErrorReport(__FILE__, __LINE__, cond_text, 0, ::zndriver::internal::kContainerStyle) \
          .ref()

// Condition check: the condition text is the expression as written.
#define ZNS_CHECK(cond) (cond) ? (void)0 : ZN_SER_REPORT_(#cond)

// Comparison checks: "(a)op(b)" as condition, "Check failed: a op b " as message.
#define ZNS_CHECK_OP_(a, b, op) \
  ((a)op(b)) ? (void)0 : ZN_SER_REPORT_("(" #a ")" #op "(" #b ")") << "Check failed: " #a " " #op " " #b " "
#define ZNS_CHECK_EQ(a, b) ZNS_CHECK_OP_(a, b, ==)
#define ZNS_CHECK_GE(a, b) ZNS_CHECK_OP_(a, b, >=)
#define ZNS_CHECK_LT(a, b) ZNS_CHECK_OP_(a, b, <)

#define ZNS_CHECK_NOTNULL(x) \
  ((x) != nullptr) ? (void)0 : ZN_SER_REPORT_("(" #x ") != nullptr") << "Check notnull: " #x " "

// A report with an explicit condition text, for checks whose text is not the
// expression evaluated here.
#define ZNS_REPORT(cond_text) ZN_SER_REPORT_(cond_text)

// Always fires: condition text "false".
#define ZNS_FATAL() ZN_SER_REPORT_("false")

// Error line: written at verbosity 0 with tag "E"; the caller goes on.
#define ZNS_ERROR_LINE() \
  ::zndriver::internal::debug(0, "E", __FILE__, __LINE__, ::zndriver::internal::kContainerStyle)

// The process-wide registry of error-code tables: one table per enumeration of
// status codes, keyed by the enumeration's unqualified type name, mapping each
// code to its row of texts ("errcode", "value", "desc_en", "desc_zh",
// "solve_en", "solve_zh"). libznrt_rt_logger registers the HX_ErrorCode table
// while it loads; afterwards the registry is only read (no lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/hx_error_code.h"
#include "common/log_detail.h"

namespace runtime::log::detail {

class ErrorCode {
 public:
  using Row = std::vector<std::pair<std::string, std::string>>;

  // The code's row, created empty when absent; stays valid while the table lives.
  Row& Create(int32_t code);

  // The text of the first pair named field, or "UNKONW" when the code has no
  // row or the row no such field. A field with an empty text gives "".
  std::string Get(int32_t code, const std::string& field) const;

  std::unordered_map<int32_t, Row> msgs_;
};

class ErrorCodeManager {
 public:
  static ErrorCodeManager& Instance();

  // Registers a new empty table under type_name, replacing an earlier one
  // (holders of the old table's pointer keep its rows).
  void Add(const std::string& type_name);
  std::shared_ptr<ErrorCode> Get(const std::string& type_name) const;

  // True when every registered check returns true (no checks: true).
  bool Check();

  // Writes the whole registry to the debug log.
  void Print();

  // One CSV file per table with rows, "<dir>/<type name>.csv", and the import
  // sheet "<dir>/import_erddrcode.csv"; Markdown: "<dir>/<type name>.md".
  void WriteCsv(const std::string& dir);
  void WriteMarkdown(const std::string& dir);

  // Column 1 of the import sheet: one department text for all rows.
  void SetDepartmentName(std::string name) { department_name_ = std::move(name); }

  ErrorCodeManager(const ErrorCodeManager&) = delete;
  ErrorCodeManager& operator=(const ErrorCodeManager&) = delete;

 private:
  ErrorCodeManager() = default;

  std::unordered_map<std::string, std::shared_ptr<ErrorCode>> tables_;
  std::vector<std::function<bool()>> checks_;
  std::string department_name_ = "运行时软件部";
};

// Registers the row of one code in the table of E (nothing when E has no
// table; the first registration of a code wins). name is the enumerator as
// written in the source.
bool RegisterErrcodeRow(const std::string& type_name, int32_t code, std::string_view name, std::string_view desc_en,
                        std::string_view desc_zh, std::string_view solve_en, std::string_view solve_zh);

// One row of the HX_ErrorCode table: the code, its enumerator name and its
// texts. The registry keeps rows in a hash map; this is the table itself, in
// registration order, for callers that list every code (the Python module's
// enumeration). The strings are static.
struct HXErrorCodeRow {
  HX_ErrorCode code;
  const char* name;
  const char* desc_en;
  const char* desc_zh;
  const char* solve_en;
  const char* solve_zh;
};

struct HXErrorCodeRows {
  const HXErrorCodeRow* rows;
  size_t count;
  const HXErrorCodeRow* begin() const { return rows; }
  const HXErrorCodeRow* end() const { return rows + count; }
};

// Every row that the library registers under "HX_ErrorCode", in order.
HXErrorCodeRows GetHXErrorCodeRows();

template <typename E>
bool RegisterErrcode(E code, std::string_view name, std::string_view desc_en, std::string_view desc_zh,
                     std::string_view solve_en, std::string_view solve_zh) {
  return RegisterErrcodeRow(get_type_name<E>(), static_cast<int32_t>(code), name, desc_en, desc_zh, solve_en,
                            solve_zh);
}

}  // namespace runtime::log::detail

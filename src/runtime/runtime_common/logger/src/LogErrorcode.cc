// The error-code registry, the HX_ErrorCode table registered while the library
// loads, and the CSV and Markdown exports of the registry.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/hx_error_code.h"
#include "common/log_errorcode.h"
#include "common/logging.h"
#include "platform/files.h"

namespace runtime::log::detail {

namespace fs = std::filesystem;

// ------------------------------------------------------------------ registry

ErrorCode::Row& ErrorCode::Create(int32_t code) { return msgs_[code]; }

// Looks up one text of one code by walking the row's pairs in stored order, so the first pair with
// the field's name is the one found. An unknown code and a known code without that field give the
// same fallback text, so a caller can't tell them apart. A field stored as an empty text comes
// back empty instead: "solve_en" of HX_SUCCESS is "", not the fallback.
std::string ErrorCode::Get(int32_t code, const std::string& field) const {
  auto it = msgs_.find(code);
  if (it == msgs_.end()) return "UNKONW";
  for (const auto& [name, text] : it->second) {
    if (name == field) return text;
  }
  return "UNKONW";
}

// The one registry of the process. It takes no lock after construction, so Add and row
// registration have to be finished before other threads read the tables.
ErrorCodeManager& ErrorCodeManager::Instance() {
  // A function-local static is built on the first call, whichever initialiser makes it. A
  // namespace-scope object would not do: register_runtime_table below calls Instance while the
  // library loads, and would depend on the order in which such objects are built.
  static ErrorCodeManager instance;
  return instance;
}

// Puts a new, empty table under the type name. A second call for the same name replaces the table
// and so drops the rows registered in it, while holders of the old shared pointer keep the old
// table. Call it once per type, before the first row.
void ErrorCodeManager::Add(const std::string& type_name) { tables_[type_name] = std::make_shared<ErrorCode>(); }

// Gives null for a type name that was never added. It uses find and not the map's operator[],
// which would insert an empty entry for each name asked about. The returned shared pointer keeps
// the table alive even if Add replaces it later.
std::shared_ptr<ErrorCode> ErrorCodeManager::Get(const std::string& type_name) const {
  auto it = tables_.find(type_name);
  return it == tables_.end() ? nullptr : it->second;
}

// True when every registered check returned true, and also when there are none. A failed check
// clears the result but doesn't end the loop, so one pass lets all checks do their own reporting.
bool ErrorCodeManager::Check() {
  bool ok = true;
  for (const auto& check : checks_) {
    auto copy = check;  // every check runs, also after a failed one
    if (!copy()) ok = false;
  }
  return ok;
}

// Fills the row of one code in the table of type_name. It returns false, and changes no existing
// text, when the type has no table yet or the code already has a row. ErrorCodeManager::Add must
// therefore have run for the type first; this function never creates a table.
bool RegisterErrcodeRow(const std::string& type_name, int32_t code, std::string_view name, std::string_view desc_en,
                        std::string_view desc_zh, std::string_view solve_en, std::string_view solve_zh) {
  auto table = ErrorCodeManager::Instance().Get(type_name);
  if (!table) return false;
  // Create returns a reference into the table and makes an empty row when the code is new.
  // Emptiness is thus the sign of a code not yet registered, which the test below relies on.
  auto& row = table->Create(code);
  // Logged ahead of the duplicate test, so the line also appears for a code whose second
  // registration is then refused.
  runtime::log::debug("Create errcode {} info!", name);
  // Two names that share one number fall under this rule: the earlier one keeps the row, and the
  // later name and its texts are in neither Get nor the exports.
  if (!row.empty()) return false;  // the first registration of a code wins
  // The order of these pairs is the order of the columns in the per-type CSV and Markdown files,
  // since BuildExport collects columns as it first meets them. The field names are also keys:
  // BuildExport reads "value", and WriteCsv asks for "errcode", "desc_en", "desc_zh" and
  // "solve_zh", so a renamed field has to be renamed there too.
  row.emplace_back("errcode", std::string(GetSampleErrcodeName(name)));
  // Padded with zeros to eight characters, so 42 is stored as "00000042"; a longer number is kept
  // whole. BuildExport sorts rows by this text, and the padding is what makes 42 come before 105.
  row.emplace_back("value", fmt::format("{:08d}", code));
  // The views are copied into strings, because the registry outlives the call and a view would
  // only point at the caller's characters.
  row.emplace_back("desc_en", std::string(desc_en));
  row.emplace_back("desc_zh", std::string(desc_zh));
  row.emplace_back("solve_en", std::string(solve_en));
  row.emplace_back("solve_zh", std::string(solve_zh));
  return true;
}

namespace {

// Inside double quotes: '"' and '\' get a backslash.
std::string Quoted(const std::string& s) { return to_string(s); }

// Builds the whole registry as one line of text for the debug log. A table with one row comes out
// in the form {type: runtime::log::detail::ErrorCode{"msgs_":{7: [{field, text}, {field,
// text}]}}}, with types, fields and texts passed through Quoted. Tables follow the hash map's
// iteration order, which is not sorted, so two dumps shouldn't be compared as plain text.
std::string RenderRegistry(const std::unordered_map<std::string, std::shared_ptr<ErrorCode>>& tables) {
  std::string out = "{";
  bool first_table = true;
  for (const auto& [type_name, table] : tables) {
    // The separator goes in front of each item but the first, at all three levels. This way no
    // trailing ", " has to be cut off, and an empty table or row leaves just its brackets.
    if (!first_table) out += ", ";
    first_table = false;
    out += Quoted(type_name) + ": runtime::log::detail::ErrorCode{\"msgs_\":{";
    bool first_row = true;
    // A null table is shown like an empty one, with nothing between its braces.
    if (table) {
      for (const auto& [code, row] : table->msgs_) {
        if (!first_row) out += ", ";
        first_row = false;
        out += std::to_string(code) + ": [";
        bool first_pair = true;
        for (const auto& [field, text] : row) {
          if (!first_pair) out += ", ";
          first_pair = false;
          out += "{" + Quoted(field) + ", " + Quoted(text) + "}";
        }
        out += "]";
      }
    }
    // Closes two braces, the one after "msgs_" and the one after ErrorCode; the outermost brace is
    // closed at the return.
    out += "}}";
  }
  return out + "}";
}

}  // namespace

void ErrorCodeManager::Print() {
  // Tested before rendering, because RenderRegistry copies every text of every table into one
  // string, which would be wasted work at a level above 1.
  if (LogMananger::Instance().GetLevel() > 1) return;
  // Rendering can throw, for instance when memory runs out, and a debug dump should not end the
  // caller's work for that. The catch writes to stderr with fprintf and not through the logger,
  // since the logger call is itself inside the try.
  try {
    runtime::log::debug("error map :\n{}", RenderRegistry(tables_));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Print call failed: %s\n", e.what());
  }
}

// ------------------------------------------------------------------- export

namespace {

// A table turned into a grid for the file writers. columns holds the field names in the order
// first met over all rows. Each row maps a field to its text, and a field the row lacks is simply
// absent, so a writer has to emit an empty cell for it to keep the columns aligned.
struct TableExport {
  std::vector<std::string> columns;
  std::vector<std::map<std::string, std::string>> rows;  // sorted by "value"
};

// Turns the rows of a table into the grid that WriteCsv and WriteMarkdown share. The columns are
// the union of the fields of all rows: a row with "errcode" and "value" followed by one with
// "value" and "note" gives errcode, value, note. The table is only read; all texts are copied.
TableExport BuildExport(const ErrorCode& table) {
  TableExport out;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> keyed;
  for (const auto& [code, row] : table.msgs_) {
    std::map<std::string, std::string> cells;
    for (const auto& [field, text] : row) {
      // A pair without a field name has no heading to stand under, so it makes neither a column
      // nor a cell.
      if (field.empty()) continue;
      if (std::find(out.columns.begin(), out.columns.end(), field) == out.columns.end()) out.columns.push_back(field);
      // emplace leaves an existing key alone, so a repeated field resolves to the same text here
      // as in ErrorCode::Get.
      cells.emplace(field, text);  // the first pair of a field wins
    }
    auto value = cells.find("value");
    // The sort key is copied out as a separate string before the cells are moved into the pair, so
    // it doesn't depend on the emptied map. A row without "value" gets an empty key, which sorts
    // ahead of every number.
    keyed.emplace_back(value == cells.end() ? std::string() : value->second, std::move(cells));
  }
  // Compares the keys as text, which agrees with numeric order for non-negative numbers of equal
  // printed width: "00000042" is before "00000105". The stable sort keeps rows with equal keys,
  // such as several without a value, in the order they were collected.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The keys were needed for sorting only and are dropped here. The maps are moved and not copied,
  // so keyed must not be read after this loop.
  for (auto& [key, cells] : keyed) out.rows.push_back(std::move(cells));
  return out;
}

// A CSV cell in double quotes, inner quotes doubled, so that commas, quotes
// and line breaks in a text keep the columns intact.
std::string CsvQuoted(const std::string& s) {
  // For example, say "hi" becomes "say ""hi""" with the outer quotes included. An empty text gives
  // a pair of quotes, which in the file differs from a missing field, written as nothing between
  // the commas.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Header cells are quoted only when they need it.
std::string CsvHeaderCell(const std::string& s) {
  // The characters tested are those that would split or end an unquoted cell. A field named
  // errcode stays as it is, while one named a,b would be written as "a,b".
  return s.find_first_of(",\"\n\r") == std::string::npos ? s : CsvQuoted(s);
}

// A Markdown table cell: "|" would end the cell.
std::string MarkdownCell(const std::string& s) {
  // For example, a|b becomes a\|b, which Markdown tables show as a plain bar inside the cell.
  std::string out;
  for (char c : s) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// Ends every line's last comma with a line feed.
void EndLine(std::string& line) {
  // The callers put a comma after every cell, so the last one is surplus and is overwritten:
  // "a","b", becomes "a","b" and a line feed. A line that doesn't end in a comma, an empty one
  // included, just gets the line feed added.
  if (!line.empty() && line.back() == ',') line.back() = '\n';
  else line += '\n';
}

// Makes dir and its missing parents, and returns true when the directory is there for use.
// file_path appears in the error message only, to tell which table could not be written, and
// function names the calling method in the log line.
bool EnsureDirectory(const std::string& dir, const std::string& file_path, const char* function) {
  // Asked first because create_directories returns false when it had nothing to create. Without
  // this test an existing directory would count as a failure.
  if (fs::is_directory(dir)) return true;
  if (fs::create_directories(dir)) return true;
  LogMananger::Instance().Log(SourceLoc{__FILE__, __LINE__, function}, 4, std::string_view("Can't not create {}"),
                              file_path);
  return false;
}

// Writes text as path's whole content (mode 0644: tables are for everyone to
// read), by a new file renamed over it: a link at path is replaced, never
// followed, and a failure leaves the old table. True only when it is in place.
bool WriteTextFile(const std::string& path, const std::string& text) {
  zn::platform::PrivateFileWriter out(path, 0644);
  // Commit runs only if Write succeeded, so a partly written file never replaces the table at
  // path. The two report success differently, Write by true and Commit by 0.
  return out.Write(text.data(), text.size()) && out.Commit() == 0;
}

// Reports the outcome of one file, at level 2 for success and level 4 for failure. The caller
// passes its own name and line, so the message points to the method that wrote the file and not to
// this helper.
void LogWritten(const std::string& path, bool ok, const char* function, int line) {
  if (ok) {
    LogMananger::Instance().Log(SourceLoc{__FILE__, line, function}, 2,
                                std::string_view("Create error table {} successfully"), path);
  } else {
    LogMananger::Instance().Log(SourceLoc{__FILE__, line, function}, 4, std::string_view("Failed to write {}"),
                                path);
  }
}

}  // namespace

// Works in two passes over the tables. The first writes one file per type, named after it, with
// the columns that BuildExport finds. The second gathers the rows of all types into a single file
// with twelve fixed columns. The first failure in the first pass ends the method, so the combined
// file is then not written either. Nothing is returned; the log is the only report.
void ErrorCodeManager::WriteCsv(const std::string& dir) {
  for (const auto& [type_name, table] : tables_) {
    if (!table) continue;
    const TableExport exp = BuildExport(*table);
    std::string text;
    // A table without rows or columns leaves text empty, and the test further down then skips it,
    // so no file with nothing but a header is made.
    if (!exp.columns.empty() && !exp.rows.empty()) {
      std::string header;
      for (const auto& col : exp.columns) header += CsvHeaderCell(col) + ",";
      EndLine(header);
      text += header;
      for (const auto& cells : exp.rows) {
        std::string line;
        for (const auto& col : exp.columns) {
          auto it = cells.find(col);
          if (it != cells.end()) line += CsvQuoted(it->second);
          // Outside the if on purpose: a missing field still needs its comma, or later cells would
          // slide one column to the left. With three columns and only the first present, the line
          // is "x",,, and EndLine turns it into "x",, which is still three cells.
          line += ",";
        }
        EndLine(line);
        text += line;
      }
    }
    if (text.empty()) continue;
    const std::string path = dir + "/" + type_name + ".csv";
    // Reached only for a table that has something to write, so empty tables never cause a
    // directory to be made. The directory is the same for all types, so going on to the next one
    // after a failure would be of no use.
    if (!EnsureDirectory(dir, path, "WriteCsv")) return;
    const bool ok = WriteTextFile(path, text);
    LogWritten(path, ok, "WriteCsv", __LINE__);
    if (!ok) return;
  }

  // These labels are matched by position with the cells built for each code below, and no check
  // ties the two lists together: a column has to be added, moved or removed in both. The size must
  // follow as well, since a list shorter than the array leaves null pointers that the header loop
  // would turn into strings. The blanks inside the labels are part of what is written.
  static const char* const kHeader[12] = {
      "部门/产品族(必填) ",     " 部门/产品族编号/2位 ",       " 项目/产品/模块名称(必填) ",
      " 项目等编号/3位 ",       " 具体错误(必填) ",            "具体错误编号/4位(必填) ",
      " *错误码/errCode(必填) ", " 错误信息-英文/errMsg(必填) ", " 错误信息-中文/errMsgCN ",
      " 是否为内部错误",        "*错误变量名/constName(必填) ", " 错误详细信息(必填)"};
  std::string text;
  {
    std::string header;
    // Every label is quoted here, without the test that CsvHeaderCell makes for the per-type
    // files.
    for (const char* h : kHeader) header += CsvQuoted(h) + ",";
    EndLine(header);
    text += header;
  }
  for (const auto& [type_name, table] : tables_) {
    if (!table) continue;
    for (const auto& [code, row] : table->msgs_) {
      // Padding to nine characters gives the three number columns their fixed widths of 2, 3 and
      // 4. For example, 12003456 becomes "012003456" and is cut into "01", "200" and "3456". It
      // also guarantees that the positions 2 and 5 used by substr exist, as substr throws for a
      // position past the end. The "value" field isn't used because it is padded to eight only.
      const std::string code_text = fmt::format("{:09}", code);
      const std::string desc_en = table->Get(code, "desc_en");
      // One cell for each label of kHeader, in the same order; the Chinese description fills two
      // of them. The True or False cell depends on the wording of the English text: "internal"
      // anywhere in it gives True, as in "local internal: ..." or "C interface: inputs is empty /
      // internal: ...". Rewording a row of kRows can therefore change this column. A field that a
      // row lacks shows the fallback text of ErrorCode::Get, not an empty cell.
      const std::vector<std::string> cells = {department_name_,
                                              code_text.substr(0, 2),
                                              "ZNRT",
                                              code_text.substr(2, 3),
                                              table->Get(code, "desc_zh"),
                                              code_text.substr(5),
                                              code_text,
                                              desc_en,
                                              table->Get(code, "desc_zh"),
                                              desc_en.find("internal") != std::string::npos ? "True" : "False",
                                              table->Get(code, "errcode"),
                                              table->Get(code, "solve_zh")};
      LogMananger::Instance().Log(SourceLoc{__FILE__, __LINE__, "WriteCsv"}, 1, std::string_view("{}"), cells);
      std::string line;
      for (const auto& cell : cells) line += CsvQuoted(cell) + ",";
      EndLine(line);
      text += line;
    }
  }
  const std::string path = dir + "/import_erddrcode.csv";
  // The file is written in one go after all tables have been gathered. If there were no rows, it
  // holds the header line alone.
  LogWritten(path, WriteTextFile(path, text), "WriteCsv", __LINE__);
}

// Writes one Markdown table per type from the same grid as the per-type CSV files, so columns and
// row order agree between the two formats. Unlike WriteCsv it has no test for an empty table and
// makes no combined file. The first file that fails ends the method, and files already written
// stay.
void ErrorCodeManager::WriteMarkdown(const std::string& dir) {
  for (const auto& [type_name, table] : tables_) {
    if (!table) continue;
    const TableExport exp = BuildExport(*table);
    // Each line opens with a bar and each cell adds the one that closes it. With the columns
    // errcode and value, the first two lines are |errcode|value| and |:--:|:--:|, where the second
    // marks the header and centres the columns.
    std::string text = "|";
    for (const auto& col : exp.columns) text += MarkdownCell(col) + "|";
    text += "\n|";
    for (size_t i = 0; i < exp.columns.size(); ++i) text += ":--:|";
    text += "\n";
    for (const auto& cells : exp.rows) {
      text += "|";
      for (const auto& col : exp.columns) {
        auto it = cells.find(col);
        if (it != cells.end()) text += MarkdownCell(it->second);
        // Added for a missing field too, so every row has as many bars as the header.
        text += "|";
      }
      text += "\n";
    }
    const std::string path = dir + "/" + type_name + ".md";
    if (!EnsureDirectory(dir, path, "WriteMarkdown")) return;
    const bool ok = WriteTextFile(path, text);
    LogWritten(path, ok, "WriteMarkdown", __LINE__);
    if (!ok) return;
  }
}

// ---------------------------------------------------------- HX_ErrorCode rows

namespace {

using Row = HXErrorCodeRow;

// #code spells the enumerator's name as text, so the name in a row can't drift from its value. The
// four texts go in the order English description, Chinese description, English solution, Chinese
// solution; all are plain strings, so the compiler won't notice two that are swapped.
#define ROW(code, en, zh, sen, szh) Row{code, #code, en, zh, sen, szh}

// Solution texts used by many rows, kept in English and Chinese pairs. A change here alters every
// row that names the constant, and the two languages of a pair should be changed together.
constexpr const char* kModelEn = "check model";
constexpr const char* kModelZh = "检查模型";
constexpr const char* kHwEn = "check hardware status and check model";
constexpr const char* kHwZh = "检查硬件状态以及模型";
constexpr const char* kMmzEn = "use 'dmesg' to check the cause of mmz error and solve it";
constexpr const char* kMmzZh = "使用dmesg查看导致mmz异常的原因并解决";

// In registration order, grouped by topic.
const Row kRows[] = {
    // General
    ROW(HX_UNKNOWN_ERROR, "unknown error", "未知错误", "unknown", "未知"),
    ROW(HX_SUCCESS, "success", "成功", "", ""),
    // Input
    ROW(HX_INPUT_PARAMS_IS_EMPTY, "internal: input param is empty", "内部错误：输入参数为空", "check input params",
        "检查输入参数"),
    // Configuration
    ROW(HX_CONFIG_IS_EMPTY, "C interface: config handle is empty", "C接口错误：config_handle 是空指针",
        "check config param", "检查config参数"),
    ROW(HX_CONFIG_ERROR, "C interface: config handle is invalid", "C接口错误：config_handle非法",
        "ensure that the config parameter is generated by the HX_CreateConfig interface",
        "确保config参数是由HX_CreateConfig接口生成的"),
    // Device
    ROW(HX_DEVICE_START_ERROR, "internal: device start fail", "内部错误：设备启动失败",
        "check hardware status and driver", "检查硬件状态以及驱动"),
    ROW(HX_DEVICE_IS_EMPTY, "C interface: device handle is empty", "C接口错误：device_handle参数是空指针",
        "check device_handle param", "检查device_handle参数"),
    ROW(HX_DEVICE_COUNT_IS_EMPTY, "C interface: device count is empty", "C接口错误：device_count参数是空指针",
        "check device_count param", "检查device_count参数"),
    ROW(HX_DEVICE_TOTAL_MEM_SIZE_IS_EMPTY, "C interface: device total memory size is empty",
        "C接口错误：total_mem_size参数是空指针", "check total_mem_size param", "检查total_mem_size参数"),
    ROW(HX_DEVICE_FREE_MEM_SIZE_IS_EMPTY, "C interface: device free memory size is empty",
        "C接口错误：free_mem_size参数是空指针", "check free_mem_size param", "检查free_mem_size参数"),
    ROW(HX_DEVICE_CE_UTILIZATION_RATE_IS_EMPTY, "C interface: device ce utilization rate is empty",
        "C接口错误：ce_utilization_rate参数是空指针", "check ce_utilization_rate param",
        "检查ce_utilization_rate参数"),
    ROW(HX_DEVICE_PPE_UTILIZATION_RATE_IS_EMPTY, "C interface: device ppe utilization rate is empty",
        "C接口错误：ppe_utilization_rate参数是空指针", "check ppe_utilization_rate param",
        "检查ppe_utilization_rate参数"),
    ROW(HX_DEVICE_TASK_WAIT_COUNT_IS_EMPTY, "C interface: device task wait count is empty",
        "C接口错误：task_wait_count参数是空指针", "check task_wait_count param", "检查task_wait_count参数"),
    // Memory
    ROW(HX_MEMORY_DO_INVALID_FLUSH_ERROR, "internal: hardware op invalid output ddr fail",
        "内部错误：硬件算子输出DDR invalid失败", kMmzEn, kMmzZh),
    // Tensor
    ROW(HX_TENSOR_SHAPE_INVALID, "C interface: tensor shape is invalid", "C接口错误：tensor shape非法",
        "check tensor shape", "检查tensor的shape"),
    ROW(HX_TENSOR_DATA_IS_EMPTY, "C interface: tensor data is empty", "C接口错误：tensor data是空指针",
        "check tensor data", "检查tensor data"),
    ROW(HX_TENSOR_IS_EMPTY, "C interface: tensor handle is empty", "C接口错误：tensor_handle参数是空指针",
        "check tensor_handle param", "检查tensor_handle参数"),
    ROW(HX_TENSOR_PROPERTY_IS_EMPTY, "C interface: tensor property is empty",
        "C接口错误：tensor property参数是空指针", "check tensor property param", "检查tensor property参数"),
    ROW(HX_TENSOR_DATA_SIZE_IS_EMPTY, "C interface: tensor data size is empty",
        "C接口错误：tensor data size参数是空指针", "check data size param", "检查data size参数"),
    ROW(HX_TENSOR_DATA_TYPE_INVALID, "C interface: tensor data type is invalid", "C接口错误：tensor数据类型非法",
        "check tensor data type", "检查tensor数据类型"),
    ROW(HX_TENSOR_BYTES_IS_EMPTY, "C interface: tensor bytes is empty", "C接口错误：tensor bytes参数是空指针",
        "check bytes param", "检查bytes参数"),
    ROW(HX_TENSOR_LIST_IS_EMPTY, "C interface: tensor list is empty", "C接口错误：tensor_list参数是空指针",
        "check tensor_list param", "检查tensor_list参数"),
    ROW(HX_TENSOR_LIST_LENGTH_IS_EMPTY, "C interface: tensor list length is empty",
        "C接口错误：tensor list length参数是空指针", "check tensor list length param",
        "检查tensor list length参数"),
    ROW(HX_TENSOR_LIST_INDEX_INVALID, "C interface: tensor list index is invalid",
        "C接口错误：tensor list索引越界", "check tensor list index", "检查tensor list索引"),
    // Model file (zno)
    ROW(HX_ZNO_PARSE_ZNO_CONFIG_IS_ERROR, "CPP interface: parse zno config file fail",
        "CPP接口错误：解析zno配置文件失败", "check zno file path is valid or zno need config item have include",
        "检查zno文件是否存在或者zno 配置文件中是否缺少一些配置项"),
    ROW(HX_ZNO_ENCRYPT_ERROR, "CPP interface: zno encrypt fail", "CPP接口错误：zno加密失败",
        "check encryption key and zno file", "检查加密密钥以及zno文件"),
    ROW(HX_ZNO_DECRYPT_ERROR, "CPP interface: zno decrypt fail", "CPP接口错误：zno解密失败",
        "check decryption key and zno file", "检查解密密钥以及zno文件"),
    ROW(HX_ZNO_OBJECT_IS_EMPTY, "CPP interface: zno object is empty", "CPP接口错误：zno对象为空",
        "check that the zno file is loaded", "检查zno文件是否已加载"),
    ROW(HX_ZNO_ENTRY_FUNC_IS_EMPTY, "CPP interface: zno entry function is empty", "CPP接口错误：zno入口函数为空",
        "check zno file", "检查zno文件"),
    ROW(HX_ZNO_ENTRY_FUNC_SYMBOL_NOT_FIND, "CPP interface: zno entry function symbol not found",
        "CPP接口错误：未找到zno入口函数符号", "check zno dynamic library", "检查zno动态库"),
    ROW(HX_ZNO_DYNAMIC_LIB_NOT_MATCH_PLATFORM, "CPP interface: zno dynamic library does not match the platform",
        "CPP接口错误：zno动态库与平台不匹配", "regenerate the zno for this platform", "针对当前平台重新生成zno"),
    ROW(HX_ZNO_DYNAMIC_LIB_HANDLE_CREATE_IS_FAILD, "CPP interface: zno dynamic library open fail",
        "CPP接口错误：zno动态库打开失败", "check zno dynamic library and its dependencies",
        "检查zno动态库及其依赖"),
    ROW(HX_ZNO_DYNAMIC_LIB_HANDLE_IS_EMPTY, "CPP interface: zno dynamic library handle is empty",
        "CPP接口错误：zno动态库句柄为空", "check zno dynamic library", "检查zno动态库"),
    ROW(HX_ZNO_OBJECT_INIT_IS_FAILD, "CPP interface: zno object init fail", "CPP接口错误：zno对象初始化失败",
        "check zno file", "检查zno文件"),
    // Model
    ROW(HX_MODEL_PATH_IS_EMPTY, "CPP interface: model path is empty", "CPP接口错误：模型路径为空",
        "check model path", "检查模型路径"),
    ROW(HX_MODEL_PATH_SIZE_IS_ZERO, "C interface: model path size is zero", "C接口错误：模型路径长度为0",
        "check model path param", "检查模型路径参数"),
    ROW(HX_MODEL_STATIC_PARAM_SIZE_IS_EMPTY, "C interface: model static param size is empty",
        "C接口错误：模型静态参数大小为空", "check static param size", "检查静态参数大小"),
    ROW(HX_MODEL_STATIC_PARAM_IS_EMPTY, "C interface: model static param is empty",
        "C接口错误：模型静态参数是空指针", "check static param", "检查静态参数"),
    ROW(HX_MODEL_IS_EMPTY, "C interface: model is empty / server: request model id is error",
        "C接口错误：model_handle参数是空指针 / 服务错误：client请求中的model id是错误的",
        "check model_handle param / the model has been released, reload the model",
        "检查model_handle参数 / 服务侧的模型已被释放，重新加载模型"),
    ROW(HX_MODEL_CREATE_ERROR, "C interface: model create fail / server: model create fail",
        "C接口错误：模型创建失败 / 服务错误：服务侧模型创建失败", "check model file / check server log",
        "检查模型文件 / 检查服务日志"),
    ROW(HX_MODEL_RELEASE_ERROR, "C interface: model release fail", "C接口错误：模型释放失败",
        "check model_handle param", "检查model_handle参数"),
    ROW(HX_MODEL_LOAD_ERROR, "local internal: when loading the model, the dev id is incorrect",
        "内部错误（local版本）：加载模型时，const data的ddr内存dev id与模型不一致",
        "ensure that the dev id loaded into the model is correct", "确认使用的dev id是一致且正确的"),
    ROW(HX_MODEL_GRAPH_FILE_OPEN_ERROR, "(no use)internal: open graph file fail",
        "（未使用）内部错误：打开graph文件失败", kModelEn, kModelZh),
    ROW(HX_MODEL_PARSER_GRAPH_ERROR, "internal: parser graph json data fail", "内部错误：解析graph json数据失败",
        kModelEn, kModelZh),
    ROW(HX_MODEL_GRAPH_ATTR_ERROR, "internal: graph json attr error", "内部错误：graph json属性错误", kModelEn,
        kModelZh),
    ROW(HX_MODEL_OP_ATTR_ERROR, "internal: graph layer json attr error", "内部错误：graph layer json属性错误",
        kModelEn, kModelZh),
    ROW(HX_MODEL_CREATE_OP_ERROR, "internal: create op fail", "内部错误：创建算子失败", kModelEn, kModelZh),
    ROW(HX_MODEL_CONST_DATA_FILE_OPEN_ERROR, "(no use)internal: open const data file fail",
        "（未使用）内部错误：打开const data文件失败", kModelEn, kModelZh),
    ROW(HX_MODEL_DDR_CONST_DATA_SIZE_ERROR, "internal: const data size error", "内部错误：const data大小错误",
        kModelEn, kModelZh),
    ROW(HX_MODEL_DDR_CONST_DATA_IS_EMPTY, "internal: const data ddr memory is empty",
        "内部错误：const data的ddr内存为空", kModelEn, kModelZh),
    ROW(HX_MODEL_DDR_CONST_DATA_MAP_ERROR, "internal: const data ddr memory map fail",
        "内部错误：const data的ddr内存映射失败", kMmzEn, kMmzZh),
    ROW(HX_MODEL_DDR_CONST_DATA_UNMAP_ERROR, "internal: const data ddr memory unmap fail",
        "内部错误：const data的ddr内存解除映射失败", kMmzEn, kMmzZh),
    // Runner
    ROW(HX_RUNNER_DDR_SIZE_IS_EMPTY, "C interface: runner ddr size is empty", "C接口错误：runner ddr size参数为空",
        "check ddr size param", "检查ddr size参数"),
    ROW(HX_RUNNER_IS_EMPTY, "C interface: runner is empty / server: request runner id is error",
        "C接口错误：runner_handle参数是空指针 / 服务错误：client请求中的runner id是错误的",
        "check runner_handle param / the runner has been released, create the runner again",
        "检查runner_handle参数 / 服务侧的runner已被释放，重新创建runner"),
    ROW(HX_RUNNER_CREATE_ERROR, "C interface: runner create fail", "C接口错误：runner创建失败",
        "check model and device memory", "检查模型以及设备内存"),
    ROW(HX_RUNNER_RELEASE_ERROR, "C interface: runner release fail", "C接口错误：runner释放失败",
        "check runner_handle param", "检查runner_handle参数"),
    ROW(HX_RUNNER_GRAPH_NOT_LOADED, "internal: graph not loaded", "内部错误：graph未加载", kModelEn, kModelZh),
    ROW(HX_RUNNER_DDR_MEMORY_POOL_IS_EMPTY, "internal: runner mem pool is empty", "内部错误：runner内存池为空",
        kModelEn, kModelZh),
    ROW(HX_RUNNER_DDR_MEMORY_POOL_DEVICE_ID_ERROR, "local internal: runner mem pool dev id error",
        "内部错误（local版本）：runner内存池的dev id错误", "ensure that the dev id of the runner is correct",
        "确认runner使用的dev id是正确的"),
    ROW(HX_RUNNER_DDR_STATIC_MEM_POOL_MALLOC_ERROR, "internal: static mem pool malloc fail",
        "内部错误：静态内存池申请失败", kMmzEn, kMmzZh),
    ROW(HX_RUNNER_DDR_HW_TEMP_IO_MALLOC_ERROR, "internal: hardware op temp io memory malloc fail",
        "内部错误：硬件算子临时输入输出内存申请失败", kMmzEn, kMmzZh),
    ROW(HX_RUNNER_DDR_HW_PARAMS_NEED_TCM_DDR_MALLOC_ERROR,
        "internal: hardware op params need tcm ddr memory malloc fail",
        "内部错误：硬件算子参数所需的tcm ddr内存申请失败", kModelEn, kModelZh),
    ROW(HX_RUNNER_OP_IS_EMPTY, "internal: failed to create runner op", "内部错误：创建runner算子失败", kModelEn,
        kModelZh),
    ROW(HX_RUNNER_OP_TYPE_IS_EMPTY, "internal: runner op type is empty", "内部错误：runner算子类型为空", kModelEn,
        kModelZh),
    ROW(HX_RUNNER_OP_IO_PROPERTY_IS_EMPTY, "internal: runner op io property is empty",
        "内部错误：runner算子输入输出属性为空", kModelEn, kModelZh),
    // Inference context
    ROW(HX_CONTEXT_RUN_INPUT_NUMBER_ERROR, "CPP interface: context run input number error",
        "CPP接口错误：context运行的输入个数错误", "check the number of inputs", "检查输入个数"),
    ROW(HX_CONTEXT_RUN_OUTPUT_NUMBER_ERROR, "CPP interface: context run output number error",
        "CPP接口错误：context运行的输出个数错误", "check the number of outputs", "检查输出个数"),
    ROW(HX_CONTEXT_RUN_INPUT_IS_EMPTY, "CPP interface: context run input is empty",
        "CPP接口错误：context运行的输入为空", "check inputs", "检查输入"),
    ROW(HX_CONTEXT_RUN_IO_DATA_TYPE_ERROR, "CPP interface: context run io data type error",
        "CPP接口错误：context运行的输入输出数据类型错误", "check io data type", "检查输入输出数据类型"),
    ROW(HX_CONTEXT_RUN_IO_SHAPE_ERROR, "CPP interface: context run io shape error",
        "CPP接口错误：context运行的输入输出shape错误", "check io shape", "检查输入输出shape"),
    ROW(HX_CONTEXT_RUN_IO_DDR_ADDRESS_IS_NULL, "CPP interface: context run io ddr address is null",
        "CPP接口错误：context运行的输入输出ddr地址为空", "check io ddr address", "检查输入输出ddr地址"),
    ROW(HX_CONTEXT_RUN_OUTPUT_IS_EMPTY, "CPP interface: context run output is empty",
        "CPP接口错误：context运行的输出为空", "check outputs", "检查输出"),
    ROW(HX_CONTEXT_RUN_RPC_ERROR, "CPP interface: context run rpc fail", "CPP接口错误：context运行的rpc调用失败",
        "check server status and server log", "检查服务状态以及服务日志"),
    ROW(HX_CONTEXT_RUN_RPC_CONNECT_ERROR, "CPP interface: client create fail", "CPP接口错误：客户端创建失败",
        "check if the service has been started", "检查服务是否启动"),
    ROW(HX_CONTEXT_RUN_ASYNC_ID_INVALID, "CPP interface: context run async id is invalid",
        "CPP接口错误：context异步运行id非法", "check async id", "检查异步运行id"),
    ROW(HX_CONTEXT_RUN_DEVICE_ID_ERROR, "CPP interface: context run device id error",
        "CPP接口错误：context运行的设备id错误", "check device id", "检查设备id"),
    // Inference
    ROW(HX_INFER_RUNNER_IS_EMPTY, "C interface: infer runner is empty", "C接口错误：推理runner参数是空指针",
        "check runner param", "检查runner参数"),
    ROW(HX_INFER_ERROR, "(no use) internal: mock op, malloc memory fail",
        "（未使用）内部错误：mock op， 申请内存失败", "", ""),
    ROW(HX_INFER_GET_THREAD_POOL_ERROR, "internal: get infer thread pool fail", "内部错误：获取推理线程池失败",
        "restart server", "重启服务"),
    ROW(HX_INFER_RESET_STATUS_ERROR, "internal: reset runner status fail", "内部错误：重置runner状态失败",
        kModelEn, kModelZh),
    ROW(HX_INFER_INPUT_IS_EMPTY,
        "C interface: inputs is empty / internal: runner input is empty or hardware op input is empty",
        "C接口错误：inputs参数是空指针 / 内部错误：runner输入为空或 硬件op输入为空",
        "check inputs param / check runner input", "检查inputs参数 / 检查runner输入"),
    ROW(HX_INFER_DDR_INPUT_IS_EMPTY, "internal: input phy address is null", "内部错误：输入物理地址为空",
        "check input", "检查输入"),
    ROW(HX_INFER_DDR_INPUT_MAP_ERROR, "internal: input phy address map fail", "内部错误：输入物理地址映射失败",
        kMmzEn, kMmzZh),
    ROW(HX_INFER_DDR_OUTPUT_MAP_ERROR, "internal: output phy address map fail", "内部错误：输出物理地址映射失败",
        kMmzEn, kMmzZh),
    ROW(HX_INFER_DDR_OUTPUT_UNMAP_ERROR, "internal: output phy address unmap fail",
        "内部错误：输出物理地址解除映射失败", kMmzEn, kMmzZh),
    ROW(HX_INFER_DDR_INPUT_FLUSH_ERROR, "internal: input phy address flush fail", "内部错误：输入物理地址flush失败",
        kMmzEn, kMmzZh),
    ROW(HX_INFER_DDR_INPUT_UNMAP_ERROR, "internal: input phy address unmap fail",
        "内部错误：输入物理地址解除映射失败", kMmzEn, kMmzZh),
    ROW(HX_INFER_OUTPUT_IS_EMPTY, "C interface: outputs is empty", "C接口错误：outputs参数是空指针",
        "check outputs param", "检查outputs参数"),
    ROW(HX_INFER_DDR_OUTPUT_IS_EMPTY, "internal: output phy address is null", "内部错误：输出物理地址为空",
        "check output", "检查输出"),
    ROW(HX_INFER_DDR_OUTPUT_FLUSH_ERROR, "internal: output phy address flush fail",
        "内部错误：输出物理地址flush失败", kMmzEn, kMmzZh),
    ROW(HX_INFER_DDR_OUTPUT_MALLOC_ERROR, "local internal: output ddr memory malloc fail",
        "内部错误（local版本）：输出ddr内存申请失败", kMmzEn, kMmzZh),
    ROW(HX_INFER_DDR_OUTPUT_DMA_COPY_ERROR, "internal: output ddr dma copy fail", "内部错误：输出ddr dma拷贝失败",
        kMmzEn, kMmzZh),
    ROW(HX_INFER_TASK_IS_EMPTY, "C interface: infer task is empty", "C接口错误：推理task参数是空指针",
        "check task param", "检查task参数"),
    ROW(HX_INFER_SW_OP_RUNNER_IS_EMPTY, "internal: software op runner is empty", "内部错误：软件算子runner为空",
        kModelEn, kModelZh),
    ROW(HX_INFER_SW_OP_INPUT_IS_EMPTY, "internal: software op input is empty", "内部错误：软件算子输入为空",
        kModelEn, kModelZh),
    ROW(HX_INFER_SW_OP_RUN_ERROR, "internal: software op run fail", "内部错误：软件算子执行失败", kModelEn,
        kModelZh),
    ROW(HX_INFER_SW_OP_OUTPUT_IS_EMPTY, "(no use) internal:", "", "", ""),
    ROW(HX_INFER_SW_OP_OUTPUT_FLUSH_ERROR, "internal: software op output flush fail",
        "内部错误：软件算子输出flush失败", kModelEn, kModelZh),
    ROW(HX_INFER_RESHAPE_OP_SHAPE_DERIVED_ERROR, "internal: reshape op shape derived fail",
        "内部错误：reshape算子shape推导失败", kModelEn, kModelZh),
    ROW(HX_INFER_RESHAPE_LIKE_OP_SHAPE_DERIVED_ERROR, "internal: reshape like op shape derived fail",
        "内部错误：reshape like算子shape推导失败", kModelEn, kModelZh),
    ROW(HX_INFER_SUBGRAPH_INPUT_IS_EMPTY, "internal: subgraph input is empty", "内部错误：子图输入为空", kModelEn,
        kModelZh),
    ROW(HX_INFER_BATCH_LOOP_SUBGRAPH_IS_EMPTY, "internal: batch loop subgraph is empty",
        "内部错误：batch loop子图为空", kModelEn, kModelZh),
    ROW(HX_INFER_BATCH_LOOP_SUBGRAPH_IO_NUMBER_ERROR, "internal: batch loop subgraph io number error",
        "内部错误：batch loop子图输入输出个数错误", kModelEn, kModelZh),
    ROW(HX_INFER_BATCH_LOOP_SUBGRAPH_INPUT_IS_EMPTY, "internal: batch loop subgraph input is empty",
        "内部错误：batch loop子图输入为空", kModelEn, kModelZh),
    ROW(HX_INFER_BATCH_LOOP_SUBGRAPH_INPUT_DATA_IS_EMPTY, "internal: batch loop subgraph input data is empty",
        "内部错误：batch loop子图输入数据为空", kModelEn, kModelZh),
    ROW(HX_INFER_BATCH_LOOP_SUBGRAPH_SUBINPUT_DATA_IS_EMPTY, "internal: batch loop subgraph sub input data is empty",
        "内部错误：batch loop子图子输入数据为空", kModelEn, kModelZh),
    ROW(HX_INFER_BATCH_LOOP_SUBGRAPH_INPUT_ERROR, "internal: batch loop subgraph input error",
        "内部错误：batch loop子图输入错误", kModelEn, kModelZh),
    ROW(HX_INFER_BATCH_LOOP_SUBGRAPH_LOOP_MAX_IS_EMPTY, "internal: batch loop subgraph loop max is empty",
        "内部错误：batch loop子图loop max为空", kModelEn, kModelZh),
    ROW(HX_INFER_BATCH_LOOP_SUBGRAPH_LOOP_CONDITION_IS_EMPTY, "internal: batch loop subgraph loop condition is empty",
        "内部错误：batch loop子图loop condition为空", kModelEn, kModelZh),
    ROW(HX_INFER_BATCH_LOOP_SUBGRAPH_LOOP_START_INDEX_IS_EMPTY,
        "internal: batch loop subgraph loop start index is empty", "内部错误：batch loop子图loop start index为空",
        kModelEn, kModelZh),
    ROW(HX_INFER_BATCH_LOOP_SUBGRAPH_LOOP_STEP_IS_EMPTY, "internal: batch loop subgraph loop step is empty",
        "内部错误：batch loop子图loop step为空", kModelEn, kModelZh),
    ROW(HX_INFER_BATCH_LOOP_SUBGRAPH_OUTPUT_IS_EMPTY, "internal: batch loop subgraph output is empty",
        "内部错误：batch loop子图输出为空", kModelEn, kModelZh),
    ROW(HX_INFER_BATCH_LOOP_SUBGRAPH_OUTPUT_SHAPE_IS_EMPTY, "internal: batch loop subgraph output shape is empty",
        "内部错误：batch loop子图输出shape为空", kModelEn, kModelZh),
    ROW(HX_INFER_BATCH_LOOP_SUBGRAPH_DDR_OUTPUT_MALLOC_ERROR, "internal: batch loop subgraph ddr output malloc fail",
        "内部错误：batch loop子图输出ddr内存申请失败", kModelEn, kModelZh),
    ROW(HX_INFER_BATCH_LOOP_SUBGRAPH_OUTPUT_DATA_IS_EMPTY, "internal: batch loop subgraph output data is empty",
        "内部错误：batch loop子图输出数据为空", kModelEn, kModelZh),
    ROW(HX_INFER_HW_OP_M2M_SHAPE_DERIVED_ERROR, "internal: m2m hardware op shape derived fail",
        "内部错误：m2m硬件算子shape推导失败", kHwEn, kHwZh),
    ROW(HX_INFER_HW_OP_M2M_RUN_ERROR, "internal: m2m hardware op run fail", "内部错误：m2m硬件算子执行失败", kHwEn,
        kHwZh),
    ROW(HX_INFER_HW_OP_CE_SHAPE_DERIVED_ERROR, "internal: ce hardware op shape derived fail",
        "内部错误：ce硬件算子shape推导失败", kHwEn, kHwZh),
    ROW(HX_INFER_HW_OP_CE_RUN_ERROR, "internal: ce hardware op run fail", "内部错误：ce硬件算子执行失败", kHwEn,
        kHwZh),
    ROW(HX_INFER_HW_OP_PPE_SHAPE_DERIVED_ERROR, "internal: ppe hardware op shape derived fail",
        "内部错误：ppe硬件算子shape推导失败", kHwEn, kHwZh),
    ROW(HX_INFER_HW_OP_PPE_RUN_ERROR, "internal: ppe hardware op run fail", "内部错误：ppe硬件算子执行失败", kHwEn,
        kHwZh),
    ROW(HX_INFER_HW_ENGINE_RUN_TIMEOUT, "internal: engine run timeout", "内部错误：engine执行算子超时", kHwEn, kHwZh),
    ROW(HX_INFER_HW_OP_PARAMS_SET_FAILD, "internal: hardware op params set fail", "内部错误：硬件算子参数设置失败",
        kHwEn, kHwZh),
    ROW(HX_INFER_HW_OP_SET_DYNAMIC_PARAMS_ERROR, "internal: hardware op set dynamic params fail",
        "内部错误：硬件算子设置动态参数失败", kHwEn, kHwZh),
    ROW(HX_INFER_HW_OP_PARAMS_ENCODE_SIZE_IS_NULL, "internal: hardware op params encode size is null",
        "内部错误：硬件算子参数编码大小为空", kHwEn, kHwZh),
    // Subgraph
    ROW(HX_SUBGRAPH_COMMON_IS_NULL, "internal: common subgraph is null", "内部错误：通用子图为空", kModelEn,
        kModelZh),
    ROW(HX_SUBGRAPH_COMMON_INPUT_PARAMS_IS_ERROR, "internal: common subgraph input params error",
        "内部错误：通用子图输入参数错误", kModelEn, kModelZh),
    ROW(HX_SUBGRAPH_COMMON_TYPE_OP_INPUT_IOTENSOR_DATA_EMPTY,
        "internal: common subgraph op input iotensor data is empty", "内部错误：通用子图算子输入iotensor数据为空",
        kModelEn, kModelZh),
    ROW(HX_SUBGRAPH_OUTPUT_MAP_INPUT_PARAMS_IS_NULL, "internal: subgraph output map input params is null",
        "内部错误：子图输出映射输入参数为空", kModelEn, kModelZh),
    ROW(HX_SUBGRAPH_OUTPUT_PARAMS_IS_ERROR, "internal: subgraph output params error", "内部错误：子图输出参数错误",
        kModelEn, kModelZh),
    ROW(HX_SUBGRAPH_OP_OUTPUT_MEM_IS_NULL, "internal: subgraph op output memory is null",
        "内部错误：子图算子输出内存为空", kModelEn, kModelZh),
    ROW(HX_SUBGRAPH_CODITION_IS_NULL, "internal: condition subgraph is null", "内部错误：条件子图为空", kModelEn,
        kModelZh),
    ROW(HX_SUBGRAPH_CODITION_INPUT_PARAMS_IS_ERROR, "internal: condition subgraph input params error",
        "内部错误：条件子图输入参数错误", kModelEn, kModelZh),
    ROW(HX_SUBGRAPH_CODITION_TYPE_OP_INPUT_IOTENSOR_DATA_EMPTY,
        "internal: condition subgraph op input iotensor data is empty",
        "内部错误：条件子图算子输入iotensor数据为空", kModelEn, kModelZh),
    // Loop subgraph
    ROW(HX_INFER_LOOP_SUBGRAPH_INPUT_PARAMS_IS_EMPTY, "internal: loop subgraph input params is empty",
        "内部错误：loop子图输入参数为空", kModelEn, kModelZh),
    ROW(HX_INFER_LOOP_SUBGRAPH_OUTPUT_MAP_TO_INPUT_ERROR, "internal: loop subgraph output map to input error",
        "内部错误：loop子图输出映射到输入错误", kModelEn, kModelZh),
    // Loading
    ROW(HX_LOAD_LAYERS_ERROR, "internal: load layers fail", "内部错误：加载layers失败", kModelEn, kModelZh),
    ROW(HX_LOAD_CONST_DATA_ERROR, "internal: load const data fail", "内部错误：加载const数据失败", kModelEn,
        kModelZh),
    ROW(HX_GET_CONST_DATA_ERROR, "internal: get const data failed", "内部错误：获取 const 数据失败",
        "please check znrt server status", "请检查 znrt 服务的状态"),
};

#undef ROW

}  // namespace

// Gives a view of the built-in rows in the order they are written above, not a copy. The array has
// static storage, so the pointer stays good while the library is loaded, and the count follows
// from the array's size, so a new row needs no change here.
HXErrorCodeRows GetHXErrorCodeRows() { return {kRows, sizeof(kRows) / sizeof(kRows[0])}; }

namespace {

// Runs while the library loads, after the configuration key table
// (init_priority 200) and before anything that links the library.
struct RegisterRuntimeTable {
  // Does its work in the constructor, so that defining one object fills the table at load time
  // with no call from outside. kRows must already be set up at this point. That holds as long as
  // its rows are made of constants; a row that needed a constructor at run time would delay kRows
  // until after the objects that have an init_priority.
  RegisterRuntimeTable() {
    // Has to come before the loop, since RegisterErrcodeRow refuses a row whose type name has no
    // table. The key is the type name of the HX_ErrorCode enum, so lookups must use the same name.
    ErrorCodeManager::Instance().Add(get_type_name<HX_ErrorCode>());
    for (const Row& row : kRows) {
      RegisterErrcode(row.code, row.name, row.desc_en, row.desc_zh, row.solve_en, row.solve_zh);
    }
  }
};

// Lower numbers are initialised first, and objects without the attribute come after all those that
// have one. 300 thus falls behind the 200 named above and ahead of ordinary globals, whose
// constructors can already look up these codes. The object holds no data; it exists for its
// constructor alone.
RegisterRuntimeTable register_runtime_table __attribute__((init_priority(300)));

}  // namespace

}  // namespace runtime::log::detail

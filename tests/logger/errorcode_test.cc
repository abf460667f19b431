// Error-code registry, the HX_ErrorCode table and its CSV/Markdown exports.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "test_util.h"

namespace logger_test {
namespace {

using runtime::log::detail::ErrorCode;
using runtime::log::detail::ErrorCodeManager;

// Enumerations for tests that must not touch the rows of HX_ErrorCode. EXPORT_A has the smaller
// value because the export test expects its row first.
enum ExportProbe : int { EXPORT_A = 7, EXPORT_B = 12 };
// Deliberately has no table in the registry; NamesAndKeys relies on that.
enum NoTable : int { NO_TABLE_VALUE = 3 };

// Looks the table up by the name derived from the enumeration type. The pointer is null if no such
// table is registered, so callers that walk the rows assert it first.
std::shared_ptr<ErrorCode> RuntimeTable() {
  return ErrorCodeManager::Instance().Get(runtime::log::detail::get_type_name<HX_ErrorCode>());
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
bool Contains(const std::string& s, const std::string& p) { return s.find(p) != std::string::npos; }

// Checks every row against the rules the table keeps. A code such as 1041064 has its category in
// the thousands digit, (1041064 / 1000) % 10 = 1, and its index in the last three digits, 64. A
// new code has to take the next free index of its category, and the counts here must grow with it.
TEST(ErrorTable, EveryRowKeepsTheTableInvariants) {
  auto table = RuntimeTable();
  ASSERT_TRUE(table);
  ASSERT_EQ(table->msgs_.size(), 139u);
  const std::vector<std::string> fields = {"errcode", "value", "desc_en", "desc_zh", "solve_en", "solve_zh"};
  std::set<std::string> names;
  std::map<int, std::set<int>> indexes;  // category digit -> indexes
  // Codes that are kept but not used: their texts begin with "(no use)" and their remedies may be
  // empty.
  const std::set<int> no_use = {1041004, 1041009, 1041023, 1041039};
  const std::set<int> local = {1041003, 1041016, 1041033};
  for (const auto& [code, row] : table->msgs_) {
    SCOPED_TRACE(code);
    ASSERT_EQ(row.size(), fields.size());
    // The order of the fields matters as well as their names, because the exports write their
    // columns in this order.
    for (size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(row[i].first, fields[i]);
    const std::string name = table->Get(code, "errcode");
    EXPECT_TRUE(StartsWith(name, "HX_")) << name;
    // insert() returns false in second for a name already seen, which is how two codes sharing a
    // name are found.
    EXPECT_TRUE(names.insert(name).second) << "duplicate name " << name;
    const std::string value = table->Get(code, "value");
    // Eight digits with leading zeros, so 1041064 becomes "01041064".
    EXPECT_EQ(value, fmt::format("{:08d}", code));
    EXPECT_EQ(value.size(), 8u);
    EXPECT_TRUE(StartsWith(value, "0104"));
    // The range limits the category digit to 0 through 4 before it is used as a map key.
    ASSERT_GE(code, 1040000);
    ASSERT_LT(code, 1045000);
    const int category = (code / 1000) % 10;
    indexes[category].insert(code % 1000);

    const std::string en = table->Get(code, "desc_en");
    const std::string zh = table->Get(code, "desc_zh");
    EXPECT_FALSE(en.empty());
    // Decorated texts pass through printf formatting: no conversions inside.
    for (const auto& f : fields) EXPECT_FALSE(Contains(table->Get(code, f), "%")) << f;
    // Holds in both directions: the word must appear in each text of category 1 and in 1043030,
    // and nowhere else. The exported sheet marks the same code 1043030 as internal.
    EXPECT_EQ(Contains(en, "internal"), category == 1 || code == 1043030) << en;
    // The two special sets come before the category tests because their codes also belong to
    // category 1 but have other prefixes.
    if (no_use.count(code)) {
      EXPECT_TRUE(StartsWith(en, "(no use)")) << en;
    } else if (local.count(code)) {
      EXPECT_TRUE(StartsWith(en, "local internal: ")) << en;
      EXPECT_TRUE(StartsWith(zh, "内部错误（local版本）：")) << zh;
    } else if (category == 1) {
      EXPECT_TRUE(StartsWith(en, "internal: ")) << en;
      EXPECT_TRUE(StartsWith(zh, "内部错误：")) << zh;
    } else if (category == 3) {
      EXPECT_TRUE(StartsWith(en, "C interface: ")) << en;
      EXPECT_TRUE(StartsWith(zh, "C接口错误：")) << zh;
    } else if (category == 4 && code != HX_UNKNOWN_ERROR) {
      EXPECT_TRUE(StartsWith(en, "CPP interface: ")) << en;
      EXPECT_TRUE(StartsWith(zh, "CPP接口错误：")) << zh;
    }
    // One code is allowed to have no Chinese description.
    if (code != HX_INFER_SW_OP_OUTPUT_IS_EMPTY) {
      EXPECT_FALSE(zh.empty());
    }
    // Success needs no remedy, and unused codes may lack one.
    if (code != HX_SUCCESS && !no_use.count(code)) {
      EXPECT_FALSE(table->Get(code, "solve_en").empty());
      EXPECT_FALSE(table->Get(code, "solve_zh").empty());
    }
    // Two-part texts have two-part remedies.
    EXPECT_EQ(Contains(en, " / "), Contains(table->Get(code, "solve_en"), " / ")) << en;
  }
  // Category 2 has no codes; FieldLookups uses 1042000 as an unknown code for this reason.
  EXPECT_EQ(indexes.count(2), 0u);
  // The counts add up to the 139 rows: 1 + 82 + 33 + 23.
  const std::map<int, int> counts = {{0, 1}, {1, 82}, {3, 33}, {4, 23}};
  for (const auto& [category, count] : counts) {
    ASSERT_EQ(indexes[category].size(), static_cast<size_t>(count)) << category;
    // Different indexes from 0 upwards, as many as count and with count - 1 as the largest, leave
    // no room for a gap: 82 indexes ending at 81 must be 0 to 81. The size assertion before it
    // also keeps rbegin() away from an empty set.
    EXPECT_EQ(*indexes[category].rbegin(), count - 1) << "gap in category " << category;
  }
  EXPECT_EQ(table->Get(HX_UNKNOWN_ERROR, "errcode"), "HX_UNKNOWN_ERROR");
  EXPECT_EQ(table->Get(HX_GET_CONST_DATA_ERROR, "errcode"), "HX_GET_CONST_DATA_ERROR");
}

// An unknown code and an unknown field both give the text "UNKONW", in exactly this spelling,
// while a known field without content gives an empty string. Callers can tell the two apart.
TEST(ErrorTable, FieldLookups) {
  auto table = RuntimeTable();
  ASSERT_TRUE(table);
  struct Case {
    int code;
    const char* field;
    const char* text;
  };
  const Case cases[] = {
      {1040000, "errcode", "HX_SUCCESS"},
      {1040000, "value", "01040000"},
      {1040000, "solve_en", ""},
      {1040000, "solve_zh", ""},
      {1040000, "no_such_field", "UNKONW"},
      {1042000, "desc_en", "UNKONW"},
      {1041039, "desc_en", "(no use) internal:"},
      {1041039, "desc_zh", ""},
      {1041064, "solve_en", "check hardware status and check model"},
      {1041024, "solve_en", "restart server"},
      {1044022, "desc_zh", "未知错误"},
  };
  for (const auto& c : cases) EXPECT_EQ(table->Get(c.code, c.field), c.text) << c.code << " " << c.field;
}

// Registering a code again returns false and changes nothing: the description stays "success" and
// the number of rows stays the same.
TEST(ErrorRegistry, FirstRegistrationOfACodeWins) {
  EXPECT_FALSE(runtime::log::detail::RegisterErrcode(HX_SUCCESS, "HX_SUCCESS", "other", "其他", "x", "y"));
  EXPECT_EQ(RuntimeTable()->Get(HX_SUCCESS, "desc_en"), "success");
  EXPECT_EQ(RuntimeTable()->msgs_.size(), 139u);
}

// Add puts a new, empty table under the key instead of clearing the present one. Whoever still
// holds the old shared pointer can go on reading its rows.
TEST(ErrorRegistry, AddReplacesATableButHoldersKeepTheirRows) {
  auto& reg = ErrorCodeManager::Instance();
  const std::string key = runtime::log::detail::get_type_name<ExportProbe>();
  EXPECT_EQ(key, "ExportProbe");
  // The table has to exist before a code is registered, since registration without one is refused.
  reg.Add(key);
  EXPECT_TRUE(runtime::log::detail::RegisterErrcode(EXPORT_A, "logger_test::EXPORT_A", "a", "甲", "", ""));
  auto old = reg.Get(key);
  // The qualifier is dropped on registration, so "logger_test::EXPORT_A" is stored as "EXPORT_A".
  EXPECT_EQ(old->Get(EXPORT_A, "errcode"), "EXPORT_A");
  EXPECT_EQ(old->Get(EXPORT_A, "value"), "00000007");
  // This also leaves ExportProbe empty for the tests that run afterwards in the same process.
  reg.Add(key);
  EXPECT_TRUE(reg.Get(key)->msgs_.empty());
  EXPECT_EQ(old->Get(EXPORT_A, "desc_en"), "a");
}

TEST(ErrorRegistry, NamesAndKeys) {
  using runtime::log::detail::GetSampleErrcodeName;
  // The part after "::" is kept. A name without a qualifier comes back unchanged, and one that
  // ends in "::" gives an empty string.
  EXPECT_EQ(GetSampleErrcodeName("A::B"), "B");
  EXPECT_EQ(GetSampleErrcodeName("HX_SUCCESS"), "HX_SUCCESS");
  EXPECT_EQ(GetSampleErrcodeName("A::"), "");
  EXPECT_EQ(runtime::log::detail::get_type_name<HX_ErrorCode>(), "HX_ErrorCode");
  // This is the form GCC gives to __PRETTY_FUNCTION__; Clang writes the template argument
  // differently, so the check is tied to GCC.
  EXPECT_EQ(std::string(runtime::log::detail::get_type_static_name<HX_ErrorCode>()),
            "const char* runtime::log::detail::get_type_static_name() [with T = HX_ErrorCode]");
  EXPECT_TRUE(ErrorCodeManager::Instance().Check());
  // A code of an enumeration without a table registers nothing.
  EXPECT_FALSE(runtime::log::detail::RegisterErrcode(NO_TABLE_VALUE, "NO_TABLE_VALUE", "", "", "", ""));
  EXPECT_FALSE(ErrorCodeManager::Instance().Get("NoTable"));
}

TEST(ErrorRegistry, PrintWritesTheRegistryToTheDebugLog) {
  // The level must let debug lines through, because the registry is printed at that level.
  auto cfg = TestConfig("./logs", /*file_level=*/1);
  runtime::log::LogMananger::Instance().Load(cfg);
  ErrorCodeManager::Instance().Print();
  // The log is shut down before the file is read, so that lines still waiting are written out.
  runtime::log::LogMananger::Instance().Shutdown();
  const std::string log = ReadFile(LogFilePath(cfg.file_cfg));
  EXPECT_TRUE(Contains(log, "error map :\n{")) << log.substr(0, 300);
  EXPECT_TRUE(Contains(log, "\"HX_ErrorCode\": runtime::log::detail::ErrorCode{\"msgs_\":{"));
  EXPECT_TRUE(Contains(log, "1040000: [{\"errcode\", \"HX_SUCCESS\"}, {\"value\", \"01040000\"}, "
                            "{\"desc_en\", \"success\"}, {\"desc_zh\", \"成功\"}, {\"solve_en\", \"\"}, "
                            "{\"solve_zh\", \"\"}]"));
}

// A minimal RFC 4180 reader: rows of cells.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  // Starts with one open row, to which finished cells are added. A carriage return gets no special
  // treatment and stays in the cell.
  std::vector<std::vector<std::string>> rows(1);
  std::string cell;
  // in_cell records that a cell has begun even if it holds no characters, which tells a quoted
  // empty cell from nothing at all.
  bool quoted = false, in_cell = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // Inside quotes two quote characters stand for one. The second is skipped, as it would
      // otherwise be taken for the closing quote. Commas and line breaks fall through to the last
      // branch here and become part of the cell.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
    } else if (c == '"') {
      quoted = true;
      in_cell = true;
    } else if (c == ',') {
      rows.back().push_back(cell);
      cell.clear();
      in_cell = false;
    } else if (c == '\n') {
      rows.back().push_back(cell);
      cell.clear();
      in_cell = false;
      // Opens the next row at once; after the final line break this leaves an empty row, which is
      // removed at the end.
      rows.emplace_back();
    } else {
      cell += c;
      in_cell = true;
    }
  }
  // Saves the last cell of a text without a final line break. For a,"" the second cell is empty,
  // but in_cell is set, so it is kept.
  if (in_cell || !cell.empty()) rows.back().push_back(cell);
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

// WriteCsv is expected to leave two files in the folder: one named after the table, and the import
// sheet with its own twelve columns.
TEST(ErrorExport, CsvOfTheRuntimeTable) {
  ErrorCodeManager::Instance().WriteCsv("out");
  const std::string text = ReadFile("out/HX_ErrorCode.csv");
  EXPECT_EQ(text.rfind("errcode,value,desc_en,desc_zh,solve_en,solve_zh\n"
                       "\"HX_SUCCESS\",\"01040000\",\"success\",\"成功\",\"\",\"\"\n"
                       "\"HX_INPUT_PARAMS_IS_EMPTY\",\"01041000\",",
                       0),
            0u)
      << text.substr(0, 300);
  auto rows = ParseCsv(text);
  // One header row and the 139 codes.
  ASSERT_EQ(rows.size(), 140u);
  // Starts at 2 so that the header is not compared. Comparing the codes as text gives their
  // numeric order because they all have eight digits.
  for (size_t i = 2; i < rows.size(); ++i) EXPECT_LT(rows[i - 1][1], rows[i][1]);  // ascending codes
  EXPECT_EQ(rows.back()[0], "HX_UNKNOWN_ERROR");

  auto sheet = ParseCsv(ReadFile("out/import_erddrcode.csv"));
  // A later test finds rows of ExportProbe in a sheet of this name, so the count needs that table
  // to have no rows at this point.
  ASSERT_EQ(sheet.size(), 140u);
  const std::vector<std::string> header = {
      "部门/产品族(必填) ",     " 部门/产品族编号/2位 ",       " 项目/产品/模块名称(必填) ",
      " 项目等编号/3位 ",       " 具体错误(必填) ",            "具体错误编号/4位(必填) ",
      " *错误码/errCode(必填) ", " 错误信息-英文/errMsg(必填) ", " 错误信息-中文/errMsgCN ",
      " 是否为内部错误",        "*错误变量名/constName(必填) ", " 错误详细信息(必填)"};
  EXPECT_EQ(sheet[0], header);
  std::map<std::string, std::vector<std::string>> by_code;
  for (size_t i = 1; i < sheet.size(); ++i) {
    ASSERT_EQ(sheet[i].size(), 12u);
    // Column 6 holds the full nine-digit code, made of columns 1, 3 and 5: "00", "104" and "1064"
    // give "001041064".
    by_code[sheet[i][6]] = sheet[i];
  }
  // at() throws if the code is missing, whereas operator[] would add an empty row and then read
  // beyond its end.
  const auto& timeout = by_code.at("001041064");
  EXPECT_EQ(timeout[1], "00");
  EXPECT_EQ(timeout[2], "ZNRT");
  EXPECT_EQ(timeout[3], "104");
  EXPECT_EQ(timeout[4], "内部错误：engine执行算子超时");
  EXPECT_EQ(timeout[5], "1064");
  EXPECT_EQ(timeout[7], "internal: engine run timeout");
  EXPECT_EQ(timeout[9], "True");
  EXPECT_EQ(timeout[10], "HX_INFER_HW_ENGINE_RUN_TIMEOUT");
  EXPECT_EQ(timeout[11], "检查硬件状态以及模型");
  EXPECT_EQ(by_code.at("001040000")[9], "False");
  // A code of category 3 that is marked internal, next to 1043000 of the same category that is
  // not: the category digit alone does not decide the column.
  EXPECT_EQ(by_code.at("001043030")[9], "True");
  EXPECT_EQ(by_code.at("001043000")[9], "False");
}

TEST(ErrorExport, MarkdownOfTheRuntimeTable) {
  // The path has two levels and a trailing slash: missing folders must be created and the slash
  // must not disturb the file name.
  ErrorCodeManager::Instance().WriteMarkdown("md/sub/");
  const std::string text = ReadFile("md/sub/HX_ErrorCode.md");
  EXPECT_EQ(text.rfind("|errcode|value|desc_en|desc_zh|solve_en|solve_zh|\n"
                       "|:--:|:--:|:--:|:--:|:--:|:--:|\n"
                       "|HX_SUCCESS|01040000|success|成功|||\n",
                       0),
            0u)
      << text.substr(0, 300);
  // The header line, the alignment line and 139 rows, each ending in a line break.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 141);
}

// Writes texts that contain the separators of both formats and reads the CSV back, so the check is
// on the cells a reader gets and not on a certain way of quoting.
TEST(ErrorExport, SpecialCharactersKeepTheColumns) {
  auto& reg = ErrorCodeManager::Instance();
  // Replaces rows that an earlier test may have left, so that exactly the two registered below are
  // exported.
  reg.Add("ExportProbe");
  const std::string tricky = "a, \"quoted\" | piped\nnext line";
  runtime::log::detail::RegisterErrcode(EXPORT_A, "EXPORT_A", tricky, "中文", "fix, it", "");
  runtime::log::detail::RegisterErrcode(EXPORT_B, "EXPORT_B", "plain", "平", "x", "y");
  reg.WriteCsv("tricky");
  auto rows = ParseCsv(ReadFile("tricky/ExportProbe.csv"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], (std::vector<std::string>{"EXPORT_A", "00000007", tricky, "中文", "fix, it", ""}));
  EXPECT_EQ(rows[2][0], "EXPORT_B");
  auto sheet = ParseCsv(ReadFile("tricky/import_erddrcode.csv"));
  bool found = false;
  for (const auto& row : sheet) {
    ASSERT_EQ(row.size(), 12u);
    if (row[10] == "EXPORT_A") {
      found = true;
      EXPECT_EQ(row[7], tricky);
      // Nine digits in the sheet, against the eight of "00000007" in the table's own file.
      EXPECT_EQ(row[6], "000000007");
    }
  }
  // Without this the loop would also pass on a sheet that lacks the row.
  EXPECT_TRUE(found);

  reg.WriteMarkdown("tricky");
  const std::string md = ReadFile("tricky/ExportProbe.md");
  // The bar inside the text is escaped because a plain one would begin a new cell. The quotes and
  // the line break are expected unchanged.
  EXPECT_TRUE(Contains(md, "|EXPORT_A|00000007|a, \"quoted\" \\| piped\nnext line|")) << md;
}

// The two formats treat a table without rows differently: no CSV file is made, while the Markdown
// file has its two heading lines reduced to a single bar each.
TEST(ErrorExport, EmptyTableGivesNoCsvButATwoLineMarkdown) {
  ErrorCodeManager::Instance().Add("EmptyProbe");
  ErrorCodeManager::Instance().WriteCsv("empty");
  EXPECT_FALSE(Exists("empty/EmptyProbe.csv"));
  // Shows that the export did run, so the missing file above comes from the empty table.
  EXPECT_TRUE(Exists("empty/HX_ErrorCode.csv"));
  ErrorCodeManager::Instance().WriteMarkdown("empty");
  EXPECT_EQ(ReadFile("empty/EmptyProbe.md"), "|\n|\n");
}

// One export is made to fail and one to succeed under the same log, so the messages of both can be
// compared.
TEST(ErrorExport, SuccessIsLoggedOnlyForFilesReallyWritten) {
  // Level 2 has to let info lines through, because the success message is one.
  auto cfg = TestConfig("./logs", /*file_level=*/2);
  runtime::log::LogMananger::Instance().Load(cfg);
  // A directory under the name of the target file makes opening it for writing fail, even for
  // root, which would pass a mere permission check.
  MakeDir("blocked/HX_ErrorCode.md");  // a directory where the file should go
  ErrorCodeManager::Instance().WriteMarkdown("blocked");
  ErrorCodeManager::Instance().WriteMarkdown("fine");
  runtime::log::LogMananger::Instance().Shutdown();
  const std::string log = ReadFile(LogFilePath(cfg.file_cfg));
  EXPECT_TRUE(Contains(log, "[error] [LogErrorcode.cc:")) << log;
  EXPECT_TRUE(Contains(log, "[WriteMarkdown] Failed to write blocked/HX_ErrorCode.md")) << log;
  // The failed export must not report success in addition to its error.
  EXPECT_FALSE(Contains(log, "Create error table blocked/HX_ErrorCode.md successfully")) << log;
  EXPECT_TRUE(Contains(log, "[info] [LogErrorcode.cc:")) << log;
  EXPECT_TRUE(Contains(log, "Create error table fine/HX_ErrorCode.md successfully")) << log;
}

}  // namespace
}  // namespace logger_test

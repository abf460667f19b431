// Layout engine of the service's terminal tables: a column comes into being
// the first time a row offers a cell under a new header and keeps the width
// it got then. Rows are rendered as they are built; the header line last,
// from the final column list. One layout serves one table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace runtime::dms {

struct TableColumn {
  std::string name;
  uint64_t width = 0;
};

struct TableLayout {
  std::vector<TableColumn> columns;  // in order of first registration
};

using TableCell = std::pair<std::string, std::string>;  // header, text
using TableRow = std::map<std::string, std::string>;    // header -> text; first text of a header stays

// Texts longer than limit bytes: their first limit bytes and "...".
std::string TruncateCell(const std::string& text, size_t limit);

// Registers the column (width: the header's length, or for a text value the
// larger of that and the whole value's length) unless it exists, and returns
// the cell with the value's text cut to 30 bytes.
TableCell MakeTextCell(TableLayout& layout, const std::string& header, const std::string& text);
TableCell MakeValueCell(TableLayout& layout, const std::string& header, const std::string& text);

// Text values (std::string) may widen a new column; C strings, integers and
// booleans never do.
template <typename T>
TableCell MakeCell(TableLayout& layout, const std::string& header, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return MakeTextCell(layout, header, value);
  } else {
    static_assert(std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_convertible_v<T, const char*>,
                  "a cell holds a text, a C string, an integer or a boolean");
    return MakeValueCell(layout, header, fmt::format("{}", value));
  }
}

// "| " and the text right-aligned in width + 2 for each column of the layout
// that the row has a non-empty text for; no line end.
std::string RenderRow(const TableLayout& layout, const TableRow& row);

// "| " and the cyan name centred in width + 2 for every column; no line end.
std::string RenderHeader(const TableLayout& layout);

}  // namespace runtime::dms

// Layout engine of the terminal tables.
#include "dms/table_layout.h"

#include <algorithm>

#include <fmt/color.h>

namespace runtime::dms {

namespace {

// Making a cell also registers its column in the shared layout, so cells must be made before the
// rows and header that use them are rendered. Output follows the order of first registration, not
// the row's own order.
constexpr size_t kCellLimit = 30;

// The first cell made for a header fixes its column's place and width; later calls change neither.
void Register(TableLayout& layout, const std::string& header, uint64_t width) {
  for (const auto& c : layout.columns) {
    if (c.name == header) return;
  }
  layout.columns.push_back({header, width});
}

}  // namespace

std::string TruncateCell(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  // The dots come on top of the limit: 31 bytes at limit 30 become 33.
  return text.substr(0, limit) + "...";
}

TableCell MakeTextCell(TableLayout& layout, const std::string& header, const std::string& text) {
  Register(layout, header, std::max(header.size(), text.size()));
  return {header, TruncateCell(text, kCellLimit)};
}

TableCell MakeValueCell(TableLayout& layout, const std::string& header, const std::string& text) {
  Register(layout, header, header.size());
  return {header, TruncateCell(text, kCellLimit)};
}

std::string RenderRow(const TableLayout& layout, const TableRow& row) {
  std::string out;
  for (const auto& column : layout.columns) {
    const auto it = row.find(column.name);
    // Skipping absent columns lets callers join several partial rows into one line.
    if (it == row.end() || it->second.empty()) continue;
    // Doubled braces are literals: width 8 yields {:>10}.
    const std::string field = fmt::format("{{:>{}}}", column.width + 2);
    out += "| ";
    out += fmt::format(fmt::runtime(field), it->second);
  }
  return out;
}

std::string RenderHeader(const TableLayout& layout) {
  std::string out;
  for (const auto& column : layout.columns) {
    const std::string field = fmt::format("{{:^{}}}", column.width + 2);
    out += "| ";
    // Padding precedes colouring, so escape codes don't count towards the width.
    out += fmt::format(fmt::fg(fmt::terminal_color::cyan), "{}", fmt::format(fmt::runtime(field), column.name));
  }
  return out;
}

}  // namespace runtime::dms

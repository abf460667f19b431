/*
 * Lays out status tables as text and runs the interactive menu on two threads. The input thread
 * reads lines, looks them up in keyMap and runs their handlers, which mostly post views; the
 * thread that called show() runs those views in runEvents, where they query the servers, build
 * text and draw it. A matched key empties the key table and the next view binds its own keys while
 * it is built. keyMapMutex guards that table, eventMutex guards the queue and the waiting view,
 * and the paging numbers are atomics because both threads use them.
 */
#include "console.h"

#include <fmt/color.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "common/logging.h"

namespace znss {

namespace {

void SleepInterval() {
  const int ms = Config::get().interval;
  if (ms >= 1) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string Plain(const Cell& cell) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, double>) {
          return fmt::format("{:.3f}", v);
        } else {
          return std::to_string(v);
        }
      },
      cell);
}

}  // namespace

int get_console_height() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 24;
  return ws.ws_row;
}

int get_console_width() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 80;
  return ws.ws_col;
}

std::string RenderCell(int slot, const Cell& cell) {
  // The range tests rely on the order of the slots enumerators. A cell of another type than the
  // one tested, such as a "None" string, falls through to Plain.
  if (slot >= ai_used && slot <= os_total) {
    if (const auto* bytes = std::get_if<uint64_t>(&cell)) {
      return std::to_string(static_cast<int32_t>(*bytes >> 20)) + "MiB";
    }
  } else if (slot >= te_util && slot <= cpu_util) {
    if (const auto* frac = std::get_if<double>(&cell)) {
      return fmt::format("{:3f}", std::clamp(*frac * 100.0, 0.0, 10000.0));
    }
  }
  return Plain(cell);
}

// A height of 24 gives 18 rows for one table and 12 - 4 - 4 = 4 for two. No tables gives -4.
int64_t RowsPerPage(int64_t height, int64_t tables) {
  return (tables == 0 ? 0 : height / tables) - 2 * tables - 4;
}

// Pages count from the table's end. With 25 rows and 18 per page, page 1 is rows 24 to 7, page 2
// is rows 6 to 0, and page 3 gives hi = -12 and lo = 0.
RowWindow PageWindow(int64_t rows, int64_t rows_per_page, uint64_t page) {
  const int64_t p = static_cast<int64_t>(page);
  return {rows - 1 - (p - 1) * rows_per_page, std::max<int64_t>(0, rows - p * rows_per_page)};
}

bool ModeNamesAView(const std::string& mode) {
  const Config& config = Config::get();
  if (mode == "ui" || mode == "all" || config.pages.count(mode) != 0) return true;
  std::vector<std::string> names;
  for (const auto& [page, columns] : config.pages) names.push_back(page);
  runtime::log::error("support : {} , unsupport {} ", runtime::log::detail::to_string(names), mode);
  return false;
}

Console::Console() = default;

Console::~Console() {
  quit();
  stopInput = true;
  if (inputThread.joinable()) inputThread.join();
}

bool Console::HasKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(keyMapMutex);
  return keyMap.count(key) != 0;
}

void Console::bindKey(const std::string& key, std::function<bool()> handler) {
  std::lock_guard<std::mutex> lock(keyMapMutex);
  keyMap[key] = std::move(handler);
}

void Console::clampPage(uint64_t page) {
  // "p" on page 1 asks for 0 and gets 1. The inner max keeps the upper bound at 1 or more, since
  // std::clamp needs low <= high.
  curPage = std::clamp<uint64_t>(page, 1, std::max<uint64_t>(1, totalPages.load()));
}

void Console::show(const std::string& mode) {
  const Config& config = Config::get();
  answeredBeforeShow = client.AnsweredQueries();
  if (mode == "ui") {
    // The menu's keys replace the whole table at once, before the menu shows:
    // keys that a page view still bound while the menu was asked for (its "q"
    // meaning "back", its paging keys) do not outlive it, and a key typed as
    // soon as the menu shows finds its handler.
    std::map<std::string, std::function<bool()>> keys;
    std::string menu = "\033[2J\033[H========= ZNSS Menu =========\n";
    int number = 1;
    for (const auto& [page, columns] : config.pages) {
      menu += fmt::format("{} : {}\n", number, page);
      // The handler outlives this loop, so it holds its own copies of the name and columns.
      // Returning true makes it lastAction, which keyboardEvent repeats to refresh the page.
      keys[std::to_string(number)] = [this, page = page, columns = columns] {
        postView([this, page, columns] {
          screen.clear();
          tablesOnScreen = 1;
          // showDetail sets this only when it pages, so a count left by a longer view has to be
          // reset first.
          totalPages = 1;
          screen = showDetail(page, columns, true);
          render();
        });
        return true;
      };
      ++number;
    }
    menu += fmt::format("a : {} \n", runtime::log::detail::to_string(config.uiadd2all_pages));
    menu += "q : quit\n=============================\n";
    keys["a"] = [this] {
      postView([this] {
        screen.clear();
        tablesOnScreen = static_cast<int>(Config::get().pages.size()) - 1;
        totalPages = 1;
        for (const auto& page : Config::get().uiadd2all_pages) {
          const auto& pages = Config::get().pages;
          const auto it = pages.find(page);
          screen += showDetail(page, it == pages.end() ? std::vector<Fields>() : it->second, true);
        }
        render();
      });
      return true;
    };
    keys["q"] = [this] {
      quit();
      return false;
    };
    {
      std::lock_guard<std::mutex> lock(keyMapMutex);
      keyMap = std::move(keys);
    }
    fmt::print("{}", menu);
    std::fflush(stdout);
    // Called from an event (the menu asked for again, or its refresh): the
    // loop that runs the event goes on, or ends when a quit came meanwhile.
    // Whether the loop runs is this thread's own knowledge, not `running`,
    // which the input thread clears at any moment: a refresh of the menu
    // that met a quit would otherwise start a second input thread.
    if (inEventLoop) return;
    running = true;  // set before the input thread can post or quit
    if (!inputThread.joinable()) inputThread = std::thread([this] { inputLoop(); });
    inEventLoop = true;
    runEvents();
    inEventLoop = false;
    return;
  }
  if (mode == "all") {
    screen.clear();
    for (const auto& [page, columns] : config.pages) screen += showDetail(page, columns, false);
    fmt::print("{}", screen);
    std::fflush(stdout);
    return;
  }
  if (!ModeNamesAView(mode)) return;
  // "ui" and "all" have returned above, so the mode is a key of the map here and the iterator can
  // be dereferenced.
  const auto it = config.pages.find(mode);
  fmt::print("{}", showDetail(it->first, it->second, false));
  std::fflush(stdout);
}

// Appends the hints to screen, so the caller has to rebuild screen before each call or they would
// pile up. The final sleep holds the event thread and so spaces out the redraws; a quit takes
// effect after it.
void Console::render() {
  if (totalPages.load() > 1) {
    screen += fmt::format("Press {} or {} to turn the page up and down, or you can use numbers directly[{}/{}]\n",
                          fmt::styled("n", fmt::fg(fmt::color::red)), fmt::styled("p", fmt::fg(fmt::color::red)),
                          curPage.load(), totalPages.load());
  }
  screen += fmt::format("Press {} to return to the menu\n", fmt::styled("q", fmt::fg(fmt::color::red)));
  fmt::print("\033[2J\033[H{}", screen);
  std::fflush(stdout);
  SleepInterval();
}

std::string Console::showDetail(std::string_view title, std::vector<Fields> columns, bool paged) {
  std::string result = fmt::format("{} info :\n", title);
  bindKey("q", [this] {
    postView([this] { show("ui"); });
    return true;
  });

  bool want[3] = {false, false, false};  // device, model, sensor
  for (const auto& column : columns) {
    // The first slot of one of these three families decides which source the column needs. If no
    // column has such a slot, nothing is queried and the result is just the title line.
    for (slots s : column.slot_ids) {
      const SlotFamily f = FamilyOf(s);
      if (f == SlotFamily::device || f == SlotFamily::model || f == SlotFamily::sensor) {
        want[f == SlotFamily::device ? 0 : f == SlotFamily::model ? 1 : 2] = true;
        break;
      }
    }
  }
  const int64_t tables_on_screen = tablesOnScreen.load();
  const int64_t rows_per_page = RowsPerPage(get_console_height(), tables_on_screen);

  int64_t total = 0;
  std::vector<SlotTable> tables;
  if (want[0]) {
    const auto records = client.get_device_info();
    total += static_cast<int64_t>(records.size());
    tables.push_back(format_to_records(records));
  }
  if (want[1]) {
    const auto records = client.get_model_info();
    total += static_cast<int64_t>(records.size());
    tables.push_back(format_to_records(records));
  }
  if (want[2]) {
    const auto records = client.get_sensor_info();
    total += static_cast<int64_t>(records.size());
    tables.push_back(format_to_records(records));
  }

  for (const auto& table : tables) {
    std::map<slots, size_t> widths;
    for (const auto& [slot, cells] : table) {
      size_t w = 0;
      for (const auto& c : cells) w = std::max(w, RenderCell(slot, c).size());
      widths[slot] = w;
    }
    std::string header;
    std::vector<size_t> column_widths;
    int64_t rows = 0;
    for (const auto& column : columns) {
      // Starts at one character per slot for the "/" after each value. Widest values 1024MiB and
      // 16384MiB give 2 + 7 + 8 = 17, and header and rows are both padded to 19.
      size_t w = column.slot_ids.size();
      for (slots s : column.slot_ids) {
        const auto it = widths.find(s);
        if (it != widths.end()) w += it->second;
        const auto cells = table.find(s);
        // format_to_records gives each slot of a table the same number of cells, so any slot found
        // gives the row count. No match leaves 0.
        if (cells != table.end()) rows = static_cast<int64_t>(cells->second.size());
      }
      w = std::max(w, column.name.size());
      column_widths.push_back(w);
      header += "| " + fmt::format("{:^{}}", column.name, w + 2);
    }

    RowWindow window{rows - 1, 0};
    if (paged && rows_per_page >= 1 && total > rows_per_page) {
      window = PageWindow(rows, rows_per_page, curPage.load());
      // Rounds up: 40 records at 18 per page give 57 / 18 = 3 pages.
      totalPages = static_cast<uint64_t>((total + rows_per_page - 1) / rows_per_page);
      if (totalPages.load() > 1) {
        // The paging handlers return false so that lastAction stays the page view. When the input
        // thread next finds nothing typed, it repeats that view, and the redraw picks up the new
        // curPage.
        bindKey("n", [this] {
          clampPage(curPage.load() + 1);
          return false;
        });
        bindKey("p", [this] {
          clampPage(curPage.load() - 1);
          return false;
        });
        for (uint64_t i = 1; i <= totalPages.load(); ++i) {
          bindKey(std::to_string(i), [this, i] {
            clampPage(i);
            return false;
          });
        }
      }
    }

    std::string body;
    // Signed, because r reaches -1 when lo is 0. Going downwards puts the rows appended last at
    // the top, such as the totals of the model table.
    for (int64_t r = window.hi; r >= window.lo; --r) {
      for (size_t c = 0; c < columns.size(); ++c) {
        std::string cell;
        for (slots s : columns[c].slot_ids) {
          const auto it = table.find(s);
          cell += (it == table.end() || r >= static_cast<int64_t>(it->second.size()))
                      ? std::string("NULL")
                      : RenderCell(s, it->second[static_cast<size_t>(r)]);
          cell += "/";
        }
        // Turns the last "/" into a blank. A column without slots leaves the cell empty, where
        // back() would be undefined.
        if (!cell.empty()) cell.back() = ' ';
        body += "| " + fmt::format("{:>{}}", cell, column_widths[c] + 2);
      }
      body += "\n";
    }
    if (window.hi >= window.lo) {
      result += fmt::format("{}\n{}", header, body);
    } else {
      result += fmt::format("{}\n", "No information available");
    }
  }
  return result;
}

void Console::exec() {
  running = true;
  runEvents();
}

void Console::runEvents() {
  for (;;) {
    std::function<void()> event;
    {
      std::unique_lock<std::mutex> lock(eventMutex);
      eventReady.wait(lock, [this] { return !events.empty() || pendingView || !running.load(); });
      if (!running.load()) return;
      if (!events.empty()) {
        event = std::move(events.front());
        events.pop_front();
      } else {
        event = std::move(pendingView);
        // A moved-from std::function has an unspecified value; without the reset the old view
        // might still count as waiting.
        pendingView = nullptr;
      }
    }
    // Runs with eventMutex released, so a slow view does not block the input thread, and an event
    // may itself post or quit.
    event();
  }
}

void Console::postEvent(std::function<void()> event) {
  {
    std::lock_guard<std::mutex> lock(eventMutex);
    events.push_back(std::move(event));
  }
  eventReady.notify_one();
}

void Console::postView(std::function<void()> view) {
  {
    std::lock_guard<std::mutex> lock(eventMutex);
    pendingView = std::move(view);
  }
  eventReady.notify_one();
}

void Console::quit() {
  {
    // The lock matters although running is atomic: without it the flag could change between the
    // waiter's test and its sleep, and the notification would be lost.
    std::lock_guard<std::mutex> lock(eventMutex);
    running = false;
  }
  eventReady.notify_all();
}

// An empty line, which readLine returns when nothing was typed, matches no key and repeats
// lastAction: this is the refresh. Until some handler has returned true there is nothing to
// repeat.
void Console::keyboardEvent(const std::string& line) {
  std::function<bool()> handler;
  {
    std::unique_lock<std::mutex> lock(keyMapMutex);
    const auto it = keyMap.find(line);
    if (it != keyMap.end()) {
      handler = it->second;
      // Keys of the old view stop acting until the next one binds its own. The copy taken above
      // keeps the handler alive.
      keyMap.clear();
    }
  }
  if (handler) {
    if (handler()) lastAction = handler;
  } else if (lastAction) {
    lastAction();
  }
}

void Console::inputLoop() {
  TerminalInput input;
  while (!stopInput.load()) {
    keyboardEvent(input.readLine());
    SleepInterval();
  }
}

Console::TerminalInput::TerminalInput() {
  // Fails when standard input is not a terminal; saved_ then stays false and the destructor
  // changes nothing.
  if (tcgetattr(STDIN_FILENO, &savedAttrs) != 0) return;
  saved_ = true;
  workAttrs = savedAttrs;
  workAttrs.c_lflag |= ICANON | ECHO;
  tcsetattr(STDIN_FILENO, TCSANOW, &workAttrs);
}

Console::TerminalInput::~TerminalInput() {
  if (saved_) tcsetattr(STDIN_FILENO, TCSANOW, &savedAttrs);
}

bool Console::TerminalInput::inputAvailable() const {
  pollfd pfd{STDIN_FILENO, POLLIN, 0};
  return poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLIN | POLLHUP)) != 0;
}

// Ends at the newline, which is left out, or when no byte is ready, so an idle keyboard does not
// hold up the refresh.
std::string Console::TerminalInput::readLine() {
  std::string line;
  while (inputAvailable()) {
    char c = 0;
    if (read(STDIN_FILENO, &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

}  // namespace znss

// The display side of the status console: one-shot page printing and the
// interactive menu with page views, paging keys and a refresh per interval.
#pragma once

#include <termios.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config.h"
#include "rpc_client.h"

namespace znss {

int get_console_height();  // terminal rows of standard output, 24 when unknown
int get_console_width();   // terminal columns, 80 when unknown

// The text of one cell: memory slots in whole MiB, utilisation slots in
// percent, everything else plain.
std::string RenderCell(int slot, const Cell& cell);

// Rows of one table per screen page: h / n - 2n - 4 (may be 0 or negative,
// meaning no paging).
int64_t RowsPerPage(int64_t height, int64_t tables);

// The rows [lo, hi] (shown from hi down to lo) of screen page `page`
// (1-based) for a table of `rows` rows; empty (hi < lo) when the page lies
// past the table's last row.
struct RowWindow {
  int64_t hi;
  int64_t lo;
};
RowWindow PageWindow(int64_t rows, int64_t rows_per_page, uint64_t page);

// True when mode is one that show() knows: "ui", "all" or a page of the
// configuration; otherwise false after the error log message that names the
// pages.
bool ModeNamesAView(const std::string& mode);

class Console {
 public:
  Console();
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void show(const std::string& mode);
  // True when a server answered at least one query of the latest show; the
  // one-shot modes fail when none did (servers that accept the connection
  // and stay silent, send garbage, hang up or answer past the deadline are
  // as absent as a closed port).
  bool ServerAnswered() const { return client.AnsweredQueries() > answeredBeforeShow; }
  std::string showDetail(std::string_view title, std::vector<Fields> columns, bool paged);

  void exec();
  void postEvent(std::function<void()> event);
  // Asks for a view to be built and drawn (a page, the combined pages, the
  // menu). At most one view waits: a newer one replaces it, so refreshes
  // that the input thread asks for once per interval never pile up behind a
  // slow one, and a key acts after at most the view being drawn.
  void postView(std::function<void()> view);
  void quit();
  void keyboardEvent(const std::string& line);

  class TerminalInput {
   public:
    TerminalInput();
    ~TerminalInput();
    TerminalInput(const TerminalInput&) = delete;
    TerminalInput& operator=(const TerminalInput&) = delete;
    bool inputAvailable() const;
    std::string readLine();

   private:
    termios savedAttrs{};
    termios workAttrs{};
    bool saved_ = false;
  };

  uint64_t CurPage() const { return curPage.load(); }
  uint64_t TotalPages() const { return totalPages.load(); }
  void SetTablesOnScreen(int n) { tablesOnScreen = n; }
  bool HasKey(const std::string& key);

 private:
  void bindKey(const std::string& key, std::function<bool()> handler);
  void clampPage(uint64_t page);
  void render();
  void inputLoop();
  // exec's loop, without setting `running`: show("ui") sets it before the
  // input thread starts, so that a quit typed before the loop begins ends it.
  void runEvents();

  std::map<std::string, std::function<bool()>> keyMap;
  std::mutex keyMapMutex;
  std::thread inputThread;
  std::atomic<bool> stopInput{false};
  std::atomic<bool> running{false};
  bool inEventLoop = false;  // show("ui")'s event loop runs (the thread that called show alone reads it)
  std::deque<std::function<void()>> events;
  std::mutex eventMutex;
  std::condition_variable eventReady;
  std::function<void()> pendingView;  // guarded by eventMutex
  RpcClient client;
  uint64_t answeredBeforeShow = 0;  // the client's answered queries when the latest show began
  std::string screen;
  std::atomic<uint64_t> curPage{1};
  std::atomic<uint64_t> totalPages{1};
  std::atomic<int> tablesOnScreen{1};
  std::function<bool()> lastAction;  // the handler that most recently returned true
};

}  // namespace znss

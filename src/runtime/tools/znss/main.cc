// znss: prints the device, model and sensor status of runtime servers once, a
// number of times, or in an interactive menu.
// Exit status: 0 after a run in which a server answered a query every time
// (and for a count of 0, and after "q" in the interactive menu); 1 when no
// query was answered in some repetition, whether no server listened or the
// ones that did never replied in time (the tables are still printed); 255 for a
// refused command line or configuration (a mode that names no view, an
// interval below 1 ms, a port outside 1..65535) and after --help; 254 for a
// malformed server or device list. In the interactive mode SIGINT, SIGTERM
// and SIGHUP end the menu as its "q" does (the terminal's modes restored);
// the program then ends by that signal.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include "cli.h"
#include "config.h"
#include "console.h"
#include "platform/platform.h"

namespace {

volatile sig_atomic_t g_stop_signal = 0;

void NoteStop(int sig) { g_stop_signal = sig; }

// The interactive menu until "q" or a stop signal. A stop is noted by the
// handler (whichever thread takes it) and acted on by a watcher that quits
// the loop, whose input thread restores the terminal as it ends: no thread
// is ended by the signal with the terminal left in the console's modes. The
// number of the signal that stopped the menu, or 0.
int RunMenu() {
  struct sigaction note {};
  note.sa_handler = NoteStop;
  note.sa_flags = SA_RESTART;
  sigemptyset(&note.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &note, nullptr);
  {
    znss::Console console;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      // Quits until the menu has ended: a stop that came before the loop
      // began is not lost to the loop's start. 50 ms: how soon a stop is
      // acted on, and the menu's end seen.
      while (!done.load()) {
        if (g_stop_signal != 0) console.quit();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    console.show("ui");
    done = true;
    watcher.join();
  }
  return g_stop_signal;
}

}  // namespace

int main(int argc, char* argv[]) {
  try {
    if (!znss::parse_cmdline(argc, argv)) return -1;
  } catch (const std::exception& e) {
    std::cerr << "Please check input: " << e.what() << std::endl;
    return -2;
  }
  const znss::Config& config = znss::Config::get();
  // Nothing to show: no console, so no device search and no server probe.
  if (config.mode != "ui" && config.count <= 0) return 0;
  // A mode that names no view is refused before any server is asked.
  if (!znss::ModeNamesAView(config.mode)) return -1;
  // The views search this die's devices.
  if (zn::platform::CheckDie() != 0) return 1;
  if (config.mode == "ui") {
    const int sig = RunMenu();
    if (sig == 0) return 0;
    // Ended by the signal, as the caller (a shell's loop, say) expects.
    signal(sig, SIG_DFL);
    raise(sig);
    return 128 + sig;
  }
  znss::Console console;
  int unanswered = 0;
  for (int i = 0; i < config.count; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(config.interval));
    console.show(config.mode);
    if (!console.ServerAnswered()) ++unanswered;
  }
  // Tables of servers that did not answer show "Down" rows or "No
  // information available": the status asked for was not obtained.
  if (unanswered > 0) {
    std::string servers;
    for (const auto& [name, ip] : config.ip_maps) servers += (servers.empty() ? "" : ", ") + name + "=" + ip;
    if (servers.empty()) {
      std::cerr << "znss: no runtime server is configured" << std::endl;
    } else {
      std::cerr << "znss: no runtime server answered on port " << config.port << " (" << servers << ") in "
                << unanswered << " of " << config.count << " queries" << std::endl;
    }
    return 1;
  }
  return 0;
}

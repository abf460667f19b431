// znss: prints the device, model and sensor status of runtime servers once, a
// number of times, or in an interactive menu.
#include <chrono>
#include <exception>
#include <iostream>
#include <thread>

#include "cli.h"
#include "config.h"
#include "console.h"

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
  znss::Console console;
  if (config.mode == "ui") {
    console.show("ui");
    return 0;
  }
  for (int i = 0; i < config.count; ++i) {
    if (i > 0 && config.interval >= 1) std::this_thread::sleep_for(std::chrono::milliseconds(config.interval));
    console.show(config.mode);
  }
  return 0;
}

// zninfo: the per-die exporter. Finds the host's MQTT broker, runs the
// exporter protocol with the host peer and publishes the sensor and memory
// snapshots once per cycle until the process is ended.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/platform.h"
#include "znexporter/board_helpers.h"
#include "znexporter/broker_settings.h"
#include "znexporter/snapshots.h"
#include "znexporter/zn_client.h"
#include "znexporter/zninfo.h"

namespace {

const char kUsage[] =
    "Usage: zninfo\n"
    "Exports this die's device records, sensors and memory use to the host over the MQTT broker\n"
    "on the host (broker port and account: /opt/zn/etc/zninfo.conf, owner-only; default 1883,\n"
    "anonymous). Runs until it is ended.\n";

void znclient_func(znClient* client) { client->loop_forever(-1, 1); }

[[noreturn]] void zninfo_exporter_func(znInfo* info, znmeminfoclient* mem, znhwmonclient* hwmon) {
  for (;;) {
    info->loop();
    mem->send_data();
    hwmon->send_data();
    zn::platform::SleepFor(std::chrono::seconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const bool help_first = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    if (help_first && argc == 2) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "zninfo: unexpected argument \"%s\" (it takes none)\n%s", argv[help_first ? 2 : 1], kUsage);
    return 1;
  }
  if (zn::platform::CheckDie() != 0) return 1;
  std::printf("build time:%s \r\n", __TIME__);
  std::fflush(stdout);
  mosqpp::lib_init();

  std::string chipid;
  get_chipid(&chipid);
  const std::string client_id = "client" + chipid;

  BrokerSettings settings;
  std::string error;
  if (LoadBrokerSettings(kBrokerSettingsPath, &settings, &error) != 0) {
    std::fprintf(stderr, "zninfo: %s\n", error.c_str());
    return 1;
  }

  std::string host;
  if (get_host_ip(&host) != 0) return -1;

  znClient client(client_id.c_str());
  client.set_broker(settings);
  znInfo info(0, &client, chipid);
  znhwmonclient hwmon(&client);
  znmeminfoclient mem(&client);

  // The network loop starts once the first connect went through, so that its
  // own reconnects never race the program's connect. Each try may take the
  // system's whole connect timeout (minutes for an address nobody answers):
  // say what the program waits for.
  std::printf("zninfo: waiting for the MQTT broker at %s:%d (10 tries, 1 s apart; each try waits until the "
              "address answers or the system gives up)\n",
              host.c_str(), client.broker_port());
  std::fflush(stdout);
  if (client.connect_in(host) != 0) {
    std::fprintf(stderr, "cannot connect to MQTT broker %s:%d\n", host.c_str(), client.broker_port());
    return 1;
  }
  std::thread network(znclient_func, &client);
  std::printf("zninfo: connected to %s:%d, waiting for the broker to accept the session\n", host.c_str(),
              client.broker_port());
  std::fflush(stdout);
  client.wait_connect();
  std::thread exporter(zninfo_exporter_func, &info, &mem, &hwmon);
  exporter.join();
  network.join();
  return 0;
}

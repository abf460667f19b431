// The one MQTT connection of an exporter process: dispatches incoming
// messages by exact topic to registered callbacks, tells interested parties
// when the connection comes up or closes cleanly, and publishes prepared
// messages. The program initialises the MQTT library (mosqpp::lib_init()).
#ifndef ZN_MONITOR_ZNEXPORTER_ZN_CLIENT_H_
#define ZN_MONITOR_ZNEXPORTER_ZN_CLIENT_H_

#include <mosquitto.h>
#include <mosquittopp.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "znexporter/broker_settings.h"

class znClient : public mosqpp::mosquittopp {
 public:
  using MessageCallback = std::function<void(const mosquitto_message*)>;
  using ConnectCallback = std::function<void(int&)>;

  // Clean sessions, without or with a client id.
  znClient();
  explicit znClient(const char* id);
  // As above, then connect_in(host); connect_result() tells the outcome.
  znClient(std::string& host, const char* id);
  ~znClient() override;

  // The broker's port and account (before connecting; default 1883, anonymous).
  void set_broker(const BrokerSettings& settings);
  int broker_port() const { return port_; }

  // Connects to host on the broker port with keep-alive 10 s: up to ten
  // tries, 1 s of die time apart. 0 on success; after ten failures the
  // library's last result (non-zero) and the caller ends the program.
  int connect_in(std::string& host);
  int connect_result() const { return connect_result_; }
  // Sleeps in 1 s steps (die time) until the broker acknowledged a connect.
  void wait_connect();

  // Stores or replaces the callback of a topic; subscribes at QoS 2 when
  // connected (a callback stored before the connection is subscribed when it
  // is registered again while connected).
  void subscribe_register(std::string topic, MessageCallback callback);
  // Publishes the prepared message (topic, length, payload, QoS, retain);
  // the library's result.
  int send_message(const mosquitto_message& message);
  // Called with the connected flag on every connect and clean disconnect, in
  // registration order, on the network-loop thread.
  void connect_callback_register(ConnectCallback callback);

  int connected() const { return connected_.load(); }

  void on_connect(int rc) override;
  void on_disconnect(int rc) override;
  void on_publish(int mid) override;
  void on_message(const mosquitto_message* message) override;
  void on_subscribe(int mid, int qos_count, const int* granted_qos) override;

 private:
  void NotifyConnectCallbacks();

  std::atomic<int> connected_{0};
  int port_ = 1883;
  int connect_result_ = -1;
  std::mutex mu_;  // guards the two callback tables
  std::map<std::string, MessageCallback> topic_callbacks_;
  std::vector<ConnectCallback> connect_callbacks_;
};

#endif  // ZN_MONITOR_ZNEXPORTER_ZN_CLIENT_H_

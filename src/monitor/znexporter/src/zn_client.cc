// The exporter's MQTT connection over the mosquitto class interface.
#include "znexporter/zn_client.h"

#include <chrono>
#include <cstdio>

#include "platform/clock.h"

namespace {

// MQTT lets a broker drop a client that is silent for one and a half times this interval, here 15
// seconds.
constexpr int kKeepAliveSeconds = 10;
// With the one-second pause after each failure, giving up takes at least 10 seconds.
constexpr int kConnectTries = 10;

}  // namespace

// A null id makes the library generate one, which it allows only together with a clean session
// (the true).
znClient::znClient() : mosqpp::mosquittopp(nullptr, true) {}

znClient::znClient(const char* id) : mosqpp::mosquittopp(id, true) {}

// Connects at once with the default port and no credentials. A client that needs set_broker uses
// another constructor, then set_broker, then connect_in.
znClient::znClient(std::string& host, const char* id) : mosqpp::mosquittopp(id, true) { connect_in(host); }

znClient::~znClient() { mosqpp::lib_cleanup(); }

void znClient::set_broker(const BrokerSettings& settings) {
  port_ = settings.port;
  if (!settings.user.empty()) {
    username_pw_set(settings.user.c_str(), settings.password.empty() ? nullptr : settings.password.c_str());
  }
}

// Success means the connection request went out, not that the broker accepted it; that arrives in
// on_connect, which wait_connect waits for. The last result code is stored and returned.
int znClient::connect_in(std::string& host) {
  int rc = MOSQ_ERR_NO_CONN;
  for (int i = 0; i < kConnectTries; ++i) {
    rc = connect(host.c_str(), port_, kKeepAliveSeconds);
    if (rc == MOSQ_ERR_SUCCESS) break;
    zn::platform::SleepFor(std::chrono::seconds(1));
  }
  connect_result_ = rc;
  return rc;
}

void znClient::wait_connect() {
  while (connected_.load() != 1) zn::platform::SleepFor(std::chrono::seconds(1));
}

void znClient::subscribe_register(std::string topic, MessageCallback callback) {
  {
    // The callback is stored before subscribing, so the first message finds it, and the lock is
    // released before the library is called.
    std::lock_guard<std::mutex> g(mu_);
    topic_callbacks_[topic] = std::move(callback);
  }
  // Without a connection the topic is only stored. The connect callbacks are the place to
  // register, as they run after the flag is set and again on each new connection.
  if (connected_.load() == 1) subscribe(nullptr, topic.c_str(), 2);
}

int znClient::send_message(const mosquitto_message& message) {
  return publish(nullptr, message.topic, message.payloadlen, message.payload, message.qos, message.retain);
}

void znClient::connect_callback_register(ConnectCallback callback) {
  std::lock_guard<std::mutex> g(mu_);
  connect_callbacks_.push_back(std::move(callback));
}

// The callbacks run without the table's lock: they may register topics.
void znClient::NotifyConnectCallbacks() {
  std::vector<ConnectCallback> callbacks;
  {
    std::lock_guard<std::mutex> g(mu_);
    callbacks = connect_callbacks_;
  }
  // The callbacks share this local copy by reference; changing it does not change connected_.
  int flag = connected_.load();
  for (auto& cb : callbacks) cb(flag);
}

void znClient::on_connect(int rc) {
  if (rc != 0) return;
  std::printf("Connected to MQTT broker successfully!\n");
  std::fflush(stdout);
  // Must precede the notification: subscribe_register subscribes only while the flag is 1.
  connected_.store(1);
  NotifyConnectCallbacks();
}

void znClient::on_disconnect(int rc) {
  std::printf("Disconnected from MQTT broker with code: %d\n", rc);
  std::fflush(stdout);
  // An unexpected loss keeps the flag: the library reconnects on its own.
  if (rc != 0) return;
  connected_.store(0);
  NotifyConnectCallbacks();
}

void znClient::on_publish(int) {}

void znClient::on_message(const mosquitto_message* message) {
  if (message == nullptr || message->topic == nullptr) return;
  MessageCallback cb;
  {
    std::lock_guard<std::mutex> g(mu_);
    // An exact match, so a wildcard subscription would not find its callback here. The callback is
    // copied out and runs unlocked, which lets it register topics itself.
    auto it = topic_callbacks_.find(message->topic);
    if (it != topic_callbacks_.end()) cb = it->second;
  }
  if (cb) {
    cb(message);
  } else {
    std::printf("No callback registered for message ID: \n");
    std::fflush(stdout);
  }
}

void znClient::on_subscribe(int mid, int, const int*) {
  std::printf("%d Subscription succeeded!\n", mid);
  std::fflush(stdout);
}

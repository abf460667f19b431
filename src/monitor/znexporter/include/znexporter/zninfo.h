// The exporter protocol between every die and the host peer over the MQTT
// broker: the die introduces itself (id 1), hands over its device records
// (id 3) and takes the host's clock (id 5/6); the host answers (ids 2, 4, 6),
// files the records in "/opt/zn/run/zndevice/" and asks every die to resend
// them (id 7 on "client/board").
//
// Every frame is checked where it arrives (ParseFrame); a frame that fails is
// dropped with one line on standard output.
#ifndef ZN_MONITOR_ZNEXPORTER_ZNINFO_H_
#define ZN_MONITOR_ZNEXPORTER_ZNINFO_H_

#include <mosquitto.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "znexporter/zn_client.h"

// Held around every publish on the die side (protocol and snapshots) and
// around the die's subscriptions.
extern std::mutex g_mtx;

inline constexpr size_t kZnmsgHeadBytes = 72;
inline constexpr size_t kZnmsgTopicBytes = 64;
inline constexpr size_t kZnmsgDataBytes = 1024;

// The frame carried as the payload of every protocol message, little-endian;
// published as its first 72 bytes plus the data length.
struct znmsg {
  int32_t id;
  int32_t len;
  char topic[kZnmsgTopicBytes];  // the sender side's topic, zero-padded
  uint8_t data[kZnmsgDataBytes];
};
static_assert(sizeof(znmsg) == kZnmsgHeadBytes + kZnmsgDataBytes, "frame layout");

inline constexpr char kHostBoardTopic[] = "host/board";
inline constexpr char kClientBoardTopic[] = "client/board";

// Decodes a received payload into *frame: at least 72 bytes, a data length
// from 0 to 1024 that the payload holds, a topic terminated within its 64
// bytes, and for id 6 exactly 8 data bytes. False with the reason otherwise.
bool ParseFrame(const void* payload, int payload_len, znmsg* frame, std::string* why);
// True for "<32 hex digits>/board", the own topic of a die.
bool IsDieTopic(const std::string& topic);

class znInfo {
 public:
  // Die (mode 0) with the die's chip id, or host peer (mode 1). Registers the
  // connect callback on the client.
  znInfo(int mode, znClient* client, std::string chipid);
  znInfo(int mode, znClient* client);

  // 0 constructed; 1 connected, sending hellos; 2 sending records; 3 asking
  // for the time; 4 clock set, idle; 5 cleanly disconnected.
  int state() const { return state_.load(); }

  void connect_on_handler(int& flag);
  // One protocol step (once per exporter cycle).
  void loop();
  void client_board_handler(const mosquitto_message* message);
  void host_board_handler(const mosquitto_message* message);

  // Fill the frame and the prepared message around it; data may be null.
  void generate_msg_from_client(int id, mosquitto_message* message, znmsg* frame, const void* data, int length);
  void generate_msg_from_host(int id, mosquitto_message* message, znmsg* frame, const znmsg* request,
                              const void* data, int length);
  void generate_broadcast_msg_from_host(int id, mosquitto_message* message, znmsg* frame, const void* data,
                                        int length);

 private:
  // Searches this die's devices and publishes them (id 3); a record longer
  // than the data area is not sent (a line is printed).
  void SendRecords();
  void PublishLocked(int id, const void* data, int length);
  void StoreRecords(const znmsg& frame);

  std::atomic<int> state_{0};
  znClient* client_;
  std::string own_topic_;
  int host_mode_;
};

#endif  // ZN_MONITOR_ZNEXPORTER_ZNINFO_H_

// The exporter protocol: die and host sides.
#include "znexporter/zninfo.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/platform.h"
#include "znexporter/board_helpers.h"
#include "zndevice.h"

// Held by PublishLocked and by the snapshot publishers while they send, and by connect_on_handler
// while a die subscribes. It is not recursive, so code running under it must not call
// PublishLocked. subscribe_register takes the client's own lock inside it; keep that order.
std::mutex g_mtx;

namespace {

void Drop(const char* side, const std::string& why) {
  std::printf("%s: dropped a frame: %s\n", side, why.c_str());
  std::fflush(stdout);
}

// The message borrows topic and frame, so both must outlive the send. Only the head and length
// data bytes are sent: 72 bytes for a bare request, 80 for the time answer.
void Prepare(mosquitto_message* message, const char* topic, znmsg* frame, int length) {
  std::memset(message, 0, sizeof *message);
  message->mid = 0;
  message->topic = const_cast<char*>(topic);
  message->payload = frame;
  message->payloadlen = static_cast<int>(kZnmsgHeadBytes) + length;
  message->qos = 2;
  message->retain = false;
}

// Writes the sender's topic into the frame, which the host uses as the address for its answer.
// length must not exceed the data array. With null data the array stays unset, which is harmless
// only because Prepare then sends the head alone.
void FillFrame(znmsg* frame, int id, const std::string& topic, const void* data, int length) {
  frame->id = id;
  frame->len = length;
  std::memset(frame->topic, 0, sizeof frame->topic);
  // Copying one byte less than the zeroed array keeps the final zero that ParseFrame insists on.
  std::strncpy(frame->topic, topic.c_str(), sizeof frame->topic - 1);
  if (data != nullptr) {
    std::memset(frame->data, 0, sizeof frame->data);
    std::memcpy(frame->data, data, static_cast<size_t>(length));
  }
}

}  // namespace

// Validates a received payload before anything is written to *frame, so a false result leaves the
// frame untouched. Bytes beyond the declared length are tolerated and ignored.
bool ParseFrame(const void* payload, int payload_len, znmsg* frame, std::string* why) {
  auto fail = [&](const std::string& w) {
    if (why) *why = w;
    return false;
  };
  if (payload == nullptr || payload_len < static_cast<int>(kZnmsgHeadBytes)) {
    return fail("payload of " + std::to_string(payload_len) + " bytes is shorter than 72");
  }
  const auto* bytes = static_cast<const uint8_t*>(payload);
  int32_t id = 0;
  int32_t len = 0;
  // Copied because the payload may not be aligned for a 32-bit read.
  std::memcpy(&id, bytes, 4);
  std::memcpy(&len, bytes + 4, 4);
  const size_t avail = static_cast<size_t>(payload_len) - kZnmsgHeadBytes;
  // The length must fit both the frame's array and the bytes received. For an 80-byte payload 8
  // bytes are available, so len 8 passes and 9 is refused.
  if (len < 0 || static_cast<size_t>(len) > kZnmsgDataBytes || static_cast<size_t>(len) > avail) {
    return fail("data length " + std::to_string(len) + " does not fit the payload of " + std::to_string(payload_len) +
                " bytes");
  }
  // Later code uses frame.topic as a C string, which needs a zero inside the array.
  if (std::memchr(bytes + 8, '\0', kZnmsgTopicBytes) == nullptr) return fail("topic not terminated");
  // client_board_handler copies 8 bytes out of a time frame without checking again.
  if (id == 6 && len != 8) return fail("time frame with " + std::to_string(len) + " data bytes");
  std::memset(frame, 0, sizeof *frame);
  frame->id = id;
  frame->len = len;
  std::memcpy(frame->topic, bytes + 8, kZnmsgTopicBytes);
  std::memcpy(frame->data, bytes + kZnmsgHeadBytes, static_cast<size_t>(len));
  return true;
}

// Accepts 32 hexadecimal digits followed by "/board", 38 characters in all. The host publishes to
// this topic, so wildcards and extra levels must not get through.
bool IsDieTopic(const std::string& topic) {
  static const char kSuffix[] = "/board";
  if (topic.size() != 32 + sizeof kSuffix - 1 || topic.compare(32, std::string::npos, kSuffix) != 0) return false;
  for (size_t i = 0; i < 32; ++i) {
    const char c = topic[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

znInfo::znInfo(int mode, znClient* client, std::string chipid)
    : client_(client), own_topic_(chipid + "/board"), host_mode_(mode) {
  // The callback keeps this, so the object must live as long as the client can call it.
  // Registering does not replay an earlier connect; create the object before connecting.
  client_->connect_callback_register([this](int& flag) { connect_on_handler(flag); });
}

// The host form has no topic of its own; own_topic_ stays empty until the first answer fills it.
znInfo::znInfo(int mode, znClient* client) : client_(client), host_mode_(mode) {
  client_->connect_callback_register([this](int& flag) { connect_on_handler(flag); });
}

void znInfo::connect_on_handler(int& flag) {
  if (flag != 1) {
    // loop has no case for 5, so a die stays silent until the next connect.
    state_.store(5);
    return;
  }
  if (host_mode_ == 1) {
    client_->subscribe_register(kHostBoardTopic, [this](const mosquitto_message* m) { host_board_handler(m); });
  } else {
    std::lock_guard<std::mutex> g(g_mtx);
    // Repeated on every connect because a clean session loses its subscriptions. The own topic
    // carries answers, the shared one the host's broadcast.
    client_->subscribe_register(own_topic_, [this](const mosquitto_message* m) { client_board_handler(m); });
    client_->subscribe_register(kClientBoardTopic, [this](const mosquitto_message* m) { client_board_handler(m); });
  }
  // Set after subscribing, so that the answer to the first request from loop can be received.
  state_.store(1);
}

void znInfo::generate_msg_from_client(int id, mosquitto_message* message, znmsg* frame, const void* data,
                                      int length) {
  FillFrame(frame, id, own_topic_, data, length);
  Prepare(message, kHostBoardTopic, frame, data != nullptr ? length : 0);
}

void znInfo::generate_msg_from_host(int id, mosquitto_message* message, znmsg* frame, const znmsg* request,
                                    const void* data, int length) {
  // Kept in the member because the message points at this string; it must not change before the
  // send.
  own_topic_ = request->topic;  // the requester's topic (terminated: ParseFrame)
  FillFrame(frame, id, kHostBoardTopic, data, length);
  Prepare(message, own_topic_.c_str(), frame, data != nullptr ? length : 0);
}

void znInfo::generate_broadcast_msg_from_host(int id, mosquitto_message* message, znmsg* frame, const void* data,
                                              int length) {
  FillFrame(frame, id, kHostBoardTopic, data, length);
  Prepare(message, kClientBoardTopic, frame, data != nullptr ? length : 0);
}

void znInfo::PublishLocked(int id, const void* data, int length) {
  znmsg frame;
  mosquitto_message message;
  // The frame and message are locals, which is enough because mosquitto copies the payload during
  // publish.
  std::lock_guard<std::mutex> g(g_mtx);
  generate_msg_from_client(id, &message, &frame, data, length);
  client_->send_message(message);
}

void znInfo::SendRecords() {
  ZNDeviceManagerImpl manager;
  manager.searchZNDevices();
  const std::string bytes = serializeToStream(manager).str();
  // FillFrame copies into a fixed array, so the size has to be checked here. The state is not
  // changed, so in state 2 the next loop call searches and tries again.
  if (bytes.size() > kZnmsgDataBytes) {
    std::printf("device record of %zu bytes is longer than %zu bytes: not sent\n", bytes.size(), kZnmsgDataBytes);
    std::fflush(stdout);
    return;
  }
  PublishLocked(3, bytes.data(), static_cast<int>(bytes.size()));
}

// One step per call. The host broadcasts 7, asking every die for its record. A die repeats the
// request of its current state until the answer moves it on, so a lost frame is simply sent again:
// 1 is answered by 2, 3 by 4, and 5 by 6, after which state 4 sends nothing.
void znInfo::loop() {
  if (host_mode_ == 1) {
    znmsg frame;
    mosquitto_message message;
    generate_broadcast_msg_from_host(7, &message, &frame, nullptr, 0);
    client_->send_message(message);
    return;
  }
  switch (state_.load()) {
    case 1:
      PublishLocked(1, nullptr, 0);
      break;
    case 2:
      SendRecords();
      break;
    case 3:
      PublishLocked(5, nullptr, 0);
      break;
    default:
      break;
  }
}

void znInfo::client_board_handler(const mosquitto_message* message) {
  znmsg frame;
  std::string why;
  if (message == nullptr || !ParseFrame(message->payload, message->payloadlen, &frame, &why)) {
    Drop("die", why);
    return;
  }
  switch (frame.id) {
    case 7:
      // Answers the broadcast without touching the state. The host's 4 in return sets state 3, so
      // the die asks for the time again as well.
      SendRecords();
      break;
    case 2:
      state_.store(2);
      break;
    case 4:
      state_.store(3);
      break;
    case 6: {
      int64_t seconds = 0;
      std::memcpy(&seconds, frame.data, sizeof seconds);
      char command[64];
      std::snprintf(command, sizeof command, "date -s @%lld", static_cast<long long>(seconds));
      // Returning here keeps the current state, so a die in state 3 asks again on the next loop
      // call.
      if (seconds < 0) {
        Drop("die", std::string("negative time in ") + command);
        return;
      }
      struct timespec ts;
      ts.tv_sec = static_cast<time_t>(seconds);
      ts.tv_nsec = 0;
      zn::platform::SetRealtimeClock(ts);  // a failure is not reported, as a failed date was not
      std::printf("%s \r\n", command);
      std::fflush(stdout);
      state_.store(4);
      break;
    }
    default:
      break;
  }
}

// A record that does not decode drops the whole frame, while a bad name or a failed write costs
// only that device and the loop goes on.
void znInfo::StoreRecords(const znmsg& frame) {
  ZNDeviceManagerImpl manager;
  std::stringstream in(std::string(reinterpret_cast<const char*>(frame.data), static_cast<size_t>(frame.len)),
                       std::ios::in | std::ios::out | std::ios::binary);
  try {
    deserializeFromStream(in, manager);
  } catch (const std::exception& e) {
    Drop("host", std::string("device record: ") + e.what());
    return;
  }
  zn::platform::MakeDirs(kZnDeviceRecordDir);
  for (const auto& device : manager.getZNDevices()) {
    if (!device) continue;
    const std::string name = device->getFormatedFileName();
    // An empty name would make the path the directory itself, so it is skipped.
    if (name.empty()) {
      Drop("host", "device record with an unusable uuid");
      continue;
    }
    const std::string path = std::string(kZnDeviceRecordDir) + name;
    std::printf("%s\n", path.c_str());
    try {
      serializeToFile(path.c_str(), *device);
    } catch (const std::exception& e) {
      std::printf("cannot write %s: %s\n", path.c_str(), e.what());
    }
  }
  std::fflush(stdout);
}

void znInfo::host_board_handler(const mosquitto_message* message) {
  znmsg frame;
  std::string why;
  if (message == nullptr || !ParseFrame(message->payload, message->payloadlen, &frame, &why)) {
    Drop("host", why);
    return;
  }
  // The sender topic comes from the payload and becomes the address of the answer, so it is
  // checked before any answer is built.
  if (!IsDieTopic(frame.topic)) {
    Drop("host", "sender topic is not <chip id>/board");
    return;
  }
  std::printf("host recv msgid:%d msg_topic:%s \r\n", frame.id, frame.topic);
  std::fflush(stdout);
  // Declared outside the switch because out points into answer until it has been sent.
  znmsg answer;
  mosquitto_message out;
  switch (frame.id) {
    case 1:
      generate_msg_from_host(2, &out, &answer, &frame, nullptr, 0);
      client_->send_message(out);
      break;
    case 3:
      // The 4 goes out before the record is decoded or written: it confirms receipt, not storage.
      generate_msg_from_host(4, &out, &answer, &frame, nullptr, 0);
      client_->send_message(out);
      StoreRecords(frame);
      break;
    case 5: {
      struct timespec now;
      zn::platform::ClockGetTime(CLOCK_REALTIME, &now);
      // Whole seconds in exactly 8 bytes, the size ParseFrame demands for id 6. The fraction is
      // dropped, so the die's clock may be set up to a second behind.
      const int64_t seconds = now.tv_sec;
      generate_msg_from_host(6, &out, &answer, &frame, &seconds, sizeof seconds);
      client_->send_message(out);
      break;
    }
    default:
      break;
  }
}

// A client process of the device-management heartbeat service, for tests: the
// registration stream and the memory calls over one real gRPC channel. Needs
// znrt_dms_interface.
//
//   zn_test::HeartbeatClient client("127.0.0.1:" + std::to_string(port));
//   const std::string uuid = client.Register("prog");   // "" when refused
//   auto granted = client.Malloc(uuid, 4096, 0, 1);      // AI zone of device 0
//   client.StartBeating(100ms);                          // requests from a thread
//   ...
//   grpc::Status end = client.Close();                   // every reply read, then the status
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dms.grpc.pb.h"

namespace zn_test {

// A channel over one TCP connection from local_ip:local_port (0: a free port)
// to target_ip:target_port, its socket bound with SO_REUSEADDR as gRPC's own
// client sockets are, so that it may take the address and port another
// connection already has; *bound_port gets the local port. Null when it
// cannot bind or connect. The channel never reconnects.
inline std::shared_ptr<grpc::Channel> ChannelFrom(const std::string& local_ip, int local_port,
                                                  const std::string& target_ip, int target_port,
                                                  int* bound_port = nullptr) {
  auto address = [](const std::string& ip, int port, sockaddr_in* out) {
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    return ::inet_pton(AF_INET, ip.c_str(), &out->sin_addr) == 1 && port >= 0 && port <= 65535;
  };
  sockaddr_in local{}, target{};
  if (!address(local_ip, local_port, &local) || !address(target_ip, target_port, &target)) return nullptr;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  const int one = 1;
  socklen_t length = sizeof local;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  if (bound_port != nullptr) *bound_port = ntohs(local.sin_port);
  return grpc::CreateInsecureChannelFromFd(target_ip + ":" + std::to_string(target_port), fd);
}

class HeartbeatClient {
 public:
  using Clock = std::chrono::steady_clock;
  struct Reply {
    ::dms::DMSHeartBeatReply message;
    Clock::time_point at;
  };

  explicit HeartbeatClient(const std::string& target)
      : HeartbeatClient(grpc::CreateChannel(target, grpc::InsecureChannelCredentials())) {}
  explicit HeartbeatClient(std::shared_ptr<grpc::Channel> channel)
      : channel_(std::move(channel)), stub_(::dms::DMSHeartbeat::NewStub(channel_)) {}
  ~HeartbeatClient() {
    StopBeating();
    if (stream_) {
      context_->TryCancel();
      stream_->Finish();
    }
  }
  HeartbeatClient(const HeartbeatClient&) = delete;
  HeartbeatClient& operator=(const HeartbeatClient&) = delete;

  // Opens the stream (nothing is sent yet). The stream ends by itself after
  // `bound`, so a service that never answers cannot hang a test.
  void Open(std::chrono::seconds bound = std::chrono::seconds(120)) {
    context_ = std::make_unique<grpc::ClientContext>();
    context_->set_deadline(std::chrono::system_clock::now() + bound);
    stream_ = stub_->Connect(context_.get());
  }

  // One request with the given time stamp (default: now).
  bool Send(const std::string& program) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
    return Send(program, seconds.count(),
                static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count()));
  }
  bool Send(const std::string& program, int64_t seconds, int32_t nanos) {
    ::dms::DMSHeartBeatRequest request;
    request.set_program_name(program);
    request.mutable_timestamp()->set_seconds(seconds);
    request.mutable_timestamp()->set_nanos(nanos);
    std::lock_guard<std::mutex> lock(write_mu_);
    return stream_->Write(request);
  }

  // The next reply, with the time it arrived; false when the stream ended.
  bool Read(Reply* reply) {
    if (!stream_->Read(&reply->message)) return false;
    reply->at = Clock::now();
    return true;
  }

  // Opens, reads the uuid, sends one request and reads the registered reply:
  // the uuid, or "" when any step failed or the flags were not false, true.
  std::string Register(const std::string& program) {
    Open();
    Reply first, second;
    if (!Read(&first) || first.message.connected() || !Send(program) || !Read(&second) ||
        !second.message.connected() || second.message.uuid() != first.message.uuid()) {
      return "";
    }
    program_ = program;
    return first.message.uuid();
  }

  // A thread sends one request every `period` until StopBeating or Close.
  void StartBeating(std::chrono::milliseconds period) {
    beating_ = true;
    beater_ = std::thread([this, period] {
      std::unique_lock<std::mutex> lock(beat_mu_);
      while (beating_) {
        lock.unlock();
        const bool sent = Send(program_);
        lock.lock();
        if (!sent) break;
        beat_cv_.wait_for(lock, period, [this] { return !beating_; });
      }
    });
  }
  void StopBeating() {
    {
      std::lock_guard<std::mutex> lock(beat_mu_);
      beating_ = false;
    }
    beat_cv_.notify_all();
    if (beater_.joinable()) beater_.join();
  }

  // Ends the client's side: no more requests, every reply still coming is read
  // into *rest (when given), then the stream's status.
  grpc::Status Close(std::vector<Reply>* rest = nullptr) {
    StopBeating();
    {
      std::lock_guard<std::mutex> lock(write_mu_);
      stream_->WritesDone();
    }
    return Finish(rest);
  }
  // Reads until the service ends the stream, then its status (the client may
  // still be sending from its beating thread).
  grpc::Status Finish(std::vector<Reply>* rest = nullptr) {
    Reply reply;
    while (Read(&reply)) {
      if (rest != nullptr) rest->push_back(reply);
    }
    StopBeating();
    const grpc::Status status = stream_->Finish();
    stream_.reset();
    return status;
  }

  ::dms::DMSMallocReply Malloc(const std::string& uuid, uint64_t size, int32_t dev_id, int32_t zone,
                               grpc::Status* status = nullptr) {
    ::dms::DMSMallocRequest request;
    request.set_uuid(uuid);
    request.set_size(size);
    request.set_dev_id(dev_id);
    request.set_zone(zone);
    ::dms::DMSMallocReply reply;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    const grpc::Status s = stub_->Malloc(&context, request, &reply);
    if (status != nullptr) *status = s;
    return reply;
  }

  ::dms::DMSFreeReply Free(const std::string& uuid, uint64_t address, int32_t dev_id,
                           grpc::Status* status = nullptr) {
    ::dms::DMSFreeRequest request;
    request.set_uuid(uuid);
    request.set_address(address);
    request.set_dev_id(dev_id);
    ::dms::DMSFreeReply reply;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    const grpc::Status s = stub_->Free(&context, request, &reply);
    if (status != nullptr) *status = s;
    return reply;
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::dms::DMSHeartbeat::Stub> stub_;
  std::unique_ptr<grpc::ClientContext> context_;
  std::unique_ptr<grpc::ClientReaderWriter<::dms::DMSHeartBeatRequest, ::dms::DMSHeartBeatReply>> stream_;
  std::string program_;
  std::mutex write_mu_;  // one writer at a time: the test or the beating thread
  std::mutex beat_mu_;
  std::condition_variable beat_cv_;
  bool beating_ = false;
  std::thread beater_;
};

}  // namespace zn_test

// Two small services for the listener's tests, over the device-management
// messages: a unary call that always answers (and keeps the peer name of the
// connection of its last call), and a stream that answers each request with
// one reply carrying the request's program name.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>

#include "dms.grpc.pb.h"
#include "rpc_listener/connection_listener.h"

namespace listener_test {

class ListService final : public ::dms::DMSService::Service {
 public:
  grpc::Status GetVeskList(grpc::ServerContext* context, const ::dms::DMSGetVeskRequest*,
                           ::dms::DMSGetVeskReply*) override {
    std::lock_guard<std::mutex> lock(mu_);
    last_peer_ = zn::rpc::ConnectionPeerName(context->peer());
    return grpc::Status::OK;
  }
  std::string LastPeer() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_peer_;
  }

 private:
  std::mutex mu_;
  std::string last_peer_;
};

class EchoStream final : public ::dms::DMSHeartbeat::Service {
 public:
  grpc::Status Connect(grpc::ServerContext*,
                       grpc::ServerReaderWriter<::dms::DMSHeartBeatReply, ::dms::DMSHeartBeatRequest>* stream) override {
    ::dms::DMSHeartBeatRequest request;
    while (stream->Read(&request)) {
      ::dms::DMSHeartBeatReply reply;
      reply.set_uuid(request.program_name());
      if (!stream->Write(reply)) break;
    }
    return grpc::Status::OK;
  }
};

// Both services on a server with bounds and no port of its own; heartbeat:
// another heartbeat service in place of the echo stream.
struct Services {
  ListService list;
  EchoStream stream;
  std::unique_ptr<grpc::Server> Start(const zn::rpc::ConnectionBounds& bounds,
                                      ::dms::DMSHeartbeat::Service* heartbeat = nullptr) {
    grpc::ServerBuilder builder;
    zn::rpc::ApplyServerBounds(bounds, &builder);
    builder.RegisterService(&list);
    builder.RegisterService(heartbeat != nullptr ? heartbeat : &stream);
    return builder.BuildAndStart();
  }
};

}  // namespace listener_test

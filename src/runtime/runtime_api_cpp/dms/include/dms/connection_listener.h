// The heartbeat service's own listening socket. Every connection it accepts
// is handed to the gRPC server as a descriptor, and gRPC then names the
// connection of each call "fd:N", its descriptor in this process: no other
// connection has that name while this one is open, and no other process can
// choose it. The far end's address and port are no such name on a service
// that listens on several addresses: another local process can bind the same
// address and port (gRPC's client sockets carry SO_REUSEADDR) and reach the
// service through another of its addresses.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

namespace runtime::dms {

class ConnectionListener {
 public:
  ConnectionListener() = default;
  ~ConnectionListener();  // Stop
  ConnectionListener(const ConnectionListener&) = delete;
  ConnectionListener& operator=(const ConnectionListener&) = delete;

  // Listens on host:port, host a numeric IPv4 or IPv6 address ("[::1]" too),
  // port decimal ("0": a free one). False, with one line naming the address
  // in *error, when it cannot (the port is in use, the address is not one of
  // this machine); a listener listens once, a second call fails.
  bool Listen(const std::string& host, const std::string& port, std::string* error);
  // The port listened on; 0 before Listen succeeded.
  int Port() const { return port_; }

  // Hands every connection accepted from now on to server (started, with no
  // ports of its own), from a thread of its own, until Stop. Call once, after
  // Listen; the server is shut down only after Stop.
  void Serve(grpc::Server* server);
  // Stops accepting and closes the listening socket, once the accepting
  // thread has ended; the connections already handed over stay the server's.
  // A second call does nothing.
  void Stop();

 private:
  void AcceptLoop(grpc::Server* server);

  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd written by Stop
  int port_ = 0;
  std::thread thread_;
};

// A started gRPC server for service with no listening port of its own, for a
// ConnectionListener to feed; null when it cannot be built.
std::unique_ptr<grpc::Server> StartPortlessServer(grpc::Service* service);

}  // namespace runtime::dms

// The listener's test services in a process of their own with a low
// descriptor limit, driven over standard input:
//   listener_child NOFILE HANDSHAKE_MS IDLE_MS
// sets the descriptor limit, serves on 127.0.0.1 (a free port) and prints
// "port P cap C share S"; then answers each line of standard input:
//   held  "held N", the connections the process holds
//   fill  "filled N", after opening descriptors until none is left
//   free  "freed", after closing them again
// and ends with 0 at the end of standard input.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "rpc_listener/connection_listener.h"
#include "test_services.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s NOFILE HANDSHAKE_MS IDLE_MS\n", argv[0]);
    return 2;
  }
  const rlimit limit{static_cast<rlim_t>(std::atoi(argv[1])), static_cast<rlim_t>(std::atoi(argv[1]))};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::perror("setrlimit");
    return 1;
  }
  zn::rpc::ConnectionBounds bounds;
  bounds.handshake = std::chrono::milliseconds(std::atoi(argv[2]));
  bounds.idle = std::chrono::milliseconds(std::atoi(argv[3]));
  listener_test::Services services;
  zn::rpc::ConnectionListener listener(bounds);
  std::string error;
  if (!listener.Listen("127.0.0.1", "0", &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  auto server = services.Start(bounds);
  if (!server) return 1;
  listener.Serve(server.get());
  std::cout << "port " << listener.Port() << " cap " << zn::rpc::ConnectionCap() << " share "
            << zn::rpc::PeerShare() << std::endl;

  std::vector<int> fillers;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "held") {
      std::cout << "held " << zn::rpc::HeldConnections() << std::endl;
    } else if (line == "fill") {
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
      std::cout << "filled " << fillers.size() << std::endl;
    } else if (line == "free") {
      for (int fd : fillers) ::close(fd);
      fillers.clear();
      std::cout << "freed" << std::endl;
    }
  }
  listener.Stop();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}

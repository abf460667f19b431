// The listener's test services in a process of their own with a low
// descriptor limit, driven over standard input:
//   listener_child NOFILE HANDSHAKE_MS IDLE_MS [no-sock-diag] [no-tables]
//                  [heartbeat] [wildcard] [fit]
// sets the descriptor limit (no-sock-diag: and refuses itself netlink
// sockets, as a container may, so that the kernel's socket table cannot be
// asked; no-tables: and cannot read the kernel's TCP tables either, in a
// mount namespace of its own, root only, or prints "skip REASON" and ends
// with 0), serves on 127.0.0.1 (a free port) and prints "port P cap C share
// S"; heartbeat: the device-management daemon's heartbeat service (streams
// and device memory on the emulated die) in place of the echo stream;
// wildcard: serves on "0.0.0.0" (every address of both families); fit (with
// heartbeat): the stream cap and the places are fitted to the descriptors as
// the daemon fits them. With heartbeat the line ends "streams N", the
// stream cap. Then
// answers each line of standard input:
//   held  "held N", the connections the process holds
//   held-by PEER  "held N", those of PEER ("local user 1000")
//   fill  "filled N", after opening descriptors until none is left
//   count "counted N", the descriptors free now (opened until none is left, then closed)
//   free  "freed", after closing them again
// and ends with 0 at the end of standard input.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/logging.h"
#include "dms/heartbeat_server.h"
#include "emulator/emu.h"
#include "rpc_listener/connection_listener.h"
#include "test_services.h"

namespace {

// socket(AF_NETLINK, ...) fails with EACCES from now on, in every thread.
bool RefuseNetlinkSockets() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// /proc/net holds nothing from now on, in this process alone (a mount
// namespace of its own, made before any thread, with an empty file system
// over /proc/self/net, where /proc/net leads, resolved as the mounted /proc
// numbers this process whatever its process namespace: the kernel keeps the
// tables' own files from being mounted over), so the TCP tables cannot be
// read; the rest of /proc stays (the sanitizers read it). The reason when it
// cannot be done.
std::string HideSocketTables() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mount --make-rprivate /: ") + std::strerror(errno);
  }
  if (::mount("none", "/proc/self/net", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k,mode=0555") != 0) {
    return std::string("mount -t tmpfs none /proc/self/net: ") + std::strerror(errno);
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  bool no_diag = false, no_tables = false, heartbeat = false, wildcard = false, fit = false, bad = argc < 4;
  for (int i = 4; i < argc; ++i) {
    const std::string flag = argv[i];
    no_diag |= flag == "no-sock-diag";
    no_tables |= flag == "no-tables";
    heartbeat |= flag == "heartbeat";
    wildcard |= flag == "wildcard";
    fit |= flag == "fit";
    bad |= flag != "no-sock-diag" && flag != "no-tables" && flag != "heartbeat" && flag != "wildcard" &&
           flag != "fit";
  }
  if (bad) {
    std::fprintf(stderr, "usage: %s NOFILE HANDSHAKE_MS IDLE_MS [no-sock-diag] [no-tables] [heartbeat] [wildcard] "
                 "[fit]\n",
                 argv[0]);
    return 2;
  }
  if (no_tables) {
    const std::string refused = HideSocketTables();
    if (!refused.empty()) {
      std::cout << "skip the TCP tables cannot be hidden: " << refused << std::endl;
      return 0;
    }
  }
  if (heartbeat && zn::emu::EnsureDie() != 0) {
    std::fprintf(stderr, "no emulated die\n");
    return 1;
  }
  if (no_diag && !RefuseNetlinkSockets()) {
    std::perror("seccomp");
    return 1;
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
  if (!listener.Listen(wildcard ? "0.0.0.0" : "127.0.0.1", "0", &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // Device 0: chip 0 of board 0, its AI zone.
  runtime::dms::DMSHeartbeatServer heartbeats([] {
    runtime::dms::VeskInfo d0;
    d0.dev_id = 0;
    d0.chip_index = 0;
    d0.board_index = 0;
    d0.zone_list = {{runtime::dms::Zone::AI, "AI1"}};
    return std::vector<runtime::dms::VeskInfo>{d0};
  });
  if (heartbeat && fit) heartbeats.FitToDescriptors();
  auto server = heartbeat ? services.Start(bounds, &heartbeats) : services.Start(bounds);
  if (!server) return 1;
  listener.Serve(server.get());
  std::cout << "port " << listener.Port() << " cap " << zn::rpc::ConnectionCap() << " share "
            << zn::rpc::PeerShare();
  if (heartbeat) std::cout << " streams " << heartbeats.MaxStreams();
  std::cout << std::endl;

  std::vector<int> fillers;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "held") {
      std::cout << "held " << zn::rpc::HeldConnections() << std::endl;
    } else if (line.rfind("held-by ", 0) == 0) {
      std::cout << "held " << zn::rpc::HeldConnections(line.substr(8)) << std::endl;
    } else if (line == "fill") {
      // The undefined-behaviour sanitizer checks a call's dynamic type on
      // its first sight of it with a pipe, which a process without
      // descriptors cannot make (it then reports an invalid vptr): the
      // listener's out-of-descriptors line is formatted once beforehand, so
      // that its types are already known when it counts.
      runtime::log::error("Connections on {}: accept failed: {}; (the child's warm-up before it fills its "
                          "descriptors)",
                          std::string("child"), std::strerror(ENOENT));
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
      std::cout << "filled " << fillers.size() << std::endl;
    } else if (line == "count") {
      // How many descriptors are free, given back at once: the process is
      // never without any, so that nothing it logs meanwhile meets a sanitizer
      // check that needs a pipe (see "fill").
      std::vector<int> counted;
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) counted.push_back(fd);
      for (int fd : counted) ::close(fd);
      std::cout << "counted " << counted.size() << std::endl;
    } else if (line == "free") {
      for (int fd : fillers) ::close(fd);
      fillers.clear();
      std::cout << "freed" << std::endl;
    }
  }
  listener.Stop();
  heartbeats.Shotdown();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}

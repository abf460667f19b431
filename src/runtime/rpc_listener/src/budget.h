// The process-wide budget of connections that every listener of the process
// takes its places from (budget.cc), as the accepting threads see it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <poll.h>

#include "rpc_listener/connection_listener.h"
#include "rpc_listener/group_shares.h"

namespace zn::rpc {

// What the budget decided about a new connection, and which log lines it is
// worth.
struct BudgetDecision {
  Admission admission = Admission::kAtCap;
  uint64_t place = 0;         // the place taken (kTaken)
  bool report = false;        // the refusal begins an episode
  // The deepest group of the peer at its share (kPeerAtShare; or kTaken
  // when the place given up is one inside it), and that group's own share:
  // the figure its lines name (the bucket of unknown owners has a smaller one).
  std::string at_share;
  int at_share_of = 0;
  std::string yielded;        // the peer whose place it took, if any
  bool report_yield = false;  // that begins an episode of the yielding peer
};

class Budget {
 public:
  using Clock = std::chrono::steady_clock;
  // Never destroyed: accepting threads may outlive static destruction.
  static Budget& Instance();

  int cap() {
    std::lock_guard<std::mutex> lock(mu_);
    return rules_.cap();
  }
  int share() {
    std::lock_guard<std::mutex> lock(mu_);
    return rules_.share();
  }
  // The service holds descriptors beside its connections: the cap is
  // lowered by them from what the descriptors free at start left; the new cap.
  int HoldBeside(int descriptors);
  // Connections taken from the queue before any is named: a quarter of the
  // reserve, as for the connections waiting to close.
  int batch() const { return max_ending_; }

  // A place for the new connection of peer on fd, in its handshake.
  BudgetDecision TakePending(const PeerGroups& peer, int fd);
  // The connection of place in its handshake is closed by its listener.
  void ReleasePending(uint64_t place);
  // The pending connection of place goes to gRPC; false when its place was
  // given up meanwhile (the listener then closes it instead).
  bool HandOver(uint64_t place);
  // The peer of the open handed-over connection on fd; "" when there is none.
  std::string PeerOf(int fd);
  // The same with the peer's groups; an empty path when there is none.
  PeerGroups GroupsOf(int fd);
  // The place of the open handed-over connection on fd now carries state
  // (never shut down to make room) until Unhold; its id, 0 when none.
  uint64_t Hold(int fd);
  void Unhold(uint64_t place);
  void SweepIfDue();
  int Held();
  int Held(const std::string& group);

 private:
  Budget();
  // The handed-over place of fd, open now, or null (under mu_).
  GroupShares::Place* HandedOn(int fd);
  // Gives the place d chose up for a newcomer; false when it cannot.
  bool GiveWay(const GroupShares::Decision& r, Clock::time_point now, BudgetDecision* d);
  void SweepEndingLocked();
  void SweepLocked(Clock::time_point now, const std::string* only = nullptr);

  std::mutex mu_;
  int null_fd_ = -1;   // the null device
  int spare_fd_ = -1;  // a descriptor that names it while not in use (ShutDownIfStill)
  std::vector<pollfd> polled_;  // of the sweep
  // Shut down to make room, or ended, not yet closed by their owners.
  std::vector<GroupShares::Place> ending_;
  int max_ending_ = 1;
  int base_cap_ = 1;  // the cap before what the service holds beside its connections
  GroupShares rules_{1, 1};
  Episodes episodes_;
  Clock::time_point last_sweep_{};
};

}  // namespace zn::rpc

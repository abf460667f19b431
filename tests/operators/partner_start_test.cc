// The scheduler where partner threads cannot be started (a thread limit):
// calls still run and cover their units, a stream gives its lease and slot
// back, and a later call asks again. A binary of its own: no earlier test of
// the process may have started the partner threads already.
#include <algorithm>
#include <atomic>
#include <climits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "cpu_op/thread_pool_device.h"
#include "cpu_op/partner_threads.h"
#include "partner_probe.h"

namespace {

cpu_op::PartnerThreadStarter real_starter = nullptr;
// Starts asked for so far, and how many of the first ones may succeed: a
// start past that fails as at a thread limit.
std::atomic<int> starts_asked{0};
std::atomic<int> starts_allowed{0};
std::atomic<int> started{0};

bool LimitedStarter(void (*loop)(void*), void* arg) {
  if (starts_asked.fetch_add(1) >= starts_allowed.load()) return false;
  if (!real_starter(loop, arg)) return false;
  ++started;
  return true;
}

// Runs `calls` slow calls for four threads on a new stream (a thread of its
// own): the count of calls that missed a unit; the partners that ran pieces
// are added to *partners.
int StreamCalls(int calls, std::set<std::thread::id>* partners) {
  int missed = 0;
  std::thread stream([&] {
    for (int call = 0; call < calls; ++call) {
      if (!partner_probe::SlowCallCoversUnits(32, 4, partners)) ++missed;
    }
  });
  stream.join();
  return missed;
}

TEST(PartnerStart, ThreadsThatCannotStartLeaveCallsToThePoolsAndAreAskedForAgain) {
  real_starter = cpu_op::SetPartnerThreadStarter(LimitedStarter);
  ASSERT_NE(real_starter, nullptr);
  const int leased = partner_probe::PartnersLeased();
  const size_t sharing = static_cast<size_t>(partner_probe::PartnersSharing(4));

  // Every start fails, for more streams than the scheduler has slots and
  // partners: were a failed stream's slot or partner kept, the later ones
  // would find none left and stop asking.
  constexpr int kStreams = 20;
  for (int s = 0; s < kStreams; ++s) {
    std::set<std::thread::id> partners;
    ASSERT_EQ(StreamCalls(2, &partners), 0) << "stream " << s;
    EXPECT_TRUE(partners.empty()) << "stream " << s << ": no partner thread exists";
  }
  EXPECT_EQ(starts_asked.load(), leased > 0 ? 2 * kStreams : 0) << "each call of each stream asked once";
  EXPECT_EQ(started.load(), 0);

  // The first start succeeds and the next fails: the stream gives back the
  // partner it had too, runs its call on the pools, and its later calls
  // lease it again and start the others once the limit is gone.
  std::set<std::thread::id> partners;
  std::thread stream([&] {
    starts_allowed = starts_asked.load() + 1;
    EXPECT_TRUE(partner_probe::SlowCallCoversUnits(32, 4, &partners));
    // (A stream that leases one partner only has none that fails.)
    if (leased >= 2) {
      EXPECT_TRUE(partners.empty()) << "a lease given back is not used";
    }
    EXPECT_EQ(started.load(), std::min(leased, 1));
    starts_allowed = INT_MAX;
    for (int call = 0; call < 40 && (call == 0 || partners.size() < sharing); ++call) {
      EXPECT_TRUE(partner_probe::SlowCallCoversUnits(32, 4, &partners)) << "call " << call;
    }
  });
  stream.join();
  EXPECT_EQ(started.load(), leased) << "each partner thread started once";
  EXPECT_EQ(partners.size(), sharing) << "on " << partner_probe::UsableThreads() << " usable threads";

  // That stream gone, a new one leases the same partners, started already.
  const int asked = starts_asked.load();
  std::set<std::thread::id> again;
  for (int round = 0; round < 40 && (round == 0 || again.size() < sharing); ++round) {
    ASSERT_EQ(StreamCalls(1, &again), 0);
  }
  EXPECT_EQ(again, partners);
  EXPECT_EQ(starts_asked.load(), asked);
  cpu_op::SetPartnerThreadStarter(nullptr);
}

}  // namespace

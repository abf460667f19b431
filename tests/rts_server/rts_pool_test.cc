// Status codes, the worker pool, the timer and the scratch-pad manager of the
// local runtime service. Every case runs in its own process and directory, so
// a case's ./rt_config.json is read fresh.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rts_support.h"
#include "zn_test/bounded_wait.h"
#include "runtime_rts_server/local_call.h"
#include "runtime_rts_server/rts_status.h"
#include "runtime_rts_server/thread_pool.h"
#include "vorda_manager/mmap_device.h"

namespace {


using namespace rts_service;
using namespace std::chrono_literals;

// Codes outside the known set share one fallback text: 9, 18 and -1 all give it, so a bad value
// still yields a printable message.
TEST(RtsStatus, CategoryTextsAndTranslation) {
  const struct {
    int value;
    const char* text;
  } texts[] = {{10, "Sucess"}, {11, "Invalid pid "}, {16, "release output layer memory failed"},
               {17, "wrong dev id"}, {9, "(unrecognized error)"}, {18, "(unrecognized error)"},
               {-1, "(unrecognized error)"}};
  for (const auto& t : texts) EXPECT_EQ(make_error_code(t.value).message(), t.text) << t.value;
  EXPECT_STREQ(make_error_code(RTS_WRONG_DEV_ID).category().name(), "RTS");
  // Equality of error codes needs both value and category, so the plain integer 17 and the
  // enumerator have to end up in the same category.
  EXPECT_EQ(make_error_code(17), make_error_code(RTS_WRONG_DEV_ID));
  EXPECT_NE(make_error_code(10), vorda_manager::make_error_code(10));  // another category

  // By value only, whatever the category.
  const struct {
    // Value 11 gives 1041064 from two different categories. Zero gets no special treatment: a
    // system code of 0 falls to 1044022, just as 12 and 255 do, and 10 is the value that maps to
    // 1040000.
    std::error_code ec;
    int32_t expected;
  } trans[] = {{vorda_manager::make_error_code(10), 1040000}, {make_error_code(10), 1040000},
               {vorda_manager::make_error_code(11), 1041064}, {std::error_code(11, std::generic_category()), 1041064},
               {vorda_manager::make_error_code(12), 1044022}, {std::error_code(0, std::system_category()), 1044022},
               {make_error_code(255), 1044022}};
  for (const auto& t : trans) EXPECT_EQ(TransVordaEcToRtEc(t.ec), t.expected) << t.ec.value();
}

// A gate the pool's tasks wait on.
struct Gate {
  std::promise<void> open;
  // Initialised from open, so it must stay declared after it. A promise hands out its future once;
  // the shared form lets several tasks wait on the same gate.
  std::shared_future<void> opened = open.get_future().share();
};

TEST(RtsPool, RoundRobinOverTwoQueues) {
  rts_test::WriteRtBasic("");
  ThreadPool pool(2);
  ASSERT_EQ(pool.QueueCount(), 2u);
  EXPECT_EQ(pool.QueueName(0), "queue0");
  EXPECT_EQ(pool.QueueName(1), "queue1");
  std::mutex mu;
  std::vector<std::thread::id> ran(4);
  std::atomic<int> left{4};
  // One thread adds all four tasks, so task i lands on queue i % 2: 0 and 2 on the first, 1 and 3
  // on the second.
  for (int i = 0; i < 4; ++i) {
    pool.AddTask([&, i] {
      {
        std::lock_guard<std::mutex> lock(mu);
        ran[i] = std::this_thread::get_id();
      }
      // Counted down after the id is stored, so zero means that all four entries of ran are
      // filled.
      --left;
    });
  }
  zn_test::AwaitOrEnd([&] { return left.load() == 0; }, "the pool's four tasks");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(ran[0], ran[2]);  // queue 0
  EXPECT_EQ(ran[1], ran[3]);  // queue 1
  // Both workers are still alive here, so their thread ids cannot have been reused and must
  // differ.
  EXPECT_NE(ran[0], ran[1]);
}

// Workers from "rt_basic/hw_queue", against the constructor's 2.
class RtsPoolWorkers : public ::testing::TestWithParam<std::pair<const char*, size_t>> {};

TEST_P(RtsPoolWorkers, FromConfiguration) {
  rts_test::WriteRtBasic(GetParam().first);
  ThreadPool pool(2);
  EXPECT_EQ(pool.QueueCount(), GetParam().second);
  // Every worker runs what lands on its queue.
  std::atomic<size_t> ran{0};
  for (size_t i = 0; i < 2 * pool.QueueCount(); ++i) pool.AddTask([&] { ++ran; });
  // The wait also protects ran, which is destroyed before the pool: no task may still hold a
  // reference to it when the test body ends. With 4 queues, 8 tasks are expected.
  zn_test::AwaitOrEnd([&] { return ran.load() == 2 * pool.QueueCount(); }, "a task on every worker's queue");
}

// A missing, zero or negative setting keeps the constructor's 2 workers, 4 is taken as given, and
// 1000 is cut to 64.
INSTANTIATE_TEST_SUITE_P(HwQueue, RtsPoolWorkers,
                         ::testing::Values(std::make_pair("", size_t{2}), std::make_pair("\"hw_queue\": 4", size_t{4}),
                                           std::make_pair("\"hw_queue\": 0", size_t{2}),
                                           std::make_pair("\"hw_queue\": -3", size_t{2}),
                                           std::make_pair("\"hw_queue\": 1000", size_t{64})), rts_test::CaseName());

TEST(RtsPool, FullQueueBlocksTheProducer) {
  rts_test::WriteRtBasic("\"hw_queue\": 1");
  ThreadPool pool(1);
  Gate gate;
  std::promise<void> started;
  pool.AddTask([&] {
    started.set_value();
    gate.opened.wait();
  });
  zn_test::GetOrEnd(started.get_future(), "the first task to start");  // the worker holds it; the queue is empty
  std::atomic<int> ran{0};
  // The task held by the worker has left the queue, so exactly 1024 more fit before AddTask
  // blocks.
  for (int i = 0; i < 1024; ++i) pool.AddTask([&] { ++ran; });
  // AddTask needs its own thread because it blocks. The future is kept in a variable, since a
  // discarded one would wait in its destructor before the gate could open.
  auto producer = std::async(std::launch::async, [&] { pool.AddTask([&] { ++ran; }); });
  EXPECT_EQ(producer.wait_for(100ms), std::future_status::timeout);  // the 1025th waits
  // Once the worker finishes the gated task it takes the next one, which frees a slot for the
  // producer. The gated task does not count in ran, hence 1024 + 1 = 1025.
  gate.open.set_value();
  zn_test::GetOrEnd(producer, "the blocked producer");
  zn_test::AwaitOrEnd([&] { return ran.load() == 1025; }, "the 1025 queued tasks");
}

TEST(RtsPool, StopAnswersQueuedTasksAndLaterOnes) {
  rts_test::WriteRtBasic("\"hw_queue\": 1");
  auto pool = std::make_unique<ThreadPool>(1);
  Gate gate;
  std::promise<void> started;
  std::atomic<int> ran{0}, dropped{0};
  pool->AddTask([&] {
    started.set_value();
    gate.opened.wait();
    ++ran;
  }, [&] { ++dropped; });
  zn_test::GetOrEnd(started.get_future(), "the first task to start");
  // These three stay queued behind the gated task, as the single worker is busy. Each carries a
  // second callback that is called in place of the task if it is dropped.
  for (int i = 0; i < 3; ++i) pool->AddTask([&] { ++ran; }, [&] { ++dropped; });
  auto stopping = std::async(std::launch::async, [&] { pool->Stop(); });
  // The pause also gives Stop time to take effect before the gate opens; otherwise the worker
  // could go on to run the queued tasks.
  EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout);  // joins the busy worker
  gate.open.set_value();
  zn_test::GetOrEnd(stopping, "Stop of the pool");
  // The task already started runs to its end, while the three behind it are answered through their
  // second callback.
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(dropped.load(), 3);
  pool->Stop();  // returns at once
  // The checks follow without a wait, so a stopped pool must call the second callback before
  // AddTask returns: dropped goes from 3 to 4.
  pool->AddTask([&] { ++ran; }, [&] { ++dropped; });
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(dropped.load(), 4);
  pool.reset();
}

TEST(RtsTimer, CallsPeriodicallyUntilStopped) {
  std::atomic<int> calls{0};
  {
    Timer timer;
    timer.StartTimer(5, [&] { ++calls; });
    zn_test::AwaitOrEnd([&] { return calls.load() >= 3; }, "three timer calls");
    timer.StopTimer();
    const int at_stop = calls.load();
    std::this_thread::sleep_for(30ms);
    // One extra call is tolerated because a callback may still be under way when at_stop is read.
    EXPECT_LE(calls.load(), at_stop + 1);
  }
  // A timer stopped before its first period ends never calls.
  std::atomic<int> never{0};
  {
    Timer timer;
    // StopTimer is not called here: leaving the scope destroys the timer, which has to end it long
    // before the period is over.
    timer.StartTimer(60000, [&] { ++never; });
  }
  EXPECT_EQ(never.load(), 0);
}

// "rt_basic/scpd_lock": only the integer 1 (or true) turns the lock on.
class RtsScpdLock : public ::testing::TestWithParam<std::pair<const char*, bool>> {};

TEST_P(RtsScpdLock, ReadOnce) {
  // The configuration must be written before the first Instance call, because the manager reads
  // the setting once and then keeps it.
  rts_test::WriteRtBasic(GetParam().first);
  auto* mgr = rt_graph::RtScpdMgr::Instance();
  EXPECT_EQ(mgr, rt_graph::RtScpdMgr::Instance());
  EXPECT_EQ(mgr->scpd_lock, GetParam().second);
  EXPECT_EQ(mgr->Base(0), 0x3FF000000u);
  EXPECT_EQ(mgr->Base(1), 0x3FF800000u);
  // Index 0 has its own base and mutex; the other indexes tried, 1, 3 and 7, share the second set.
  // The bases lie 0x800000 bytes apart.
  EXPECT_EQ(mgr->Base(7), 0x3FF800000u);
  EXPECT_EQ(&mgr->Mutex(0), &mgr->scpd_mutex0);
  EXPECT_EQ(&mgr->Mutex(3), &mgr->scpd_mutex1);
}

INSTANTIATE_TEST_SUITE_P(Values, RtsScpdLock,
                         ::testing::Values(std::make_pair("", false), std::make_pair("\"scpd_lock\": 1", true),
                                           std::make_pair("\"scpd_lock\": true", true),
                                           std::make_pair("\"scpd_lock\": 2", false),
                                           std::make_pair("\"scpd_lock\": \"on\"", false)), rts_test::CaseName());

}  // namespace

// The pending-wait table: what Add files for a run the runtime queued, and
// that a run refused at once leaves nothing behind.
#include "common/pending_waits.h"

#include <cstdint>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

namespace {

using Table = runtime::PendingWaits<int>;

TEST(PendingWaits, RefusedRunFilesNothingAndDropsItsRecord) {
  Table table;
  auto record = std::make_shared<int>(7);
  std::weak_ptr<int> watch = record;
  for (int i = 0; i < 1000; ++i) {
    auto copy = std::make_shared<int>(i);
    EXPECT_EQ(table.Add(std::move(copy), []() -> std::optional<uint32_t> { return std::nullopt; }), std::nullopt);
  }
  EXPECT_EQ(table.Add(std::move(record), []() -> std::optional<uint32_t> { return std::nullopt; }), std::nullopt);
  EXPECT_TRUE(watch.expired());  // the caller's record went with Add's share
  EXPECT_EQ(table.Size(), 0u);
  std::shared_ptr<int> claimed;
  EXPECT_EQ(table.Claim(0, &claimed), Table::Found::kAbsent);
}

TEST(PendingWaits, QueuedRunIsFiledUnderItsId) {
  Table table;
  // An optional id and a plain one file alike.
  EXPECT_EQ(table.Add(std::make_shared<int>(1), []() -> std::optional<uint32_t> { return 5u; }),
            std::optional<uint32_t>(5));
  EXPECT_EQ(table.Add(std::make_shared<int>(2), [] { return uint32_t{6}; }), 6u);
  EXPECT_EQ(table.Size(), 2u);
  std::shared_ptr<int> claimed;
  ASSERT_EQ(table.Claim(5, &claimed), Table::Found::kClaimed);
  EXPECT_EQ(*claimed, 1);
  EXPECT_EQ(table.Claim(5, &claimed), Table::Found::kBusy);
  EXPECT_EQ(table.WaitClaimed(5, claimed, [] { return 0; }), 0);
  EXPECT_EQ(table.Claim(5, &claimed), Table::Found::kAbsent);
  int waited = 0;
  table.WaitAll([&](uint32_t id) { waited += static_cast<int>(id); });
  EXPECT_EQ(waited, 6);
  EXPECT_EQ(table.Size(), 0u);
}

}  // namespace

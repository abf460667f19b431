// The records that a caller of an asynchronous runtime keeps for each run
// until it has been waited for (the tensors the runtime writes through, the
// blocks the run holds), keyed by the run's id.
//
// A wait claims one record before it calls the runtime's wait, and only the
// waiter that claimed a record removes it, once the runtime's wait has
// returned. A second wait for the same id finds the record claimed and is
// refused without touching it: whatever the order of waits from any number of
// threads, nothing a run may still use is released before the run has ended.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace runtime {

template <typename Record>
class PendingWaits {
 public:
  enum class Found {
    kClaimed,  // the caller now waits for the record's run
    kBusy,     // every record of the id is claimed by another waiter
    kAbsent,   // no record of the id
  };

  // Calls issue() (the runtime's asynchronous run, giving the id) and files
  // record under that id in one step under the table's lock, so that no wait
  // looks for the id before its record is there. issue must not block on
  // anything a waiter holds. Returns what issue returned.
  //
  // An issue that returns std::optional<uint32_t> gives nullopt when the
  // runtime refused the run at once: nothing was queued and nobody has a run
  // to wait for, so nothing is filed and the record goes when the caller's
  // share of it does.
  template <typename Issue>
  auto Add(std::shared_ptr<Record> record, Issue&& issue) -> decltype(issue()) {
    using Issued = decltype(issue());
    static_assert(std::is_same_v<Issued, uint32_t> || std::is_same_v<Issued, std::optional<uint32_t>>,
                  "issue gives a run id, or an optional one");
    std::list<Slot> node;
    node.push_back(Slot{std::move(record), false});  // allocated before the run starts
    Issued issued{};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      issued = issue();
      uint32_t id = 0;
      if constexpr (std::is_same_v<Issued, uint32_t>) {
        id = issued;
      } else {
        if (!issued) return issued;
        id = *issued;
      }
      try {
        // An id the runtime hands out again (its earlier run waited for, its
        // waiter not yet done here) files behind the earlier record.
        std::list<Slot>& slots = records_[id];
        slots.splice(slots.end(), node);
      } catch (...) {
        // The run has started and nobody can wait for it without its place
        // here: its record is kept for good rather than freed under the run.
        new std::shared_ptr<Record>(std::move(node.front().record));
        throw;
      }
    }
    changed_.notify_all();
    return issued;
  }

  // Claims the oldest unclaimed record of id for the caller.
  Found Claim(uint32_t id, std::shared_ptr<Record>* record) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = records_.find(id);
    if (it == records_.end()) return Found::kAbsent;
    for (Slot& slot : it->second) {
      if (slot.claimed) continue;
      slot.claimed = true;
      *record = slot.record;
      return Found::kClaimed;
    }
    return Found::kBusy;
  }

  // Waits for the run of a record the caller claimed with wait() (the
  // runtime's wait for id) and removes the record; the record itself goes
  // when the caller's share of it does. Should wait throw, the run may still
  // be pending: the record is unclaimed again and the exception goes on.
  template <typename Wait>
  auto WaitClaimed(uint32_t id, const std::shared_ptr<Record>& record, Wait&& wait) -> decltype(wait()) {
    try {
      auto result = wait();
      Remove(id, record);
      return result;
    } catch (...) {
      Unclaim(id, record);
      throw;
    }
  }

  // Waits for every run with wait(id) (the runtime's wait) and removes its
  // record; a record another waiter has claimed is left to that waiter, and
  // this returns once it is removed too. Afterwards the table is empty
  // (records added meanwhile are waited for as well).
  template <typename Wait>
  void WaitAll(Wait&& wait) {
    for (;;) {
      uint32_t id = 0;
      std::shared_ptr<Record> record;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return records_.empty() || ClaimAnyLocked(&id, &record); });
        if (!record) return;
      }
      WaitClaimed(id, record, [&] {
        wait(id);
        return 0;
      });
    }
  }

  // Drops every record: only once every run has ended (the runtime object
  // that ran them is destroyed) and no waiter holds a claim.
  void Clear() {
    std::unordered_map<uint32_t, std::list<Slot>> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dropped.swap(records_);
    }
    changed_.notify_all();
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& entry : records_) n += entry.second.size();
    return n;
  }

 private:
  struct Slot {
    std::shared_ptr<Record> record;
    bool claimed = false;
  };

  void Remove(uint32_t id, const std::shared_ptr<Record>& record) {
    std::shared_ptr<Record> dropped;  // released outside the lock
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = records_.find(id);
      if (it == records_.end()) return;
      for (auto s = it->second.begin(); s != it->second.end(); ++s) {
        if (s->record != record) continue;
        dropped = std::move(s->record);
        it->second.erase(s);
        break;
      }
      if (it->second.empty()) records_.erase(it);
    }
    changed_.notify_all();
  }

  // Gives a claimed record back to the waits to come.
  void Unclaim(uint32_t id, const std::shared_ptr<Record>& record) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = records_.find(id);
      if (it == records_.end()) return;
      for (Slot& slot : it->second) {
        if (slot.record == record) slot.claimed = false;
      }
    }
    changed_.notify_all();
  }

  bool ClaimAnyLocked(uint32_t* id, std::shared_ptr<Record>* record) {
    for (auto& entry : records_) {
      for (Slot& slot : entry.second) {
        if (slot.claimed) continue;
        slot.claimed = true;
        *id = entry.first;
        *record = slot.record;
        return true;
      }
    }
    return false;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a record was added or removed
  std::unordered_map<uint32_t, std::list<Slot>> records_;
};

}  // namespace runtime

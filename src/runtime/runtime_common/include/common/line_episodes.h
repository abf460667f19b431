// Lines that a caller's loop or a peer's churn may repeat, each worth one log
// line per episode: the first occurrence of a key writes its line, and the
// next one is due only after a quiet time, so that a peer that keeps coming
// back, or a loop of refused calls, costs one line, not one per occurrence.
// The one mechanism for such lines in every library (the listener's
// refusals, the heartbeat service's registrations, a model object's calls
// without a model).
//
// The quiet time runs from the key's last occurrence (kSinceLast: a line per
// episode, an episode ends only after a quiet pause) or from its last line
// (kSinceLine: at most one line per quiet time while the occurrences go on,
// each counting those left out since). At most kMaxKeys keys are remembered
// at once; past that a new key's occurrence is not worth a line of its own.
// Not locked: its owner guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>

namespace runtime {

class LineEpisodes {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Quiet { kSinceLast, kSinceLine };
  static constexpr size_t kMaxKeys = 256;

  LineEpisodes(Clock::duration quiet, Quiet from) : quiet_(quiet), from_(from) {}

  // An occurrence of key at now: true when its line is due; then
  // *left_out (when given) tells the occurrences since the key's last line
  // that were not written.
  bool Due(const std::string& key, Clock::time_point now, uint64_t* left_out = nullptr) {
    const auto it = last_.find(key);
    if (it != last_.end()) {
      Key& k = it->second;
      const bool due = now - (from_ == Quiet::kSinceLast ? k.last : k.line) >= quiet_;
      k.last = now;
      if (!due) {
        ++k.left_out;
        return false;
      }
      if (left_out != nullptr) *left_out = k.left_out;
      k.left_out = 0;
      k.line = now;
      return true;
    }
    if (last_.size() >= kMaxKeys) {
      // Keys quiet for the quiet time end their episodes and make room.
      for (auto k = last_.begin(); k != last_.end();) k = now - k->second.last >= quiet_ ? last_.erase(k) : std::next(k);
      if (last_.size() >= kMaxKeys) return false;
    }
    last_.emplace(key, Key{now, now, 0});
    if (left_out != nullptr) *left_out = 0;
    return true;
  }

 private:
  struct Key {
    Clock::time_point last;  // last occurrence
    Clock::time_point line;  // last line written
    uint64_t left_out;       // occurrences since that line not written
  };
  Clock::duration quiet_;
  Quiet from_;
  std::map<std::string, Key> last_;
};

}  // namespace runtime

// Giving memory back to the system after a burst of work.
//
// The heap keeps the size it once grew to: after many calls served at once, or a long backlog of
// signals worked off, most of it is free again but stays resident. A Burst counts work in progress
// and, when the count falls back to zero after having reached its threshold, hands the heap's free
// pages back to the system. Steady work below the threshold never pays for that.
#pragma once

#include <algorithm>
#include <cstddef>

namespace tarvine {

// Returns the heap's free pages to the system.
void releaseMemory();

class Burst {
 public:
  explicit Burst(std::size_t threshold) : threshold_(threshold) {}

  void begin() { peak_ = std::max(peak_, ++count_); }
  void end() {
    if (--count_ > 0) return;
    if (peak_ >= threshold_) releaseMemory();
    peak_ = 0;
  }
  std::size_t count() const { return count_; }

 private:
  std::size_t threshold_;
  std::size_t count_ = 0;
  std::size_t peak_ = 0;
};

}  // namespace tarvine

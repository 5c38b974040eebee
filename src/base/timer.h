// Timer: a one-shot deadline on the loop's monotonic clock, started when it is made and stopped
// when it is dropped.
#pragma once

#include <chrono>
#include <coroutine>

#include "base/registration.h"
#include "base/task.h"

typedef struct sd_event_source sd_event_source;

namespace tarvine {

class Timer {
 public:
  explicit Timer(std::chrono::microseconds after);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  bool expired() const { return expired_; }
  // Runs `fn` when the timer expires; same rules as CancelToken::onCancel.
  [[nodiscard]] Registration onExpire(std::function<void()> fn) {
    if (expired_) return {};
    return hooks_.add(std::move(fn));
  }

 private:
  static int onTime(sd_event_source* s, uint64_t usec, void* self);

  sd_event_source* source_ = nullptr;
  bool expired_ = false;
  Hooks hooks_;
};

// Suspends the calling task for `d`.
Task<void> sleep(std::chrono::microseconds d);

}  // namespace tarvine

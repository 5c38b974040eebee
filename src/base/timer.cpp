#include "base/timer.h"

#include <systemd/sd-event.h>

#include "base/loop.h"

namespace tarvine {

Timer::Timer(std::chrono::microseconds after) {
  // An accuracy of 1 ms keeps short test deadlines honest; sd-event's default is 250 ms.
  int r = sd_event_add_time_relative(Loop::current().event(), &source_, CLOCK_MONOTONIC,
                                     static_cast<uint64_t>(after.count()), 1000, &Timer::onTime,
                                     this);
  if (r < 0) expired_ = true;  // No timer can be armed: count it as gone off at once.
}

Timer::~Timer() { sd_event_source_disable_unref(source_); }

int Timer::onTime(sd_event_source*, uint64_t, void* self) {
  auto* timer = static_cast<Timer*>(self);
  timer->expired_ = true;
  timer->hooks_.fire();
  return 0;
}

Task<void> sleep(std::chrono::microseconds d) {
  struct Awaiter {
    Timer& timer;
    Registration reg;
    bool await_ready() const { return timer.expired(); }
    void await_suspend(std::coroutine_handle<> h) {
      reg = timer.onExpire([h] { Loop::current().post(h); });
    }
    void await_resume() {}
  };
  Timer timer(d);
  co_await Awaiter{timer, {}};
}

}  // namespace tarvine

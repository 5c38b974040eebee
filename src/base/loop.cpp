#include "base/loop.h"

#include <systemd/sd-event.h>

#include <cassert>
#include <cstring>
#include <utility>

#include "base/task.h"

namespace tarvine {
namespace {
thread_local Loop* currentLoop = nullptr;
}

Loop::Loop() {
  assert(currentLoop == nullptr);
  sd_event_new(&event_);
  sd_event_add_defer(event_, &readySource_, &Loop::onReady, this);
  sd_event_source_set_enabled(readySource_, SD_EVENT_OFF);
  currentLoop = this;
}

Loop::~Loop() {
  // Destroying a frame can release others (a task owns the tasks it awaits), so take one at a time.
  while (!detached_.empty()) {
    void* frame = *detached_.begin();
    detached_.erase(detached_.begin());
    std::coroutine_handle<>::from_address(frame).destroy();
  }
  sd_event_source_unref(readySource_);
  sd_event_unref(event_);
  currentLoop = nullptr;
}

Loop& Loop::current() {
  assert(currentLoop != nullptr);
  return *currentLoop;
}

void Loop::post(std::coroutine_handle<> h) {
  ready_.push_back(h);
  sd_event_source_set_enabled(readySource_, SD_EVENT_ONESHOT);
}

int Loop::onReady(sd_event_source*, void* self) {
  auto* loop = static_cast<Loop*>(self);
  std::vector<std::coroutine_handle<>> batch = std::exchange(loop->ready_, {});
  for (std::coroutine_handle<> h : batch) h.resume();
  return 0;
}

Status Loop::run() {
  // Iterates by hand instead of sd_event_loop: an sd-event loop that was told to exit is finished
  // for good, and it closes the buses attached to it on the way.
  // An exit asked for before the loop runs (a task that ended without suspending) counts.
  while (!exitRequested_) {
    if (int r = sd_event_run(event_, UINT64_MAX); r < 0) return fail(Error(std::strerror(-r)));
  }
  exitRequested_ = false;
  return {};
}

void Loop::exit() { exitRequested_ = true; }

}  // namespace tarvine

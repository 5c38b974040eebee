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
  int r = sd_event_loop(event_);
  if (r < 0) return fail(Error(std::strerror(-r)));
  return {};
}

void Loop::exit() { sd_event_exit(event_, 0); }

}  // namespace tarvine

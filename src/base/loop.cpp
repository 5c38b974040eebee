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
  currentLoop = this;
}

Loop::~Loop() {
  // Destroying a frame can release others (a task owns the tasks it awaits), so take one at a time.
  while (!detached_.empty()) {
    void* frame = *detached_.begin();
    detached_.erase(detached_.begin());
    std::coroutine_handle<>::from_address(frame).destroy();
  }
  sd_event_unref(event_);
  currentLoop = nullptr;
}

Loop& Loop::current() {
  assert(currentLoop != nullptr);
  return *currentLoop;
}

void Loop::post(std::coroutine_handle<> h) {
  ready_.push_back(h);
}

Status Loop::run() {
  // Iterates by hand instead of sd_event_loop: an sd-event loop that was told to exit is finished
  // for good, and it closes the buses attached to it on the way.
  // An exit asked for before the loop runs (a task that ended without suspending) counts.
  //
  // The coroutines posted during an iteration (mostly by the callbacks of that iteration, a reply
  // resuming its caller) are resumed right after it, outside every sd-event callback, which saves
  // an iteration and its poll per resumption. Those they post in turn wait for the next batch,
  // after a poll that does not block, so that events still get their turn.
  while (!exitRequested_) {
    std::vector<std::coroutine_handle<>> batch = std::exchange(ready_, {});
    for (std::coroutine_handle<> h : batch) h.resume();
    if (exitRequested_) break;
    if (int r = sd_event_run(event_, ready_.empty() ? UINT64_MAX : 0); r < 0)
      return fail(Error(std::strerror(-r)));
  }
  exitRequested_ = false;
  return {};
}

void Loop::exit() {
  exitRequested_ = true;
}

}  // namespace tarvine

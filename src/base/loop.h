// The one event loop of a thread: an sd-event loop plus a queue of coroutines ready to resume.
//
// Everything of the service runs on this loop; code between two suspension points is never
// interleaved with other code, which is what stands in for locks.
#pragma once

#include <coroutine>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "base/error.h"

typedef struct sd_event sd_event;
typedef struct sd_event_source sd_event_source;

namespace tarvine {

class Loop {
 public:
  // Makes a new loop the current one of this thread; there is at most one at a time.
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  static Loop& current();
  sd_event* event() const { return event_; }

  // Resumes `h` from the loop soon, never from inside the caller.
  void post(std::coroutine_handle<> h);

  // Runs until `exit` is called; it may run again afterwards.
  Status run();
  void exit();

  // Book-keeping of detached tasks, so frames still suspended when the loop goes are destroyed.
  void adopt(void* frame) { detached_.insert(frame); }
  void release(void* frame) { detached_.erase(frame); }

 private:
  sd_event* event_ = nullptr;
  std::vector<std::coroutine_handle<>> ready_;
  std::unordered_set<void*> detached_;
  bool exitRequested_ = false;
};

}  // namespace tarvine

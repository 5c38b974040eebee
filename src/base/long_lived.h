// A separate heap for what lives as long as a session.
//
// A burst of calls allocates a few kilobytes of frames, messages and arguments for each call in
// flight, and amid them the few objects each call leaves behind: a session's table entries, its
// exported object, its callbacks. Once the burst is over, the short-lived memory is free again,
// but every page that holds one of the survivors stays resident, so a thousand sessions opened at
// once kept several times their own size. Allocated inside a LongLived scope, they come from a
// heap of their own instead, where they lie packed together, and the pages of the burst can go
// back to the system.
//
// The scope covers the current thread only (the loop's). It must not span a suspension point:
// the tasks that ran meanwhile would allocate into the separate heap too. That would waste room
// there, never correctness: any pointer from either heap may be freed anywhere, at any time.
//
// Sanitized builds leave allocation to the sanitizer, so that it sees every object; there the
// scope does nothing.
#pragma once

namespace tarvine {

class LongLived {
 public:
  LongLived();
  ~LongLived();
  LongLived(const LongLived&) = delete;
  LongLived& operator=(const LongLived&) = delete;

  // Whether `p` came from the separate heap.
  static bool holds(const void* p);
  // Whether this build has the separate heap at all.
  static constexpr bool available() {
#ifdef TARVINE_SANITIZED
    return false;
#else
    return true;
#endif
  }
};

}  // namespace tarvine

// Hands the calling task back to the loop, as a bus round trip would; it resumes after everything
// posted before it.
#pragma once

#include <coroutine>

#include "base/loop.h"

namespace tarvine::test {

struct Yield {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const { Loop::current().post(h); }
  void await_resume() const noexcept {}
};

}  // namespace tarvine::test

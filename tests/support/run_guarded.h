// Runs a task on the loop to its end, with a deadline after which the test fails and the process
// aborts, so that a broken test ends instead of hanging the suite.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "base/loop.h"
#include "base/registration.h"
#include "base/task.h"
#include "base/timer.h"

namespace tarvine::test {

template <class T>
T runGuarded(Loop& loop, Task<T> task, std::chrono::seconds deadline) {
  Timer guard(deadline);
  Registration abort = guard.onExpire([] {
    ADD_FAILURE() << "test hung";
    std::abort();
  });
  return runUntilDone(loop, std::move(task));
}

}  // namespace tarvine::test

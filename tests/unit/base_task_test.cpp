// Task, spawn and the loop that runs them.
#include "base/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/channel.h"
#include "base/loop.h"
#include "base/race.h"
#include "base/timer.h"
#include "support/yield.h"

namespace tarvine {
namespace {

using namespace std::chrono_literals;

using test::Yield;

// Counts its own destruction, to see which frames went away.
class Witness {
 public:
  explicit Witness(int& destroyed) : destroyed_(destroyed) {}
  Witness(const Witness&) = delete;
  Witness& operator=(const Witness&) = delete;
  ~Witness() { ++destroyed_; }

 private:
  int& destroyed_;
};

// --- Results: values and void, at once or after suspending, directly or through nested tasks ---

struct ResultCase {
  const char* name;
  int depth;   // tasks awaited inside one another
  int yields;  // turns of the loop the innermost task waits before it ends
};

void PrintTo(const ResultCase& c, std::ostream* os) {
  *os << c.name;
}

// The range of stack addresses the levels of a chain ran at. With symmetric transfer every level
// runs at about the same depth, however long the chain; a plain call per level would show up here
// long before the stack overflows.
class StackSpan {
 public:
  [[gnu::noinline]] void note() {
    auto at = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    low_ = std::min(low_, at);
    high_ = std::max(high_, at);
  }
  std::uintptr_t bytes() const { return high_ - low_; }

 private:
  std::uintptr_t low_ = UINTPTR_MAX;
  std::uintptr_t high_ = 0;
};

Task<int> addDepth(int depth, int yields, int value, StackSpan& span) {
  span.note();
  if (depth > 0) {
    int below = co_await addDepth(depth - 1, yields, value, span);
    span.note();
    co_return below + 1;
  }
  for (int i = 0; i < yields; ++i) co_await Yield{};
  span.note();
  co_return value;
}

Task<void> countLevels(int depth, int yields, int& levels, StackSpan& span) {
  span.note();
  if (depth > 0) co_await countLevels(depth - 1, yields, levels, span);
  for (int i = 0; depth == 0 && i < yields; ++i) co_await Yield{};
  span.note();
  ++levels;
}

// Far less than a chain of 100000 plain calls would take (at least 16 bytes each).
constexpr std::uintptr_t kFlatStack = 64 * 1024;

class TaskResult : public testing::TestWithParam<ResultCase> {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // GCC (seen with 12) cannot make the hand-over a tail call in a coroutine instrumented for
    // use-after-scope, so every level takes stack; builds with
    // -fno-sanitize-address-use-after-scope are fine, but that cannot be told from here.
    if (GetParam().depth > 1000)
      GTEST_SKIP() << "AddressSanitizer's use-after-scope checks keep GCC from tail-calling";
#endif
  }
};

TEST_P(TaskResult, ValueComesBackThroughEveryLevel) {
  const ResultCase& c = GetParam();
  Loop loop;
  StackSpan span;
  EXPECT_EQ(runUntilDone(loop, addDepth(c.depth, c.yields, 7, span)), c.depth + 7);
  EXPECT_LT(span.bytes(), kFlatStack);
}

TEST_P(TaskResult, VoidTaskRunsEveryLevelToItsEnd) {
  const ResultCase& c = GetParam();
  Loop loop;
  int levels = 0;
  StackSpan span;
  runUntilDone(loop, countLevels(c.depth, c.yields, levels, span));
  EXPECT_EQ(levels, c.depth + 1);
  EXPECT_LT(span.bytes(), kFlatStack);
}

// Long chains take stack unless each level hands over by symmetric transfer, both on the way
// down and on the way back up, also when the innermost task is resumed from the loop.
INSTANTIATE_TEST_SUITE_P(
    Runtime, TaskResult,
    testing::Values(ResultCase{"done_before_the_loop_runs", 0, 0},
                    ResultCase{"after_turns_of_the_loop", 0, 3}, ResultCase{"nested", 10, 0},
                    ResultCase{"nested_and_suspended", 10, 2},
                    ResultCase{"chain_of_100000", 100000, 0},
                    ResultCase{"chain_of_100000_resumed_by_the_loop", 100000, 1}),
    [](const auto& info) { return std::string(info.param.name); });

Task<std::unique_ptr<std::string>> makeOwned(std::string text) {
  co_await Yield{};
  co_return std::make_unique<std::string>(std::move(text));
}

Task<std::unique_ptr<std::string>> passOwned() {
  std::unique_ptr<std::string> inner = co_await makeOwned("moved");
  *inner += " twice";
  co_return inner;
}

TEST(Task, MoveOnlyResultIsMovedOut) {
  Loop loop;
  std::unique_ptr<std::string> result = runUntilDone(loop, passOwned());
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(*result, "moved twice");
}

Task<void> markRun(bool& ran, std::unique_ptr<Witness>) {
  ran = true;
  co_return;
}

TEST(Task, StartsOnlyWhenAwaitedAndDroppingItFreesTheFrame) {
  Loop loop;
  bool ran = false;
  int destroyed = 0;
  {
    Task<void> task = markRun(ran, std::make_unique<Witness>(destroyed));
    EXPECT_FALSE(ran);
    Task<void> other = std::move(task);
    EXPECT_EQ(destroyed, 0) << "a moved-from task must not free the frame";
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(destroyed, 1);
}

// --- spawn and post ---------------------------------------------------------------------------

Task<void> record(std::vector<std::string>& steps, std::string name, int yields) {
  steps.push_back(name + " starts");
  for (int i = 0; i < yields; ++i) {
    co_await Yield{};
    steps.push_back(name + " resumed");
  }
}

TEST(Spawn, RunsEagerlyToTheFirstSuspensionAndTheLoopResumesInPostOrder) {
  Loop loop;
  std::vector<std::string> steps;
  spawn(record(steps, "a", 2));
  spawn(record(steps, "b", 1));
  EXPECT_EQ(steps, (std::vector<std::string>{"a starts", "b starts"}))
      << "a posted task must not resume inside the call that posts it";
  runUntilDone(loop, [](std::vector<std::string>& steps) -> Task<void> {
    co_await Yield{};
    co_await Yield{};
    steps.push_back("main done");
  }(steps));
  EXPECT_EQ(steps, (std::vector<std::string>{"a starts", "b starts", "a resumed", "b resumed",
                                             "a resumed", "main done"}));
}

TEST(Spawn, TaskThatNeverSuspendsEndsAndFreesItsFrameAtOnce) {
  Loop loop;
  std::vector<std::string> steps;
  int destroyed = 0;
  spawn([](std::vector<std::string>& steps, int& destroyed) -> Task<void> {
    Witness witness(destroyed);
    co_await record(steps, "inner", 0);
  }(steps, destroyed));
  EXPECT_EQ(steps, (std::vector<std::string>{"inner starts"}));
  EXPECT_EQ(destroyed, 1);
}

TEST(Loop, RunsAgainAfterAnExit) {
  Loop loop;
  StackSpan span;
  std::vector<std::string> steps;
  spawn(record(steps, "spawned", 2));  // suspended across the runs
  EXPECT_EQ(runUntilDone(loop, addDepth(2, 1, 1, span)), 3);
  // Ends before the loop runs: its exit ends this run at once and must not leak into the next.
  EXPECT_EQ(runUntilDone(loop, addDepth(0, 0, 5, span)), 5);
  EXPECT_EQ(runUntilDone(loop, addDepth(1, 3, 1, span)), 2);
  EXPECT_EQ(steps,
            (std::vector<std::string>{"spawned starts", "spawned resumed", "spawned resumed"}));
}

TEST(Loop, TaskPostingItselfManyTimesFinishes) {
  Loop loop;
  int turns = runUntilDone(loop, []() -> Task<int> {
    int n = 0;
    for (; n < 10000; ++n) co_await Yield{};
    co_return n;
  }());
  EXPECT_EQ(turns, 10000);
}

// --- A loop that goes away destroys the frames of spawned tasks still suspended ---------------

struct Sources {
  CancelToken token;
  Channel<int> channel{1};
};

struct SuspendCase {
  const char* name;
  Task<void> (*suspend)(Sources&);
};

void PrintTo(const SuspendCase& c, std::ostream* os) {
  *os << c.name;
}

Task<void> inner(Sources& sources, int& destroyed, Task<void> (*suspend)(Sources&)) {
  Witness witness(destroyed);
  co_await suspend(sources);
}

Task<void> outer(Sources& sources, int& destroyed, Task<void> (*suspend)(Sources&)) {
  Witness witness(destroyed);
  co_await inner(sources, destroyed, suspend);
}

class LoopTeardown : public testing::TestWithParam<SuspendCase> {};

TEST_P(LoopTeardown, DestroysEveryFrameOfSuspendedTasks) {
  Sources sources;
  int destroyed = 0;
  {
    Loop loop;
    spawn(outer(sources, destroyed, GetParam().suspend));
    spawn(outer(sources, destroyed, GetParam().suspend));
    runUntilDone(loop, []() -> Task<void> {
      co_await Yield{};
      co_await Yield{};
    }());
    EXPECT_EQ(destroyed, 0) << "the tasks must still be suspended when the loop ends";
  }
  EXPECT_EQ(destroyed, 4);
  // Their hooks went with them: firing the sources now must reach nobody (with no loop left, a
  // hook still in place would crash on Loop::current()).
  sources.token.cancel();
  EXPECT_TRUE(sources.channel.trySend(1));
}

INSTANTIATE_TEST_SUITE_P(
    Runtime, LoopTeardown,
    testing::Values(SuspendCase{"waiting_on_a_token",
                                [](Sources& s) -> Task<void> { co_await s.token.wait(); }},
                    SuspendCase{
                        "receiving_from_an_empty_channel",
                        [](Sources& s) -> Task<void> { (void)co_await s.channel.receive(); }},
                    SuspendCase{"sleeping", [](Sources&) -> Task<void> { co_await sleep(1h); }},
                    SuspendCase{"racing",
                                [](Sources& s) -> Task<void> {
                                  Timer timer(1h);
                                  (void)co_await race(s.token, timer, s.channel);
                                }},
                    SuspendCase{"posted_but_not_yet_resumed",
                                [](Sources&) -> Task<void> {
                                  for (;;) co_await Yield{};
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvine

// CancelToken, its registrations, and the stop signals that cancel one.
#include "base/cancel.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/loop.h"
#include "base/registration.h"
#include "base/stop_signals.h"
#include "base/task.h"

namespace tarvine {
namespace {

// Hands the calling task back to the loop; it resumes after everything posted before it.
struct Yield {
  bool await_ready() const noexcept { return false; }
  // Posting queues the task behind everything already posted, so tasks spawned earlier run before
  // it resumes.
  void await_suspend(std::coroutine_handle<> h) const { Loop::current().post(h); }
  void await_resume() const noexcept {}
};

// --- Waiters ----------------------------------------------------------------------------------

struct CancelCase {
  const char* name;
  // 0 means the original token itself is cancelled.
  int copies;  // the token is cancelled through a copy of a copy ... this deep
  int times;   // how often cancel() is called
};

void PrintTo(const CancelCase& c, std::ostream* os) {
  *os << c.name;
}

class TokenCancel : public testing::TestWithParam<CancelCase> {};

TEST_P(TokenCancel, WakesEveryWaiterExactlyOnce) {
  const CancelCase& c = GetParam();
  Loop loop;
  CancelToken token;
  std::vector<int> woken(5, 0);
  for (int& count : woken) {
    // The token is a by-value coroutine parameter, so each frame holds its own copy; count refers
    // into woken, which outlives the loop run.
    spawn([](CancelToken token, int& count) -> Task<void> {
      co_await token.wait();
      ++count;
    }(token, count));
  }
  runUntilDone(loop, [&]() -> Task<void> {
    // Lets all five waiters reach token.wait() before the check.
    co_await Yield{};
    EXPECT_EQ(woken, std::vector<int>(5, 0)) << "no waiter may pass before the cancel";
    // With copies 3, chain holds the token and three nested copies, and the cancel goes through
    // the last one.
    std::vector<CancelToken> chain{token};
    for (int i = 0; i < c.copies; ++i) chain.push_back(CancelToken(chain.back()));
    for (int i = 0; i < c.times; ++i) chain.back().cancel();
    // Two yields let the waiters that the cancel resumed run before the checks.
    co_await Yield{};
    co_await Yield{};
    co_await token.wait();  // passes at once now
  }());
  EXPECT_TRUE(token.cancelled());
  // Still exactly 1 each for times 3, so a repeated cancel wakes no one again.
  EXPECT_EQ(woken, std::vector<int>(5, 1));
}

// The name lambda gives test names such as
// Runtime/TokenCancel.WakesEveryWaiterExactlyOnce/through_copies.
INSTANTIATE_TEST_SUITE_P(Runtime, TokenCancel,
                         testing::Values(CancelCase{"once", 0, 1}, CancelCase{"three_times", 0, 3},
                                         CancelCase{"through_copies", 3, 1},
                                         CancelCase{"through_copies_twice", 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CancelToken, CopiesShareStateAndFreshTokensDoNot) {
  // copy shares the token's state; other is independent.
  CancelToken token;
  CancelToken copy = token;
  CancelToken other;
  std::vector<std::string> ran;
  Registration onOriginal = token.onCancel([&] { ran.push_back("original"); });
  Registration onOther = other.onCancel([&] { ran.push_back("other"); });
  copy.cancel();
  EXPECT_TRUE(token.cancelled());
  EXPECT_FALSE(other.cancelled());
  EXPECT_EQ(ran, std::vector<std::string>{"original"});
  // A cancelled token reports errCanceled, with the message below.
  EXPECT_TRUE(is(token.error(), errCanceled));
  EXPECT_EQ(token.error().message(), "context canceled");
}

TEST(CancelToken, OnCancelAfterCancelKeepsNothing) {
  CancelToken token;
  token.cancel();
  // The test owns one reference; a stored callback would hold a second.
  auto held = std::make_shared<int>(0);
  {
    Registration reg = token.onCancel([held] { ++*held; });
    EXPECT_EQ(held.use_count(), 1) << "the callback must not be stored";
  }
  // held still being 0 shows that neither this cancel nor the earlier onCancel ran the callback.
  token.cancel();
  EXPECT_EQ(*held, 0);
}

TEST(Registration, OutlivingItsTokenIsHarmless) {
  Registration reg;
  {
    CancelToken token;
    // The token dies first; resetting the registration afterwards, twice, must do nothing.
    reg = token.onCancel([] { FAIL() << "never cancelled"; });
  }
  reg.reset();
  reg.reset();
}

// A channel's freed slot wakes one waiting sender, not the whole line of them.
TEST(Hooks, FireOneRunsOnlyTheOldestCallbackStillRegistered) {
  Hooks hooks;
  std::vector<std::string> ran;
  Registration a = hooks.add([&] { ran.push_back("a"); });
  Registration b = hooks.add([&] { ran.push_back("b"); });
  Registration c = hooks.add([&] { ran.push_back("c"); });
  a.reset();
  // a was reset, so the first fireOne runs b. The next runs c, and the third finds nothing left to
  // run.
  hooks.fireOne();
  EXPECT_EQ(ran, std::vector<std::string>{"b"});
  hooks.fireOne();
  hooks.fireOne();
  EXPECT_EQ(ran, (std::vector<std::string>{"b", "c"}));
}

// --- Dropping registrations, before and during cancel -----------------------------------------

// Callbacks named a, b, c, ... that record their name when run; a case arranges them and may drop
// some, before or during the cancel.
class Callbacks {
 public:
  // token_ is a copy and shares the test token's state.
  explicit Callbacks(const CancelToken& token) : token_(token) {}

  void add(const std::string& name, std::function<void()> also = {}) {
    // The callback captures this, so Callbacks must outlive the cancel. also runs after the name
    // is recorded.
    regs[name] = std::make_unique<Registration>(token_.onCancel([this, name, also] {
      ran.push_back(name);
      if (also) also();
    }));
  }

  // unique_ptr entries let a callback erase one, destroying that Registration, while the cancel
  // runs.
  std::map<std::string, std::unique_ptr<Registration>> regs;
  std::vector<std::string> ran;

 private:
  CancelToken token_;
};

struct DropCase {
  const char* name;
  std::function<void(Callbacks&, const CancelToken&)> arrange;
  std::vector<std::string> ran;
};

void PrintTo(const DropCase& c, std::ostream* os) {
  *os << c.name;
}

class RegistrationDrop : public testing::TestWithParam<DropCase> {};

TEST_P(RegistrationDrop, DroppedCallbacksNeverRunTheOthersRunOnceInOrder) {
  CancelToken token;
  Callbacks callbacks(token);
  // arrange may drop or replace registrations before the cancel, or add callbacks that drop others
  // during it.
  GetParam().arrange(callbacks, token);
  token.cancel();
  // A second cancel must add nothing to ran.
  token.cancel();
  EXPECT_EQ(callbacks.ran, GetParam().ran);
}

using Names = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(Runtime, RegistrationDrop,
                         testing::Values(DropCase{"none_dropped",
                                                  [](Callbacks& cb, const CancelToken&) {
                                                    cb.add("a");
                                                    cb.add("b");
                                                    cb.add("c");
                                                  },
                                                  Names{"a", "b", "c"}},
                                         DropCase{"reset_before",
                                                  [](Callbacks& cb, const CancelToken&) {
                                                    cb.add("a");
                                                    cb.add("b");
                                                    cb.add("c");
                                                    // reset leaves the entry in the map;
                                                    // destroyed_before erases it instead.
                                                    cb.regs["b"]->reset();
                                                  },
                                                  Names{"a", "c"}},
                                         DropCase{"destroyed_before",
                                                  [](Callbacks& cb, const CancelToken&) {
                                                    cb.add("a");
                                                    cb.add("b");
                                                    cb.add("c");
                                                    cb.regs.erase("b");
                                                  },
                                                  Names{"a", "c"}},
                                         DropCase{"replaced_by_a_later_one",
                                                  [](Callbacks& cb, const CancelToken& token) {
                                                    cb.add("a");
                                                    cb.add("b");
                                                    cb.add("c");
                                                    *cb.regs["b"] = token.onCancel(
                                                        [&cb] { cb.ran.push_back("b2"); });
                                                  },
                                                  Names{"a", "c", "b2"}},
                                         DropCase{"reset_by_an_earlier_callback",
                                                  [](Callbacks& cb, const CancelToken&) {
                                                    // a runs first and resets b before its turn, so b is
                                                    // skipped.
                                                    cb.add("a", [&cb] { cb.regs["b"]->reset(); });
                                                    cb.add("b");
                                                    cb.add("c");
                                                  },
                                                  Names{"a", "c"}},
                                         DropCase{"destroyed_by_an_earlier_callback",
                                                  [](Callbacks& cb, const CancelToken&) {
                                                    // Erasing c destroys its Registration in the middle
                                                    // of the cancel.
                                                    cb.add("a", [&cb] { cb.regs.erase("c"); });
                                                    cb.add("b");
                                                    cb.add("c");
                                                  },
                                                  Names{"a", "b"}},
                                         DropCase{"reset_by_a_later_callback_after_it_ran",
                                                  [](Callbacks& cb, const CancelToken&) {
                                                    cb.add("a");
                                                    cb.add("b");
                                                    // a has already run; resetting it now must neither
                                                    // undo it nor run it again.
                                                    cb.add("c", [&cb] { cb.regs["a"]->reset(); });
                                                  },
                                                  Names{"a", "b", "c"}},
                                         DropCase{"reset_by_itself",
                                                  [](Callbacks& cb, const CancelToken&) {
                                                    cb.add("a");
                                                    // b resets its own registration while running; c
                                                    // still runs.
                                                    cb.add("b", [&cb] { cb.regs["b"]->reset(); });
                                                    cb.add("c");
                                                  },
                                                  Names{"a", "b", "c"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Stop signals -----------------------------------------------------------------------------
// Each case runs in a forked child (a death test), so a signal that does end a process ends only
// the child. A child reports failures on standard error and with its exit code.

[[noreturn]] void finish(bool ok, const char* what) {
  // std::_Exit skips destructors and atexit handlers, so the exit code alone carries the result
  // out of the death-test child.
  if (!ok) std::fprintf(stderr, "failed: %s\n", what);
  std::_Exit(ok ? 0 : 1);
}

bool pending(int signal) {
  sigset_t set;
  // sigpending reports signals that were raised while blocked and not yet delivered.
  sigpending(&set);
  return sigismember(&set, signal) == 1;
}

bool blocked(int signal) {
  sigset_t set;
  // SIG_BLOCK with a null set changes nothing and only reads the current mask.
  sigprocmask(SIG_BLOCK, nullptr, &set);
  return sigismember(&set, signal) == 1;
}

class StopSignalsDeathTest : public testing::TestWithParam<int> {};

void cancelsTheToken(int signal) {
  Loop loop;
  CancelToken stop;
  StopSignals signals(stop);
  runUntilDone(loop, [](CancelToken stop, int signal) -> Task<void> {
    co_await Yield{};
    // Raised inside the loop. The child survives only if StopSignals takes the signal and cancels
    // stop, which lets the wait below return.
    raise(signal);
    co_await stop.wait();
  }(stop, signal));
  finish(stop.cancelled(), "the token is cancelled");
}

TEST_P(StopSignalsDeathTest, SignalCancelsTheTokenAndTheProcessLives) {
  // EXPECT_EXIT forks a child; "" accepts any standard error.
  EXPECT_EXIT(cancelsTheToken(GetParam()), testing::ExitedWithCode(0), "");
}

void laterSignalsAreDiscarded(int signal) {
  Loop loop;
  CancelToken stop;
  StopSignals signals(stop);
  // Raised before the loop runs; the wait must still find the token cancelled.
  raise(signal);
  runUntilDone(loop, [](CancelToken stop) -> Task<void> { co_await stop.wait(); }(stop));
  raise(SIGINT);
  raise(SIGTERM);
  // After the first signal, later ones must stay pending instead of being handled or ending the
  // process.
  if (!pending(SIGINT) || !pending(SIGTERM)) finish(false, "the second signals are pending");
  // release must clear pending signals; otherwise unblocking would deliver them with their default
  // action and end the child.
  signals.release();
  if (pending(SIGINT) || pending(SIGTERM)) finish(false, "nothing is pending after release");
  finish(!blocked(SIGINT) && !blocked(SIGTERM), "both signals are unblocked again");
}

TEST_P(StopSignalsDeathTest, ReleaseDiscardsSignalsStillPending) {
  EXPECT_EXIT(laterSignalsAreDiscarded(GetParam()), testing::ExitedWithCode(0), "");
}

void signalAfterRelease(int signal, bool byDestructor) {
  Loop loop;
  CancelToken stop;
  {
    StopSignals signals(stop);
    // byDestructor false releases explicitly and then also runs the destructor; true relies on the
    // destructor alone.
    if (!byDestructor) signals.release();
  }
  // The default action of SIGTERM and SIGINT ends the process, so reaching finish means failure.
  raise(signal);
  finish(false, "the signal ends the process");
}

TEST_P(StopSignalsDeathTest, DefaultHandlingIsBackAfterRelease) {
  EXPECT_EXIT(signalAfterRelease(GetParam(), false), testing::KilledBySignal(GetParam()), "");
}

TEST_P(StopSignalsDeathTest, DefaultHandlingIsBackAfterDestruction) {
  EXPECT_EXIT(signalAfterRelease(GetParam(), true), testing::KilledBySignal(GetParam()), "");
}

INSTANTIATE_TEST_SUITE_P(Runtime, StopSignalsDeathTest, testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace tarvine

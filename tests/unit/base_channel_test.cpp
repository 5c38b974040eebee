// Channel, Timer and the race of a token, a timer and a channel.
#include "base/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/loop.h"
#include "base/race.h"
#include "base/task.h"
#include "base/timer.h"
#include "support/yield.h"

namespace tarvine {
namespace {

using namespace std::chrono_literals;

using test::Yield;

// Suspends on Yield n times in a row, giving the loop n turns to run other ready tasks before the
// caller continues; with n <= 0 it returns without suspending.
Task<void> turns(int n) {
  for (int i = 0; i < n; ++i) co_await Yield{};
}

// --- Channel ----------------------------------------------------------------------------------

class ChannelCapacity : public testing::TestWithParam<std::size_t> {};

// With capacity 3, values 0, 1 and 2 fill the channel. Receiving 0 frees one slot for -2, and
// draining then gives 1, 2, -2, which shows first-in first-out order. With capacity 0 no send
// succeeds and both lists stay empty.
TEST_P(ChannelCapacity, TrySendFillsExactlyTheCapacityInOrder) {
  const std::size_t capacity = GetParam();
  Channel<int> channel(capacity);
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_TRUE(channel.trySend(static_cast<int>(i)));
  EXPECT_FALSE(channel.trySend(-1)) << "full";
  EXPECT_EQ(channel.size(), capacity);
  if (capacity > 0) {
    EXPECT_EQ(channel.tryReceive(), 0);
    EXPECT_TRUE(channel.trySend(-2)) << "room again after a receive";
    EXPECT_FALSE(channel.trySend(-3));
  }
  std::vector<int> drained;
  while (auto value = channel.tryReceive()) drained.push_back(*value);
  std::vector<int> expected;
  for (std::size_t i = 1; i < capacity; ++i) expected.push_back(static_cast<int>(i));
  if (capacity > 0) expected.push_back(-2);
  EXPECT_EQ(drained, expected);
}

// Capacity 0 is included so that a channel with no slots is shown to refuse every trySend.
INSTANTIATE_TEST_SUITE_P(Runtime, ChannelCapacity, testing::Values(0u, 1u, 3u));

TEST(Channel, SendWaitsForRoomAndSendersGetInInTheirOrder) {
  Loop loop;
  // A move-only element type checks that send and receive move values rather than copy them.
  Channel<std::unique_ptr<int>> channel(1);
  EXPECT_TRUE(channel.trySend(std::make_unique<int>(0)));
  std::vector<int> sent;
  for (int i = 1; i <= 3; ++i) {
    spawn([](Channel<std::unique_ptr<int>>& channel, int i, std::vector<int>& sent) -> Task<void> {
      // send yields true only once the value has been taken into the channel; the senders are
      // spawned in order 1, 2, 3.
      if (co_await channel.send(std::make_unique<int>(i))) sent.push_back(i);
    }(channel, i, sent));
  }
  // spawn runs each sender until it first suspends; the channel already holds 0, so all three
  // suspend in send.
  EXPECT_TRUE(sent.empty()) << "no room: every sender waits";
  std::vector<int> received = runUntilDone(loop, [&]() -> Task<std::vector<int>> {
    // Two loop turns without a receive must admit no waiting sender, so room only appears through
    // receiving.
    co_await turns(2);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(channel.size(), 1u);
    std::vector<int> received;
    // Four receives: the value 0 put in by trySend, then one value from each waiting sender. Each
    // receive frees the slot that lets the next sender in, in the order they began waiting.
    for (int i = 0; i < 4; ++i) {
      std::optional<std::unique_ptr<int>> value = co_await channel.receive();
      if (value && *value) received.push_back(**value);
    }
    co_return received;
  }());
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sent, (std::vector<int>{1, 2, 3}));
}

TEST(Channel, ReceiveWaitsForAValueAndIsResumedFromTheLoop) {
  Loop loop;
  Channel<std::string> channel(2);
  // Stays empty until the spawned receiver is resumed, which shows when the handoff happens.
  std::optional<std::string> got;
  spawn([](Channel<std::string>& channel, std::optional<std::string>& got) -> Task<void> {
    got = co_await channel.receive();
  }(channel, got));
  runUntilDone(loop, [&]() -> Task<void> {
    co_await turns(2);
    EXPECT_FALSE(got.has_value()) << "nothing sent yet";
    EXPECT_TRUE(channel.trySend("hello"));
    EXPECT_FALSE(got.has_value()) << "the receiver must not run inside trySend";
    // One turn lets the loop resume the receiver that trySend woke.
    co_await Yield{};
  }());
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(channel.size(), 0u);
}

TEST(Channel, CloseFailsWaitingSendersAndReceiversDrainWhatIsLeft) {
  Loop loop;
  Channel<int> channel(2);
  EXPECT_TRUE(channel.trySend(1));
  EXPECT_TRUE(channel.trySend(2));
  // nullopt means the sender was never resumed, which differs from a send that failed with false.
  std::vector<std::optional<bool>> sent(2);
  for (int i = 0; i < 2; ++i) {
    spawn([](Channel<int>& channel, std::optional<bool>& sent) -> Task<void> {
      // Both senders wait, because the two slots were filled by the trySend calls above.
      sent = co_await channel.send(9);
    }(channel, sent[i]));
  }
  std::vector<std::optional<int>> received =
      runUntilDone(loop, [&]() -> Task<std::vector<std::optional<int>>> {
        co_await Yield{};
        channel.close();
        co_await Yield{};
        EXPECT_FALSE(channel.trySend(3)) << "closed";
        // Once closed, a send is refused rather than left waiting.
        EXPECT_FALSE(co_await channel.send(4)) << "closed";
        std::vector<std::optional<int>> received;
        // The two buffered values are still delivered after close; only once they are gone does
        // receive return nullopt.
        for (int i = 0; i < 4; ++i) received.push_back(co_await channel.receive());
        co_return received;
      }());
  EXPECT_EQ(sent, (std::vector<std::optional<bool>>{false, false}));
  EXPECT_EQ(received, (std::vector<std::optional<int>>{1, 2, std::nullopt, std::nullopt}));
}

TEST(Channel, CloseWakesWaitingReceiversWithNothing) {
  Loop loop;
  Channel<int> channel(1);
  // The outer optional records whether the receiver was resumed at all; the inner one is what
  // receive returned, nullopt after close.
  std::vector<std::optional<std::optional<int>>> got(3);
  for (auto& slot : got) {
    spawn([](Channel<int>& channel, std::optional<std::optional<int>>& slot) -> Task<void> {
      slot = co_await channel.receive();
    }(channel, slot));
  }
  runUntilDone(loop, [&]() -> Task<void> {
    co_await Yield{};
    channel.close();
    // The extra turns let every woken receiver run and store its result before the slots are
    // checked.
    co_await Yield{};
    co_await Yield{};
  }());
  for (const auto& slot : got) {
    ASSERT_TRUE(slot.has_value()) << "every receiver is woken";
    EXPECT_EQ(*slot, std::nullopt);
  }
}

// --- Timer and sleep --------------------------------------------------------------------------

TEST(Sleep, ShorterSleepEndsFirst) {
  Loop loop;
  // Two slots let both sleepers use trySend without a receiver already waiting, so neither result
  // needs checking.
  Channel<std::string> done(2);
  auto sleeper = [](Channel<std::string>& done, std::chrono::milliseconds d,
                    std::string name) -> Task<void> {
    co_await sleep(d);
    (void)done.trySend(std::move(name));
  };
  // The slow sleeper is spawned first, so the order seen can come only from the deadlines, not
  // from spawn order.
  spawn(sleeper(done, 100ms, "slow"));
  spawn(sleeper(done, 5ms, "fast"));
  std::vector<std::string> order = runUntilDone(loop, [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> order;
    for (int i = 0; i < 2; ++i) order.push_back(*co_await done.receive());
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

// `runs` is how many times the onExpire callback is expected to run for this case.
struct TimerHookCase {
  const char* name;
  bool dropRegistration;
  bool dropTimer;
  int runs;
};

void PrintTo(const TimerHookCase& c, std::ostream* os) {
  *os << c.name;
}

class TimerHook : public testing::TestWithParam<TimerHookCase> {};

TEST_P(TimerHook, RunsOnceUnlessDropped) {
  const TimerHookCase& c = GetParam();
  Loop loop;
  int runs = 0;
  bool expired = runUntilDone(loop, [&]() -> Task<bool> {
    auto timer = std::make_unique<Timer>(1ms);
    // The callback stays hooked only while both the Registration and the Timer live; resetting
    // either one must keep it from running.
    Registration reg = timer->onExpire([&] { ++runs; });
    if (c.dropRegistration) reg.reset();
    if (c.dropTimer) timer.reset();
    // 20 ms is far past the 1 ms deadline, so an expiry that will happen has happened by now.
    co_await sleep(20ms);  // made later and longer: ends after the timer above
    // Reports false when the timer was destroyed, which is what the second check expects in the
    // timer_dropped case.
    co_return timer && timer->expired();
  }());
  EXPECT_EQ(runs, c.runs);
  EXPECT_EQ(expired, !c.dropTimer);
}

INSTANTIATE_TEST_SUITE_P(Runtime, TimerHook,
                         testing::Values(TimerHookCase{"kept", false, false, 1},
                                         TimerHookCase{"registration_dropped", true, false, 0},
                                         TimerHookCase{"timer_dropped", false, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Timer, OnExpireAfterExpiryKeepsNothing) {
  Loop loop;
  auto held = std::make_shared<int>(0);
  runUntilDone(loop, [&]() -> Task<void> {
    // A zero delay makes the timer due at the first chance the loop gets.
    Timer timer(0us);
    co_await sleep(5ms);
    EXPECT_TRUE(timer.expired());
    Registration reg = timer.onExpire([held] { ++*held; });
    // The lambda's copy of `held` would raise the count to 2 if it were kept; 1 means only the
    // outer pointer remains.
    EXPECT_EQ(held.use_count(), 1) << "the callback must not be stored";
  }());
  // Stays 0, so registering on an already expired timer neither runs the callback nor stores it.
  EXPECT_EQ(*held, 0);
}

// --- race -------------------------------------------------------------------------------------

enum class Trigger { cancel, expire, send, close, stealThenCancel };

// Names which source `fire` triggers and which winner and value the race must report.
struct RaceCase {
  const char* name;
  Trigger trigger;
  Winner winner;
  std::optional<int> value;
};

void PrintTo(const RaceCase& c, std::ostream* os) {
  *os << c.name;
}

// What happens to the sources once the race waits.
Task<void> fire(Trigger trigger, CancelToken token, Channel<int>& channel) {
  // Yields first so the race has already suspended on all three sources before any of them fires.
  co_await Yield{};
  switch (trigger) {
    case Trigger::cancel:
      token.cancel();
      break;
    case Trigger::expire:
      // Nothing fires here: for this trigger the test gives the timer a 1 ms deadline.
      break;  // the race's own short timer
    case Trigger::send:
      (void)channel.trySend(7);
      break;
    case Trigger::close:
      channel.close();
      break;
    case Trigger::stealThenCancel:
      // Another receiver takes the value before the race gets to it: the race must keep waiting.
      (void)channel.trySend(7);
      (void)channel.tryReceive();
      // Three turns let a race that wrongly woke for the stolen value finish first; the race must
      // still end with the token as winner.
      co_await turns(3);
      token.cancel();
      break;
  }
}

class RaceFirst : public testing::TestWithParam<RaceCase> {};

TEST_P(RaceFirst, WinsAndTheLosersAreUnhooked) {
  const RaceCase& c = GetParam();
  Loop loop;
  CancelToken token;
  Channel<int> channel(2);
  // The loser timer stays far enough away that only a stalled machine could let it win.
  const auto timeout = c.trigger == Trigger::expire ? 1ms : 200ms;
  RaceResult<int> result = runUntilDone(loop, [&]() -> Task<RaceResult<int>> {
    Timer timer(timeout);
    spawn(fire(c.trigger, token, channel));
    // The race must report one winner and, for the channel, the value received (nullopt when
    // closed).
    RaceResult<int> result = co_await race(token, timer, channel);
    // Fire every source now; none may reach the race that is over (a hook left behind would run
    // on the race's freed frame, which AddressSanitizer reports).
    token.cancel();
    (void)channel.trySend(8);
    // Waits until the timer has surely expired as well, so any expiry hook still attached would
    // have had its chance to run.
    co_await sleep(timeout + 50ms);
    EXPECT_TRUE(timer.expired());
    // Extra turns let any wakeup queued by the firings above reach the loop.
    co_await turns(2);
    co_return result;
  }());
  EXPECT_EQ(result.winner, c.winner);
  EXPECT_EQ(result.value, c.value);
  // A closed channel refused the trySend of 8, so it is empty. Otherwise 8 is its only value: the
  // race took 7 in the send case, and the steal case's receiver took 7 there.
  if (channel.closed()) {
    EXPECT_EQ(channel.size(), 0u);
  } else {
    EXPECT_EQ(channel.size(), 1u) << "a value sent after the race stays in the channel";
    EXPECT_EQ(channel.tryReceive(), 8);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runtime, RaceFirst,
    testing::Values(RaceCase{"token", Trigger::cancel, Winner::token, std::nullopt},
                    RaceCase{"timer", Trigger::expire, Winner::timer, std::nullopt},
                    RaceCase{"channel", Trigger::send, Winner::channel, 7},
                    RaceCase{"channel_closed", Trigger::close, Winner::channel, std::nullopt},
                    RaceCase{"token_after_a_stolen_value", Trigger::stealThenCancel, Winner::token,
                             std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The ready states to set up before the race starts; `values` go into the channel in order.
struct ReadyCase {
  const char* name;
  bool cancelled;
  bool expired;
  std::vector<int> values;
  bool closed;
  Winner winner;
  std::optional<int> value;
};

void PrintTo(const ReadyCase& c, std::ostream* os) {
  *os << c.name;
}

class RaceReady : public testing::TestWithParam<ReadyCase> {};

TEST_P(RaceReady, WinsWithoutWaiting) {
  const ReadyCase& c = GetParam();
  Loop loop;
  CancelToken token;
  Channel<int> channel(2);
  std::optional<RaceResult<int>> result =
      runUntilDone(loop, [&]() -> Task<std::optional<RaceResult<int>>> {
        // One hour stays in the future for the whole test; a zero delay makes the timer due at
        // once.
        Timer timer(c.expired ? 0us : std::chrono::microseconds(1h));
        // Sleeping lets the zero-delay timer actually expire before the race looks at it.
        if (c.expired) co_await sleep(5ms);
        if (c.cancelled) token.cancel();
        // At most two values, which fit the channel's two slots.
        for (int v : c.values) (void)channel.trySend(v);
        if (c.closed) channel.close();
        std::optional<RaceResult<int>> result;
        // spawn runs the race up to its first suspension; a ready source means there is none.
        spawn([](CancelToken token, Timer& timer, Channel<int>& channel,
                 std::optional<RaceResult<int>>& result) -> Task<void> {
          result = co_await race(token, timer, channel);
        }(token, timer, channel, result));
        // Set right after spawn returns, which is only possible if the race never suspended.
        EXPECT_TRUE(result.has_value()) << "the race must not wait";
        co_return result;
      }());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->winner, c.winner);
  EXPECT_EQ(result->value, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Runtime, RaceReady,
    testing::Values(
        ReadyCase{"token_cancelled", true, false, {}, false, Winner::token, std::nullopt},
        ReadyCase{"timer_expired", false, true, {}, false, Winner::timer, std::nullopt},
        ReadyCase{"value_in_channel", false, false, {4, 5}, false, Winner::channel, 4},
        ReadyCase{"channel_closed_with_a_value", false, false, {4}, true, Winner::channel, 4},
        ReadyCase{
            "channel_closed_and_empty", false, false, {}, true, Winner::channel, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The channel and the token fire in the same turn; a race that let both resume it would run the
// code after co_await twice.
TEST(Race, SeveralSourcesFiringTogetherResumeItOnce) {
  Loop loop;
  CancelToken token;
  Channel<int> channel(2);
  int resumed = 0;
  RaceResult<int> result = runUntilDone(loop, [&]() -> Task<RaceResult<int>> {
    Timer timer(1h);
    spawn([](CancelToken token, Channel<int>& channel) -> Task<void> {
      co_await Yield{};
      (void)channel.trySend(7);
      token.cancel();
    }(token, channel));
    RaceResult<int> result = co_await race(token, timer, channel);
    ++resumed;
    // Gives a second, wrong resumption time to happen before `resumed` is checked.
    co_await turns(3);
    co_return result;
  }());
  EXPECT_EQ(resumed, 1);
  // Either may win; the channel keeps its value unless the channel won it.
  if (result.winner == Winner::channel) {
    EXPECT_EQ(result.value, 7);
    EXPECT_EQ(channel.size(), 0u);
  } else {
    EXPECT_EQ(result.winner, Winner::token);
    // The token won, so 7 must still be waiting in the channel.
    EXPECT_EQ(channel.tryReceive(), 7);
  }
}

}  // namespace
}  // namespace tarvine

// The client's subscription and signal routing against a fake Mutter: only Mutter's current owner
// is heard, its cost in questions to the bus daemon, closed-callbacks run once or never, and a
// flood of foreign signals neither loses a node id nor holds up the connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bus/mutter_fixture.h"
#include "mutter/names.h"
#include "support/bus_monitor.h"

namespace Mutter::test {
namespace {

using tarvine::Result;
using tarvine::bus::Signal;
using tarvine::test::BusMonitor;
using tarvine::test::FakeStream;

const std::string kClosedName = "org.gnome.Mutter.ScreenCast.Session.Closed";
const std::string kAddedName = "org.gnome.Mutter.ScreenCast.Stream.PipeWireStreamAdded";

using RoutingTest = MutterTest;

TEST_F(RoutingTest, TheDaemonsNoticeOfANewNameIsDroppedWithARecord) {
  auto owned = run(conn->requestName("org.tarvine.Test.Service", 4));
  ASSERT_TRUE(owned) << owned.error().message();
  routed();
  EXPECT_EQ(dropped("org.freedesktop.DBus", "org.freedesktop.DBus.NameAcquired"), 1u);
  const auto records = logs.records(kWarning);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front(),
            "level=WARN msg=\"signal not from mutter dropped\" sender=org.freedesktop.DBus "
            "name=org.freedesktop.DBus.NameAcquired");
}

// A peer that imitates Mutter's signals reaches neither a callback nor a waiting recording.
TEST_F(RoutingTest, ForeignMutterSignalsReachNothing) {
  for (const char* interface : {kSessionInterface, kStreamInterface}) {
    auto added = run(conn->addMatch(std::string("type='signal',interface='") + interface + "'"));
    ASSERT_TRUE(added) << added.error().message();
  }
  fake->announcing.automatic = false;
  int closed = 0;
  Running<Result<Session>> recording(record(CancelToken(), {"Meta-0"}, [&] { ++closed; }));
  run(fake->waitForCalls("Start", 1));
  const FakeStream stream = fake->streams().at(0);
  ASSERT_TRUE(foreign->emitSignal(stream.path, kStreamInterface, kStreamAdded,
                                  std::vector{Value::uint32(999)}));
  ASSERT_TRUE(foreign->emitSignal(stream.session, kSessionInterface, kClosed));
  routed();
  EXPECT_EQ(dropped(foreign->uniqueName(), kAddedName), 1u);
  EXPECT_EQ(dropped(foreign->uniqueName(), kClosedName), 1u);
  EXPECT_EQ(closed, 0);

  ASSERT_TRUE(fake->announce(stream));
  Result<Session> session = run(recording.result());
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->Streams.at(0).NodeID, stream.nodeId);
  EXPECT_EQ(dropped(fake->uniqueName(), kAddedName), 0u);
}

TEST_F(RoutingTest, ClosedRunsTheCallbackOnceAndNeverAfterStop) {
  int closedA = 0, closedB = 0;
  Result<Session> a = run(record(CancelToken(), {"Meta-0"}, [&] { ++closedA; }));
  Result<Session> b = run(record(CancelToken(), {"Meta-0"}, [&] { ++closedB; }));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(client->onClosedCount(), 2u);

  ASSERT_TRUE(fake->sendClosed(a->Path));
  ASSERT_TRUE(fake->sendClosed(a->Path));
  routed();
  EXPECT_EQ(closedA, 1);
  EXPECT_EQ(client->onClosedCount(), 1u);

  // The fake, as Mutter, sends Closed before it answers the Stop.
  run(client->Stop(b->Path));
  EXPECT_EQ(fake->calls("Stop").size(), 1u);
  EXPECT_TRUE(fake->stopped(b->Path));
  routed();
  EXPECT_EQ(closedB, 0);
  EXPECT_EQ(client->onClosedCount(), 0u);

  // Closed for a session without a callback, and a Stop Mutter refuses, are quietly let be.
  ASSERT_TRUE(fake->sendClosed("/org/gnome/Mutter/ScreenCast/Session/u99"));
  run(client->Stop(b->Path));
  routed();
  EXPECT_EQ(closedA, 1);
  EXPECT_EQ(closedB, 0);
  EXPECT_TRUE(logs.records("mutter session stop").empty());  // DEBUG is never written
}

// The owner is cached: Mutter's own signals cost one question to the daemon the first time, and
// none after a restart, whose new owner the daemon's notice names; every foreign one costs one.
TEST_F(RoutingTest, TheOwnerIsLearnedOnceAndFollowedThroughARestart) {
  auto opened = BusMonitor::open(
      daemon.address(),
      {"type='method_call',interface='org.freedesktop.DBus',member='GetNameOwner'"});
  ASSERT_TRUE(opened) << opened.error().message();
  BusMonitor& monitor = **opened;
  const std::string self = conn->uniqueName();
  // The client's own rules pass only the current owner's signals; this one lets a signal of the
  // former owner reach the connection, as one sent just before the owner changed would.
  auto added =
      run(conn->addMatch(std::string("type='signal',interface='") + kSessionInterface + "'"));
  ASSERT_TRUE(added) << added.error().message();
  const std::string mutterA = fake->uniqueName();

  // Each step: the signals, then a foreign mark that costs one question of its own.
  auto questionsFor = [&](std::function<void()> send) {
    run(monitor.sync(*conn));
    const std::size_t before = monitor.daemonCalls(self, "GetNameOwner");
    send();
    routed();
    run(monitor.sync(*conn));
    return monitor.daemonCalls(self, "GetNameOwner") - before - 1;
  };
  auto closedFrom = [&](tarvine::bus::Connection& from) {
    return [&] {
      ASSERT_TRUE(
          from.emitSignal("/org/gnome/Mutter/ScreenCast/Session/u9", kSessionInterface, kClosed));
    };
  };

  EXPECT_EQ(questionsFor(closedFrom(fake->connection())), 1u);
  EXPECT_EQ(questionsFor(closedFrom(fake->connection())), 0u);
  EXPECT_EQ(dropped(mutterA, kClosedName), 0u);

  auto restarted = run(fake->restart(true));
  ASSERT_TRUE(restarted) << restarted.error().message();
  const std::string mutterB = fake->uniqueName();
  ASSERT_NE(mutterA, mutterB);
  EXPECT_EQ(questionsFor(closedFrom(fake->connection())), 0u);
  EXPECT_EQ(questionsFor(closedFrom(fake->connection())), 0u);
  EXPECT_EQ(dropped(mutterB, kClosedName), 0u);

  // The former owner, still on the bus, is no longer heard.
  EXPECT_EQ(questionsFor(closedFrom(*fake->former())), 1u);
  EXPECT_EQ(dropped(mutterA, kClosedName), 1u);
  EXPECT_EQ(questionsFor(closedFrom(fake->connection())), 0u);
}

// The bus daemon stamps a sender on everything it passes on, so a signal without one is handed
// to the routing task directly.
TEST_F(RoutingTest, ASignalWithoutASenderIsNeverAccepted) {
  int closed = 0;
  Result<Session> session = run(record(CancelToken(), {"Meta-0"}, [&] { ++closed; }));
  ASSERT_TRUE(session) << session.error().message();
  auto opened = BusMonitor::open(
      daemon.address(),
      {"type='method_call',interface='org.freedesktop.DBus',member='GetNameOwner'"});
  ASSERT_TRUE(opened) << opened.error().message();
  BusMonitor& monitor = **opened;

  auto queue = std::make_shared<SignalQueue>(2);
  queue->push(Signal{"", session->Path, kSessionInterface, kClosed, {}}, false);
  queue->close();
  run([](std::shared_ptr<Client> client, auto queue) -> Task<void> {
    co_await client->route(queue);
  }(client, queue));
  run(monitor.sync(*conn));
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(dropped("", kClosedName), 1u);
  EXPECT_EQ(monitor.daemonCalls(conn->uniqueName(), "GetNameOwner"), 1u);
  EXPECT_EQ(client->onClosedCount(), 1u);
}

// A flood of foreign signals while a recording waits: the connection hands them all over without
// waiting and each is dropped with its record. Mutter's node id, sent behind them, goes ahead of
// those still waiting for room, so the recording ends while most of the flood is yet to be dropped,
// however long the daemon takes to answer the routing task's question about each foreign sender.
TEST_F(RoutingTest, AFloodOfForeignSignalsLosesNothingAndHoldsNothingUp) {
  constexpr std::size_t kFlood = 10 * kSignalQueueCapacity;
  fake->announcing.automatic = false;
  Running<Result<Session>> recording(record(CancelToken(), {"Meta-0"}));
  run(fake->waitForCalls("Start", 1));
  routed();  // the client has learned Mutter's owner
  for (std::size_t i = 0; i < kFlood; ++i) {
    ASSERT_TRUE(foreign->emitSignal("/org/tarvine/Test", kTestInterface, "Flood",
                                    std::vector{Value::uint32(static_cast<uint32_t>(i))}));
  }
  // The client's connection answers a ping only once it has read everything the foreign peer sent
  // before it: the whole flood is in before the node id.
  tarvine::bus::Target ping{conn->uniqueName(), "/", "org.freedesktop.DBus.Peer", "Ping"};
  ASSERT_TRUE(run(foreign->call(std::move(ping), {})));
  const FakeStream stream = fake->streams().at(0);
  ASSERT_TRUE(fake->announce(stream));

  // The connection still carries calls while the routing task works through the flood.
  auto connectors = run(client->ActiveConnectors(CancelToken()));
  ASSERT_TRUE(connectors) << connectors.error().message();

  Result<Session> session = run(recording.result());
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->Streams.at(0).NodeID, stream.nodeId);
  const std::string from = foreign->uniqueName();
  const std::string flood = std::string(kTestInterface) + ".Flood";
  EXPECT_LT(dropped(from, flood), kFlood / 2) << "the node id waited behind the flood";
  waitUntil([&] { return dropped(from, flood) >= kFlood; });
  EXPECT_EQ(dropped(from, flood), kFlood);
  EXPECT_EQ(client->addedCount(), 0u);
}

// The routing task, and with it the client, lasts as long as the connection.
TEST_F(RoutingTest, RoutingEndsWithTheConnection) {
  std::weak_ptr<Client> weak = client;
  client.reset();
  routed();
  EXPECT_FALSE(weak.expired());
  ASSERT_TRUE(conn->close());
  waitUntil([&] { return weak.expired(); });
}

// The bus daemon limits the match rules of a connection: fill them up to `left` short of the
// limit, then make the client.
Task<Result<std::shared_ptr<Client>>> newWithRulesLeft(std::shared_ptr<Connection> conn, int left) {
  auto filler = [](int i) {
    return "type='signal',interface='org.tarvine.Filler',member='M" + std::to_string(i) + "'";
  };
  int added = 0;
  while (co_await conn->addMatch(filler(added))) ++added;
  if (added < left) co_return tarvine::fail(tarvine::Error("too few match rules allowed"));
  for (int i = 0; i < left; ++i) {
    std::vector<Value> args{Value::string(filler(--added))};
    tarvine::bus::Target remove{"org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "RemoveMatch"};
    auto removed = co_await conn->call(std::move(remove), std::move(args));
    if (!removed) co_return tarvine::fail(removed.error());
  }
  co_return co_await Client::New(std::move(conn));
}

// New adds its rules in order and stops at the first one refused: the second (Closed) or the
// third (the daemon's notices of a new owner).
TEST_F(RoutingTest, NewFailsWhenALaterRuleIsRefusedAndRoutesNothing) {
  for (int left : {1, 2}) {
    SCOPED_TRACE(left);
    auto opened = Connection::open(daemon.address());
    ASSERT_TRUE(opened) << opened.error().message();
    std::shared_ptr<Connection> other = *opened;
    auto made = run(newWithRulesLeft(other, left));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().name(), "org.freedesktop.DBus.Error.LimitsExceeded");

    // With a routing task the daemon's notice would be dropped with a record before the answer
    // to a question asked after it.
    const std::string name = "org.tarvine.Test.Other" + std::to_string(left);
    const std::size_t before = dropped("org.freedesktop.DBus", "org.freedesktop.DBus.NameAcquired");
    auto owned = run(other->requestName(name, 4));
    ASSERT_TRUE(owned) << owned.error().message();
    std::vector<Value> args{Value::string(name)};
    auto asked = run(other->call(
        {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner"},
        std::move(args)));
    ASSERT_TRUE(asked) << asked.error().message();
    EXPECT_EQ(dropped("org.freedesktop.DBus", "org.freedesktop.DBus.NameAcquired"), before);
    (void)other->close();
  }
}

}  // namespace
}  // namespace Mutter::test

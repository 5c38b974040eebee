// Following the owner of Mutter's screen-cast name: when the Mutter that recorded a session leaves
// the bus, its sessions end as if it had sent Closed, a recording still waiting for node ids ends
// at once, and the next session is recorded by the new Mutter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/mutter_fixture.h"
#include "mutter/names.h"
#include "mutter/record.h"

namespace Mutter::test {
namespace {

using tarvine::Result;
using tarvine::test::FakeStream;

// The ways a Mutter leaves the bus.
enum class Leaving {
  restarted,  // its connection ends; a new one takes the names afterwards
  replaced,   // a new connection takes the names over from it at once
  gone,       // its connection ends and nobody takes the names
};

struct LeavingCase {
  const char* name;
  Leaving how;
};

class MutterLeaves : public MutterTest, public ::testing::WithParamInterface<LeavingCase> {
 protected:
  void leave() {
    switch (GetParam().how) {
      case Leaving::restarted: {
        auto restarted = run(fake->restart());
        ASSERT_TRUE(restarted) << restarted.error().message();
        break;
      }
      case Leaving::replaced: {
        auto replaced = run(fake->restart(true));
        ASSERT_TRUE(replaced) << replaced.error().message();
        break;
      }
      case Leaving::gone:
        ASSERT_TRUE(fake->connection().close());
        break;
    }
  }
};

TEST_P(MutterLeaves, EverySessionItRecordedIsClosedOnce) {
  int closedA = 0, closedB = 0;
  Result<Session> a = run(record(CancelToken(), {"Meta-0"}, [&] { ++closedA; }));
  Result<Session> b = run(record(CancelToken(), {"Meta-0", "Meta-1"}, [&] { ++closedB; }));
  ASSERT_TRUE(a && b);

  leave();
  waitUntil([&] { return closedA > 0 && closedB > 0; });
  routed();
  EXPECT_EQ(closedA, 1);
  EXPECT_EQ(closedB, 1);
  EXPECT_EQ(client->onClosedCount(), 0u);
  EXPECT_EQ(fake->count("Stop"), 0u);
}

TEST_P(MutterLeaves, ARecordingWaitingForNodeIdsEndsAtOnce) {
  client->nodeDeadline = std::chrono::hours(1);  // only the leaving can end the wait in time
  fake->announcing.automatic = false;
  int closed = 0;
  Running<Result<Session>> recording(
      record(CancelToken(), {"Meta-0", "Meta-1"}, [&] { ++closed; }));
  run(fake->waitForCalls("Start", 1));
  ASSERT_TRUE(fake->announce(fake->streams().at(0)));
  routed();  // the answer to Start and the first node id have arrived
  EXPECT_FALSE(recording.done());

  leave();
  Result<Session> session = run(recording.result());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), errMutterLeft);
  EXPECT_EQ(session.error().message(), "mutter left the bus");
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(fake->count("Stop"), 0u);  // nothing is stopped that is already gone
  EXPECT_EQ(client->addedCount(), 0u);
  EXPECT_EQ(client->onClosedCount(), 0u);
}

TEST_P(MutterLeaves, AStoppedSessionIsNotCalledBack) {
  int closedA = 0, closedB = 0;
  Result<Session> a = run(record(CancelToken(), {"Meta-0"}, [&] { ++closedA; }));
  Result<Session> b = run(record(CancelToken(), {"Meta-0"}, [&] { ++closedB; }));
  ASSERT_TRUE(a && b);
  run(client->Stop(a->Path));

  leave();
  waitUntil([&] { return closedB > 0; });
  routed();
  EXPECT_EQ(closedA, 0);
  EXPECT_EQ(closedB, 1);
  EXPECT_EQ(client->onClosedCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ways, MutterLeaves,
                         ::testing::Values(LeavingCase{"restarted", Leaving::restarted},
                                           LeavingCase{"replaced", Leaving::replaced},
                                           LeavingCase{"gone", Leaving::gone}),
                         [](const auto& info) { return info.param.name; });

// The restarted Mutter numbers its sessions from u1 again: the new session has the old one's
// path, and only its own Closed ends it.
TEST_F(MutterTest, TheNextSessionIsRecordedByTheNewMutter) {
  int closedOld = 0, closedNew = 0;
  Result<Session> before = run(record(CancelToken(), {"Meta-0"}, [&] { ++closedOld; }));
  ASSERT_TRUE(before) << before.error().message();
  const std::string formerOwner = fake->uniqueName();
  auto restarted = run(fake->restart());
  ASSERT_TRUE(restarted) << restarted.error().message();
  waitUntil([&] { return closedOld > 0; });

  Result<Session> after = run(record(CancelToken(), {"Meta-0"}, [&] { ++closedNew; }));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->Path, before->Path);
  EXPECT_EQ(after->Streams.at(0).NodeID, fake->streams().at(0).nodeId);
  ASSERT_EQ(fake->calls("CreateSession").size(), 2u);
  EXPECT_EQ(fake->calls("CreateSession")[1].sender, conn->uniqueName());

  ASSERT_TRUE(fake->sendClosed(after->Path));
  routed();
  EXPECT_EQ(closedOld, 1);
  EXPECT_EQ(closedNew, 1);
  EXPECT_NE(fake->uniqueName(), formerOwner);
}

// Only the bus daemon's notice about Mutter's name counts. The same signal from a peer, even from
// Mutter itself, or the daemon's notice about another name, changes nothing.
TEST_F(MutterTest, OtherNoticesOfAnOwnerChangeChangeNothing) {
  auto added = run(conn->addMatch(std::string("type='signal',member='") + kNameOwnerChanged + "'"));
  ASSERT_TRUE(added) << added.error().message();
  fake->announcing.automatic = false;
  int closedDone = 0, closedWaiting = 0;
  Running<Result<Session>> done(record(CancelToken(), {"Meta-0"}, [&] { ++closedDone; }));
  run(fake->waitForCalls("Start", 1));
  ASSERT_TRUE(fake->announce(fake->streams().at(0)));
  ASSERT_TRUE(run(done.result()));
  Running<Result<Session>> waiting(record(CancelToken(), {"Meta-1"}, [&] { ++closedWaiting; }));
  run(fake->waitForCalls("Start", 2));
  routed();

  const std::string mutter = fake->uniqueName();
  const std::vector<Value> gone{Value::string(kScreenCastName), Value::string(mutter),
                                Value::string("")};
  const std::vector<Value> handedOver{Value::string(kScreenCastName), Value::string(mutter),
                                      Value::string(foreign->uniqueName())};
  for (tarvine::bus::Connection* peer : {foreign.get(), &fake->connection()}) {
    for (const std::vector<Value>& body : {gone, handedOver})
      ASSERT_TRUE(peer->emitSignal(kDaemonPath, kDaemonInterface, kNameOwnerChanged, body));
  }
  // The daemon's own notice about another name.
  ASSERT_TRUE(run(foreign->requestName("org.tarvine.Test.Other", 4)));
  routed();

  const std::string name = std::string(kDaemonInterface) + "." + kNameOwnerChanged;
  EXPECT_EQ(dropped(foreign->uniqueName(), name), 2u);
  EXPECT_EQ(dropped(mutter, name), 0u);  // Mutter's own signals are heard, and this one ignored
  EXPECT_EQ(dropped(kDaemonName, name), 1u);
  EXPECT_EQ(closedDone, 0);
  EXPECT_EQ(closedWaiting, 0);
  EXPECT_FALSE(waiting.done());

  // Mutter is still the owner: its node id ends the wait, its Closed runs the callback.
  ASSERT_TRUE(fake->announce(fake->streams().at(1)));
  Result<Session> session = run(waiting.result());
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE(fake->sendClosed(session->Path));
  routed();
  EXPECT_EQ(closedWaiting, 1);
}

}  // namespace
}  // namespace Mutter::test

// Recording a screen cast against a fake Mutter: the calls made, the streams returned, the node-id
// wait with its deadline, and that every way out leaves nothing behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/mutter_fixture.h"
#include "mutter/names.h"
#include "mutter/record.h"

namespace Mutter::test {
namespace {

using tarvine::errCanceled;
using tarvine::Error;
using tarvine::Result;
using tarvine::test::FakeStream;
using tarvine::test::MutterCall;

std::vector<std::string> members(const std::vector<MutterCall>& calls) {
  std::vector<std::string> names;
  for (const MutterCall& call : calls) names.push_back(call.member);
  return names;
}

using RecordTest = MutterTest;

// Records two connectors with a cursor mode of 2, a closed-callback counter and a fresh token,
// then checks the whole exchange with the fake: one session, two streams, their geometry, and the
// exact calls in order.
TEST_F(RecordTest, RecordsEveryConnectorInOrderAndReturnsItsStreams) {
  // The first two numbers become the position and the next two the size. The second monitor at
  // (1280, -8) checks that a negative position comes through signed and unchanged.
  fake->setParameters("Meta-0", tarvine::test::FakeMutter::parametersOf(0, 0, 1280, 720, "Meta-0"));
  fake->setParameters("Meta-1",
                      tarvine::test::FakeMutter::parametersOf(1280, -8, 1920, 1080, "Meta-1"));
  int closed = 0;
  // The 2 passed here reaches Mutter as the uint32 "cursor-mode" entry in RecordMonitor's options,
  // as the check on calls[1] shows.
  Result<Session> session =
      run(client->Record(CancelToken(), {"Meta-0", "Meta-1"}, 2, [&] { ++closed; }));
  ASSERT_TRUE(session) << session.error().message();

  // One CreateSession must produce one session, and Record must return its path and no other.
  ASSERT_EQ(fake->sessions().size(), 1u);
  EXPECT_EQ(session->Path, fake->sessions()[0]);
  const std::vector<FakeStream> streams = fake->streamsOf(session->Path);
  ASSERT_EQ(streams.size(), 2u);
  ASSERT_EQ(session->Streams.size(), 2u);
  const Stream& first = session->Streams[0];
  const Stream& second = session->Streams[1];
  EXPECT_EQ(first.Connector, "Meta-0");
  // Each stream's NodeID must be the id the fake announced for that stream's path. Index 0 of the
  // fake's list is the stream made for "Meta-0".
  EXPECT_EQ(first.NodeID, streams[0].nodeId);
  EXPECT_TRUE(first.HasPosition);
  EXPECT_EQ(first.Position.X, 0);
  EXPECT_EQ(first.Position.Y, 0);
  EXPECT_EQ(first.Size.X, 1280);
  EXPECT_EQ(first.Size.Y, 720);
  EXPECT_EQ(second.Connector, "Meta-1");
  EXPECT_EQ(second.NodeID, streams[1].nodeId);
  EXPECT_NE(second.NodeID, first.NodeID);
  EXPECT_TRUE(second.HasPosition);
  EXPECT_EQ(second.Position.X, 1280);
  EXPECT_EQ(second.Position.Y, -8);
  EXPECT_EQ(second.Size.X, 1920);
  EXPECT_EQ(second.Size.Y, 1080);

  // Each stream's queue and parameters come right after its RecordMonitor, all before Start.
  const std::vector<MutterCall>& calls = fake->calls();
  // Comparing the member names as one vector makes a wrong order or an extra call show as a single
  // readable mismatch. The ASSERT below then guards the indexing into calls.
  EXPECT_EQ(members(calls), (std::vector<std::string>{"CreateSession", "RecordMonitor", "Get",
                                                      "RecordMonitor", "Get", "Start"}));
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].path, kScreenCastPath);
  // CreateSession is sent to the ScreenCast object with an empty option dict.
  EXPECT_EQ(calls[0].args, std::vector{Value::vardict({})});
  EXPECT_EQ(calls[1].path, session->Path);
  EXPECT_EQ(calls[1].args, (std::vector{Value::string("Meta-0"),
                                        Value::vardict({{"cursor-mode", Value::uint32(2)}})}));
  EXPECT_EQ(calls[2].path, streams[0].path);
  // The parameters are read through the standard Properties Get on the stream's own path, naming
  // the stream interface and the "Parameters" property.
  EXPECT_EQ(calls[2].args, (std::vector{Value::string("org.gnome.Mutter.ScreenCast.Stream"),
                                        Value::string("Parameters")}));
  EXPECT_EQ(calls[3].args[0], Value::string("Meta-1"));
  EXPECT_EQ(calls[4].path, streams[1].path);
  EXPECT_EQ(calls[5].path, session->Path);
  // Every call must come from the client's connection, so the fake sees a single sender for the
  // whole recording.
  for (const MutterCall& call : calls) EXPECT_EQ(call.sender, conn->uniqueName());

  const auto started = logs.records("mutter screen cast started");
  ASSERT_EQ(started.size(), 1u);
  // The started record carries the session path and the stream count, here 2.
  EXPECT_EQ(started[0], "level=INFO msg=\"mutter screen cast started\" session=" + session->Path +
                            " streams=2");

  // After a success no node-id queue stays registered. The one closed-callback for this session
  // stays registered but has not run, since the fake sent no Closed.
  EXPECT_EQ(client->addedCount(), 0u);
  EXPECT_EQ(client->onClosedCount(), 1u);
  EXPECT_EQ(closed, 0);
}

// An empty connector list skips RecordMonitor and Get entirely but still creates and starts a
// session, logged with streams=0.
TEST_F(RecordTest, AnEmptyListStartsASessionWithoutStreams) {
  Result<Session> session = run(record(CancelToken(), {}));
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_TRUE(session->Streams.empty());
  EXPECT_EQ(members(fake->calls()), (std::vector<std::string>{"CreateSession", "Start"}));
  const auto started = logs.records("mutter screen cast started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0].ends_with(" streams=0")) << started[0];
}

// The name labels the generated test, and announcing is copied into the fake before recording.
struct AnnouncingCase {
  const char* name;
  tarvine::test::Announcing announcing;
};

// Builds an announcing mode. delay is zero unless given, and only the "late" case sets one (50ms).
tarvine::test::Announcing announced(bool reversed, bool duplicated,
                                    std::chrono::milliseconds delay = {}) {
  tarvine::test::Announcing how;
  how.reversed = reversed;
  how.duplicated = duplicated;
  how.delay = delay;
  return how;
}

class NodeIdOrder : public MutterTest, public ::testing::WithParamInterface<AnnouncingCase> {};

// However Mutter announces the node ids, each stream gets the first one announced for it.
TEST_P(NodeIdOrder, EveryStreamGetsItsOwnNodeId) {
  fake->announcing = GetParam().announcing;
  Result<Session> session = run(record(CancelToken(), {"Meta-0", "Meta-1", "Meta-2"}));
  ASSERT_TRUE(session) << session.error().message();
  const std::vector<FakeStream> streams = fake->streamsOf(session->Path);
  ASSERT_EQ(session->Streams.size(), 3u);
  ASSERT_EQ(streams.size(), 3u);
  // The fake lists streams in creation order. Whatever order the ids arrive in, index i of the
  // result must match index i of the fake, so Record keeps the requested connector order.
  for (std::size_t i = 0; i < streams.size(); ++i) {
    EXPECT_EQ(session->Streams[i].Connector, streams[i].connector);
    EXPECT_EQ(session->Streams[i].NodeID, streams[i].nodeId) << "stream " << i;
  }
  EXPECT_EQ(client->addedCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Announcing, NodeIdOrder,
    ::testing::Values(AnnouncingCase{"in_order", announced(false, false)},
                      AnnouncingCase{"reversed", announced(true, false)},
                      // The second id of a stream finds its queue full and is lost.
                      AnnouncingCase{"duplicated", announced(false, true)},
                      AnnouncingCase{"reversed_and_duplicated", announced(true, true)},
                      AnnouncingCase{"late", announced(false, false, 50ms)}),
    [](const auto& info) { return info.param.name; });

// Signals that are not one unsigned node id for a stream of this recording change nothing.
TEST_F(RecordTest, MalformedAndStrayNodeIdsAreDropped) {
  // With automatic announcing off, the fake sends no node ids itself, and the test emits every
  // signal by hand.
  fake->announcing.automatic = false;
  // Running starts the recording without waiting for it, so signals can be injected while it waits
  // for its node id.
  Running<Result<Session>> recording(record(CancelToken(), {"Meta-0"}));
  // Waiting for Start guarantees the stream exists and its path is known before any signal is
  // sent.
  run(fake->waitForCalls("Start", 1));
  ASSERT_EQ(fake->streams().size(), 1u);
  const std::string stream = fake->streams()[0].path;
  // Each stray breaks one rule: no value, a signed int, a string, two values, a uint32 wrapped in
  // a variant, or the right shape on a stream path this recording never made.
  const struct {
    std::string path;
    std::vector<Value> body;
  } strays[] = {
      {stream, {}},
      {stream, {Value::int32(7)}},
      {stream, {Value::string("7")}},
      {stream, {Value::uint32(7), Value::uint32(8)}},
      {stream, {Value::variant(Value::uint32(7))}},
      {"/org/gnome/Mutter/ScreenCast/Stream/u99", {Value::uint32(7)}},
  };
  for (const auto& stray : strays)
    ASSERT_TRUE(fake->emit(stray.path, kStreamInterface, kStreamAdded, stray.body));
  // If any stray had been taken as the id, NodeID would read 7. Only this well-formed 4242 may be
  // accepted.
  ASSERT_TRUE(fake->announce(stream, 4242));
  Result<Session> session = run(recording.result());
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_EQ(session->Streams.size(), 1u);
  EXPECT_EQ(session->Streams[0].NodeID, 4242u);
}

// A recording's parameters: a missing or malformed pair is no failure, just zero.
TEST_F(RecordTest, StreamParametersOfEveryShape) {
  // Builds a two-member struct, the shape a position or size pair must have.
  auto pair = [](Value a, Value b) { return Value::structure({std::move(a), std::move(b)}); };
  const Value good = pair(Value::int32(10), Value::int32(20));
  // hasPosition is true only when "position" parses. A bad "size" leaves a good position intact
  // ("size of three"), unsigned members or an array are rejected as zero, and unknown keys are
  // ignored.
  const struct {
    const char* connector;
    Value parameters;
    Pair position;
    bool hasPosition;
    Pair size;
  } cases[] = {
      {"both",
       Value::vardict({{"position", good}, {"size", pair(Value::int32(640), Value::int32(480))}}),
       {10, 20},
       true,
       {640, 480}},
      {"no position", Value::vardict({{"size", good}}), {0, 0}, false, {10, 20}},
      {"nothing", Value::vardict({}), {0, 0}, false, {0, 0}},
      {"size of three",
       Value::vardict(
           {{"position", good},
            {"size", Value::structure({Value::int32(1), Value::int32(2), Value::int32(3)})}}),
       {10, 20},
       true,
       {0, 0}},
      {"unsigned size",
       Value::vardict({{"size", pair(Value::uint32(640), Value::uint32(480))}}),
       {0, 0},
       false,
       {0, 0}},
      {"position as array",
       Value::vardict({{"position", Value::array("i", {Value::int32(1), Value::int32(2)})}}),
       {0, 0},
       false,
       {0, 0}},
      {"other entries",
       Value::vardict({{"output-name", Value::string("x")}, {"size", good}}),
       {0, 0},
       false,
       {10, 20}},
  };
  // The connector names double as the fake's keys, so each stream's Get returns its own case's
  // dict, and all seven cases run in one session.
  std::vector<std::string> connectors;
  for (const auto& c : cases) {
    connectors.push_back(c.connector);
    fake->setParameters(c.connector, c.parameters);
  }
  Result<Session> session = run(record(CancelToken(), connectors));
  ASSERT_TRUE(session) << session.error().message();
  // One stream per case (7), in case order, so index i of the result belongs to cases[i].
  ASSERT_EQ(session->Streams.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].connector);
    const Stream& stream = session->Streams[i];
    EXPECT_EQ(stream.Connector, cases[i].connector);
    EXPECT_EQ(stream.HasPosition, cases[i].hasPosition);
    EXPECT_EQ(stream.Position.X, cases[i].position.X);
    EXPECT_EQ(stream.Position.Y, cases[i].position.Y);
    EXPECT_EQ(stream.Size.X, cases[i].size.X);
    EXPECT_EQ(stream.Size.Y, cases[i].size.Y);
  }
}

// --- Failures
// -------------------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  // Configures the fake before Record runs, choosing the step that fails.
  std::function<void(tarvine::test::FakeMutter&)> arrange;
  std::string error;                 // the message Record returns
  std::vector<std::string> members;  // every call Mutter gets, in order
};

class RecordFailure : public MutterTest, public ::testing::WithParamInterface<FailureCase> {};

// The D-Bus error names only identify the errors, and "not now" is the message Record must pass
// through unchanged.
const Error denied("not now", "org.example.Error.Denied");
const Error stopFailed("cannot stop", "org.example.Error.Stop");

TEST_P(RecordFailure, ReturnsTheErrorAndLeavesNothingBehind) {
  // The short deadline keeps the no_node_id case to about 200ms.
  client->nodeDeadline = 200ms;
  GetParam().arrange(*fake);
  int closed = 0;
  // Two connectors, so where the failure falls decides how many RecordMonitor and Get calls
  // precede it.
  Result<Session> session = run(record(CancelToken(), {"Meta-0", "Meta-1"}, [&] { ++closed; }));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), GetParam().error);
  // The expected lists show a Stop after every failure that comes once CreateSession has
  // succeeded, and no Stop when CreateSession itself fails, since then no session exists.
  EXPECT_EQ(members(fake->calls()), GetParam().members);
  // A Stop goes to the session this recording created, and to no other.
  for (const MutterCall& call : fake->calls("Stop")) EXPECT_EQ(call.path, fake->sessions().at(0));

  // Mutter's Closed after the Stop finds no callback.
  routed();
  // Failure must leave no callback that ran, no queue, no registered closed-callback and no
  // started record.
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(client->addedCount(), 0u);
  EXPECT_EQ(client->onClosedCount(), 0u);
  EXPECT_TRUE(logs.records("mutter screen cast started").empty());
}

// The error messages for bad parameters name the D-Bus signature that was found ("s", "a(ii)")
// where a vardict was expected.
INSTANTIATE_TEST_SUITE_P(
    Steps, RecordFailure,
    ::testing::Values(
        FailureCase{"create_session",
                    [](auto& f) { f.fail("CreateSession", denied); },
                    "not now",
                    {"CreateSession"}},
        FailureCase{"record_monitor",
                    [](auto& f) { f.fail("RecordMonitor", denied); },
                    "not now",
                    {"CreateSession", "RecordMonitor", "Stop"}},
        FailureCase{"read_parameters",
                    [](auto& f) { f.fail("Get", denied); },
                    "not now",
                    {"CreateSession", "RecordMonitor", "Get", "Stop"}},
        FailureCase{"parameters_not_a_vardict",
                    [](auto& f) { f.setParameters("Meta-1", Value::string("1280x720")); },
                    "stream parameters: unexpected s",
                    {"CreateSession", "RecordMonitor", "Get", "RecordMonitor", "Get", "Stop"}},
        FailureCase{"parameters_an_array_of_pairs",
                    [](auto& f) {
                      // Meta-0's parameters fail at the first Get, so the second RecordMonitor is
                      // never sent and the list ends with Stop after one Get.
                      f.setParameters(
                          "Meta-0",
                          Value::array("(ii)",
                                       {Value::structure({Value::int32(1), Value::int32(2)})}));
                    },
                    "stream parameters: unexpected a(ii)",
                    {"CreateSession", "RecordMonitor", "Get", "Stop"}},
        FailureCase{
            "start",
            [](auto& f) { f.fail("Start", denied); },
            "not now",
            {"CreateSession", "RecordMonitor", "Get", "RecordMonitor", "Get", "Start", "Stop"}},
        // The failed Stop on the way out changes nothing of what Record returns.
        FailureCase{
            "start_and_stop",
            [](auto& f) {
              f.fail("Start", denied);
              // The Stop on the way out also fails, yet the returned message stays the Start
              // error, "not now".
              f.fail("Stop", stopFailed);
            },
            "not now",
            {"CreateSession", "RecordMonitor", "Get", "RecordMonitor", "Get", "Start", "Stop"}},
        FailureCase{
            "no_node_id",
            [](auto& f) { f.announcing.omitted = {"Meta-1"}; },
            "mutter announced no pipewire node in time",
            {"CreateSession", "RecordMonitor", "Get", "RecordMonitor", "Get", "Start", "Stop"}}),
    [](const auto& info) { return info.param.name; });

// The deadline is one for all streams: one id that never comes fails the whole recording, and
// the others' ids do not save it.
TEST_F(RecordTest, OneMissingNodeIdStopsTheSessionAtTheDeadline) {
  client->nodeDeadline = 200ms;
  // Only Meta-0 is left without an id. Meta-1 still gets its id, which must not be enough to
  // succeed.
  fake->announcing.omitted = {"Meta-0"};
  Result<Session> session = run(record(CancelToken(), {"Meta-0", "Meta-1"}));
  ASSERT_FALSE(session);
  // The error is checked both by identity (errNoNode) and by its text.
  EXPECT_TRUE(is(session.error(), errNoNode));
  EXPECT_EQ(session.error().message(), "mutter announced no pipewire node in time");
  // Exactly one Stop, and the fake marks the created session stopped.
  EXPECT_EQ(fake->count("Stop"), 1u);
  EXPECT_TRUE(fake->stopped(fake->sessions().at(0)));
  EXPECT_EQ(client->addedCount(), 0u);
  EXPECT_EQ(client->onClosedCount(), 0u);
}

TEST_F(RecordTest, CancelledDuringTheSecondRecordMonitor) {
  // Keeps the second RecordMonitor unanswered, so the cancel arrives while that call is pending.
  fake->hold("RecordMonitor", 1);
  CancelToken token;
  int closed = 0;
  Running<Result<Session>> recording(record(token, {"Meta-0", "Meta-1"}, [&] { ++closed; }));
  run(fake->waitForCalls("RecordMonitor", 2));
  // At this point one queue is registered, for Meta-0's stream, which is already recorded.
  EXPECT_EQ(client->addedCount(), 1u);  // the first stream's queue
  token.cancel();
  Result<Session> session = run(recording.result());
  ASSERT_FALSE(session);
  EXPECT_TRUE(is(session.error(), errCanceled));
  // Cancellation sends Stop right after the pending RecordMonitor, with no Get for Meta-1. The
  // addedCount of 0 below shows the first queue was removed again.
  EXPECT_EQ(members(fake->calls()), (std::vector<std::string>{"CreateSession", "RecordMonitor",
                                                              "Get", "RecordMonitor", "Stop"}));
  EXPECT_EQ(client->addedCount(), 0u);
  EXPECT_EQ(client->onClosedCount(), 0u);
  // Releasing the held answer late, then routing, proves that neither the stale reply nor any
  // Closed reaches the callback.
  fake->release("RecordMonitor");
  routed();
  EXPECT_EQ(closed, 0);
}

TEST_F(RecordTest, CancelledWhileWaitingForNodeIds) {
  fake->announcing.automatic = false;
  CancelToken token;
  Running<Result<Session>> recording(record(token, {"Meta-0"}));
  run(fake->waitForCalls("Start", 1));
  // Whether the cancel meets the Start call or the wait after it, the outcome is the same.
  run(tarvine::sleep(20ms));
  token.cancel();
  Result<Session> session = run(recording.result());
  ASSERT_FALSE(session);
  EXPECT_TRUE(is(session.error(), errCanceled));
  EXPECT_EQ(fake->count("Stop"), 1u);
  EXPECT_EQ(client->addedCount(), 0u);
  EXPECT_EQ(client->onClosedCount(), 0u);
}

TEST_F(RecordTest, AnAlreadyCancelledTokenCallsNothing) {
  CancelToken token;
  // With the token cancelled before the call, Record must return errCanceled without sending even
  // CreateSession.
  token.cancel();
  Result<Session> session = run(record(token, {"Meta-0"}));
  ASSERT_FALSE(session);
  EXPECT_TRUE(is(session.error(), errCanceled));
  EXPECT_TRUE(fake->calls().empty());
}

// Mutter ending the session while node ids are awaited runs the callback at once; the recording
// itself goes on waiting.
TEST_F(RecordTest, ClosedBeforeTheLastNodeIdRunsTheCallbackOnce) {
  fake->announcing.automatic = false;
  int closed = 0;
  Running<Result<Session>> recording(
      record(CancelToken(), {"Meta-0", "Meta-1"}, [&] { ++closed; }));
  run(fake->waitForCalls("Start", 1));
  const std::vector<FakeStream> streams = fake->streams();
  ASSERT_EQ(streams.size(), 2u);
  ASSERT_TRUE(fake->announce(streams[0]));
  // Closed arrives after one of the two ids. The callback runs at once, yet the recording stays
  // pending until the second id comes.
  ASSERT_TRUE(fake->sendClosed(fake->sessions().at(0)));
  routed();
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(recording.done());
  ASSERT_TRUE(fake->announce(streams[1]));
  Result<Session> session = run(recording.result());
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->Streams[1].NodeID, streams[1].nodeId);
  // The callback was used up by Closed, so no closed-callback stays registered even though the
  // recording then succeeds.
  EXPECT_EQ(client->onClosedCount(), 0u);
  run(client->Stop(session->Path));
  routed();
  // A later Stop and its routing must not run the callback a second time.
  EXPECT_EQ(closed, 1);
}

TEST_F(RecordTest, ClosedAndNoMoreNodeIdsEndsAtTheDeadline) {
  client->nodeDeadline = 200ms;
  fake->announcing.automatic = false;
  int closed = 0;
  Running<Result<Session>> recording(record(CancelToken(), {"Meta-0"}, [&] { ++closed; }));
  run(fake->waitForCalls("Start", 1));
  // Closed arrives with no id ever announced. The recording does not end early but waits out the
  // 200ms deadline, then fails with errNoNode and still sends Stop.
  ASSERT_TRUE(fake->sendClosed(fake->sessions().at(0)));
  Result<Session> session = run(recording.result());
  ASSERT_FALSE(session);
  EXPECT_TRUE(is(session.error(), errNoNode));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(fake->count("Stop"), 1u);
  EXPECT_EQ(client->addedCount(), 0u);
  EXPECT_EQ(client->onClosedCount(), 0u);
}

// Recordings running at once share the client's tables without touching each other's entries.
TEST_F(RecordTest, ConcurrentRecordingsKeepTheirOwnStreams) {
  // Reversed announcing, and the two recordings list the same connectors in opposite orders, so
  // ids for both sessions arrive interleaved on the shared tables.
  fake->announcing.reversed = true;
  int closedA = 0, closedB = 0;
  Running<Result<Session>> a(record(CancelToken(), {"Meta-0", "Meta-1"}, [&] { ++closedA; }));
  Running<Result<Session>> b(record(CancelToken(), {"Meta-1", "Meta-0"}, [&] { ++closedB; }));
  Result<Session> sessionA = run(a.result());
  Result<Session> sessionB = run(b.result());
  ASSERT_TRUE(sessionA) << sessionA.error().message();
  ASSERT_TRUE(sessionB) << sessionB.error().message();
  ASSERT_NE(sessionA->Path, sessionB->Path);
  for (const Result<Session>* session : {&sessionA, &sessionB}) {
    const std::vector<FakeStream> streams = fake->streamsOf((*session)->Path);
    ASSERT_EQ(streams.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ((*session)->Streams[i].Connector, streams[i].connector);
      EXPECT_EQ((*session)->Streams[i].NodeID, streams[i].nodeId);
    }
  }
  EXPECT_EQ(client->addedCount(), 0u);
  // Two successes register two closed-callbacks. Closed for B runs only B's callback and leaves
  // A's registered, hence the count of 1.
  EXPECT_EQ(client->onClosedCount(), 2u);
  ASSERT_TRUE(fake->sendClosed(sessionB->Path));
  routed();
  EXPECT_EQ(closedA, 0);
  EXPECT_EQ(closedB, 1);
  EXPECT_EQ(client->onClosedCount(), 1u);
}

}  // namespace
}  // namespace Mutter::test

// Start on the bus: the recording of every active monitor, the streams answered, the request
// object that cancels a Start, and the races between a Start and the end of its session.
#include <string>
#include <vector>

#include "component/portal_fixture.h"

namespace tarvine::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

const std::string kRequestDir = "/org/freedesktop/portal/desktop/request/1_42";
const std::string kNoChildren = "<node>\n</node>";
const std::string kUnknownRequestInterface =
    "org.freedesktop.DBus.Error.UnknownInterface: Object does not implement the interface "
    "'org.freedesktop.impl.portal.Request'";
const std::string kNoNode = "mutter announced no pipewire node in time";

TEST_F(PortalTest, StartAnswersTheStreamsOfEveryMonitorInOrder) {
  run([&]() -> Task<void> {
    EXPECT_EQ(co_await createSession(), answered(0));
    EXPECT_EQ(co_await start(), answered(0, twoMonitorResults()));
    EXPECT_THAT(recorder.calls, ElementsAre("ActiveConnectors", "Record DP-1,HDMI-1 cursor=0"));
    EXPECT_THAT(recorder.running, ElementsAre(kMutterSession1));
    EXPECT_THAT(log.take(), ElementsAre(created(), started(kSession, 2)));
    EXPECT_EQ(co_await introspect(kRequestDir), kNoChildren);

    // One monitor, Mutter giving it no position.
    recorder.connectors = {"eDP-1"};
    recorder.streams = {Mutter::Stream{"eDP-1", 77, {}, false, {1280, 720}}};
    const std::string second = sessionHandle(2);
    EXPECT_EQ(co_await createSession(second), answered(0));
    auto size = Value::structure({Value::int32(1280), Value::int32(720)});
    auto streams = Value::array(
        "(ua{sv})",
        {Value::structure({Value::uint32(77),
                           Value::vardict({{"source_type", Value::uint32(1)}, {"size", size}})})});
    const Value results = Value::vardict({{"streams", streams}});
    EXPECT_EQ(co_await start(requestHandle(2), second), answered(0, results));
    EXPECT_THAT(log.take(), ElementsAre(created(second), started(second, 1)));
  }());
}

// The request object and the token it cancels live as long as their Start.
TEST_F(PortalTest, TheRequestObjectStandsOnlyWhileStartRuns) {
  recorder.holdRecord = true;
  run([&]() -> Task<void> {
    EXPECT_EQ(co_await createSession(), answered(0));
    auto starting = begin(start());
    auto recording = co_await recorder.next();
    EXPECT_EQ(co_await introspect(kRequestDir), "<node>\n\t<node name=\"r1\"/>\n</node>");
    EXPECT_FALSE(recording->token.cancelled());
    recording->release();
    EXPECT_EQ(co_await starting->result(), answered(0, twoMonitorResults()));
    EXPECT_EQ(co_await introspect(kRequestDir), kNoChildren);
    EXPECT_TRUE(recording->token.cancelled());
    EXPECT_THAT(log.take(), ElementsAre(created(), started()));
  }());
}

// A second Start is refused without touching the first one or its recording.
TEST_F(PortalTest, ASecondStartIsRefused) {
  recorder.holdRecord = true;
  run([&]() -> Task<void> {
    EXPECT_EQ(co_await createSession(), answered(0));
    auto first = begin(start(requestHandle(1)));
    auto recording = co_await recorder.next();
    EXPECT_EQ(co_await start(requestHandle(2)), answered(2));
    EXPECT_THAT(log.take(), ElementsAre(created(), noSuchSession("start", kSession)));
    EXPECT_EQ(co_await introspect(kRequestDir), "<node>\n\t<node name=\"r1\"/>\n</node>");
    EXPECT_FALSE(recording->token.cancelled());

    recording->release();
    EXPECT_EQ(co_await first->result(), answered(0, twoMonitorResults()));
    EXPECT_EQ(co_await start(requestHandle(3)), answered(2));
    EXPECT_THAT(log.take(), ElementsAre(started(), noSuchSession("start", kSession)));
    EXPECT_THAT(recorder.calls, ElementsAre("ActiveConnectors", "Record DP-1,HDMI-1 cursor=0"));
    EXPECT_THAT(recorder.running, ElementsAre(kMutterSession1));
  }());
}

TEST_F(PortalTest, StartOnASessionThatIsNotThereIsRefused) {
  run([&]() -> Task<void> {
    // Never created.
    EXPECT_EQ(co_await start(), answered(2));
    EXPECT_THAT(log.take(), ElementsAre(noSuchSession("start", kSession)));
    // Refused by the gate.
    admitter.refusals[kSession] = {"", errCanceled};
    EXPECT_EQ(co_await createSession(), answered(2));
    EXPECT_EQ(co_await start(), answered(2));
    EXPECT_EQ(log.take().back(), noSuchSession("start", kSession));
    // Closed.
    admitter.refusals.clear();
    EXPECT_EQ(co_await createSession(), answered(0));
    EXPECT_EQ(co_await closeSession(), "");
    EXPECT_EQ(co_await start(), answered(2));
    EXPECT_THAT(log.take(),
                ElementsAre(created(), closed(kSession, false), noSuchSession("start", kSession)));
    EXPECT_THAT(recorder.calls, IsEmpty());
    EXPECT_EQ(co_await introspect(kRequestDir), kNoChildren);
  }());
}

struct FailureCase {
  const char* name;
  bool connectorsFail;
  std::string record;
  std::vector<std::string> recorderCalls;
};

// A failed Start leaves its session started without a recording: a further Start is refused, and
// the client's Close stops nothing.
TEST_F(PortalTest, AFailedRecordingAnswersFailure) {
  const std::vector<FailureCase> cases{
      {"no monitors",
       true,
       listingFailed(kSession, "\"no active monitors\""),
       {"ActiveConnectors"}},
      {"no node in time",
       false,
       recordFailed(kSession, '"' + kNoNode + '"'),
       {"ActiveConnectors", "Record DP-1,HDMI-1 cursor=0"}},
  };
  run([&]() -> Task<void> {
    for (const FailureCase& c : cases) {
      SCOPED_TRACE(c.name);
      recorder.calls.clear();
      if (c.connectorsFail)
        recorder.connectorsError = Error("no active monitors");
      else
        recorder.recordError = Error(kNoNode);
      EXPECT_EQ(co_await createSession(), answered(0));
      EXPECT_EQ(co_await start(), answered(2));
      EXPECT_THAT(log.take(), ElementsAre(created(), c.record));
      EXPECT_EQ(recorder.calls, c.recorderCalls);
      EXPECT_EQ(co_await introspect(kRequestDir), kNoChildren);

      recorder.connectorsError.reset();
      recorder.recordError.reset();
      EXPECT_EQ(co_await start(), answered(2));
      EXPECT_EQ(co_await closeSession(), "");
      EXPECT_THAT(log.take(),
                  ElementsAre(noSuchSession("start", kSession), closed(kSession, false)));
      EXPECT_EQ(recorder.calls, c.recorderCalls);
      EXPECT_THAT(recorder.running, IsEmpty());
    }
  }());
}

// Without a request object the frontend cannot cancel, but the recording is still made.
TEST_F(PortalTest, StartGoesOnWhenItsRequestObjectCannotBeExported) {
  run([&]() -> Task<void> {
    EXPECT_EQ(co_await createSession(), answered(0));
    Response response = co_await portal->Start(frontend->uniqueName(), "not a path", kSession,
                                               "org.example.App", "", noOptions());
    EXPECT_EQ(response.code, 0u);
    EXPECT_EQ(Value::vardict(response.results), twoMonitorResults());
    EXPECT_THAT(log.take(), ElementsAre(created(), started()));
  }());
}

// The client closes the session while Mutter sets up the recording: the close finds nothing to
// stop, so Start stops the fresh recording itself, exactly once, and answers cancelled.
TEST_F(PortalTest, SessionClosedWhileRecordRuns) {
  recorder.holdRecord = true;
  run([&]() -> Task<void> {
    EXPECT_EQ(co_await createSession(), answered(0));
    auto starting = begin(start());
    auto recording = co_await recorder.next();
    EXPECT_EQ(co_await closeSession(), "");
    EXPECT_THAT(log.take(), ElementsAre(created(), closed(kSession, false)));
    EXPECT_THAT(recorder.calls, ElementsAre("ActiveConnectors", "Record DP-1,HDMI-1 cursor=0"));

    recording->release();
    EXPECT_EQ(co_await starting->result(), answered(1));
    EXPECT_THAT(recorder.calls, ElementsAre("ActiveConnectors", "Record DP-1,HDMI-1 cursor=0",
                                            "Stop " + kMutterSession1));
    EXPECT_THAT(recorder.running, IsEmpty());
    EXPECT_THAT(log.take(), IsEmpty());
    co_await flush();
    EXPECT_THAT(closedSignals(), IsEmpty());
    EXPECT_EQ(co_await introspect(kRequestDir), kNoChildren);
  }());
}

struct MutterEndCase {
  const char* name;
  bool recordSucceeds;
  Answer answer;
  std::vector<std::string> records;
  std::vector<std::string> recorderCalls;
};

// Mutter ends the session after starting it but before Record returns: the session closes with
// its Closed signal at once; a recording that still comes is stopped and never answered.
TEST_F(PortalTest, MutterEndsTheRecordingBeforeRecordReturns) {
  const std::vector<MutterEndCase> cases{
      {"record still succeeds",
       true,
       answered(1),
       {},
       {"ActiveConnectors", "Record DP-1,HDMI-1 cursor=0", "Stop " + kMutterSession1}},
      {"record fails",
       false,
       answered(2),
       {recordFailed(kSession, '"' + kNoNode + '"')},
       {"ActiveConnectors", "Record DP-1,HDMI-1 cursor=0"}},
  };
  run([&]() -> Task<void> {
    int n = 0;
    for (const MutterEndCase& c : cases) {
      SCOPED_TRACE(c.name);
      // The handle is free again after each case; Mutter numbers its sessions on.
      const std::string handle = kSession;
      const std::string mutterPath = "/org/gnome/Mutter/ScreenCast/Session/u" + std::to_string(++n);
      recorder.calls.clear();
      recorder.holdRecord = true;
      EXPECT_EQ(co_await createSession(handle), answered(0));
      auto starting = begin(start(kRequest, handle));
      auto recording = co_await recorder.next();
      recorder.mutterEnds(mutterPath);
      EXPECT_THAT(log.take(), ElementsAre(created(handle), closed(handle, true)));
      co_await flush();
      EXPECT_THAT(closedSignals(), ElementsAre(handle));

      if (c.recordSucceeds)
        recording->release();
      else
        recording->fail(Error(kNoNode));
      Answer answer = co_await starting->result();
      EXPECT_EQ(answer, c.answer);
      EXPECT_EQ(recorder.calls, c.recorderCalls);
      EXPECT_THAT(recorder.running, IsEmpty());
      EXPECT_EQ(log.take(), c.records);
      co_await flush();
      EXPECT_THAT(closedSignals(), IsEmpty());
    }
  }());
}

struct CancelCase {
  const char* name;
  bool duringListing;  // else during Record
  Answer answer;
  std::string record;
  std::vector<std::string> recorderCalls;
};

// The request object's Close cancels only its own Start: a cancelled listing is a failure, a
// cancelled recording is a cancellation.
TEST_F(PortalTest, RequestCloseCancelsTheStartInFlight) {
  const std::vector<CancelCase> cases{
      {"during ActiveConnectors",
       true,
       answered(2),
       listingFailed(kSession, kCanceled),
       {"ActiveConnectors"}},
      {"during Record",
       false,
       answered(1),
       recordFailed(kSession, kCanceled),
       {"ActiveConnectors", "Record DP-1,HDMI-1 cursor=0"}},
  };
  run([&]() -> Task<void> {
    for (const CancelCase& c : cases) {
      SCOPED_TRACE(c.name);
      recorder.calls.clear();
      recorder.holdConnectors = c.duringListing;
      recorder.holdRecord = !c.duringListing;
      EXPECT_EQ(co_await createSession(), answered(0));
      auto starting = begin(start());
      auto held = co_await recorder.next();
      EXPECT_FALSE(held->token.cancelled());
      EXPECT_EQ(co_await closeRequest(), "");
      EXPECT_TRUE(held->token.cancelled());
      EXPECT_EQ(co_await starting->result(), c.answer);
      EXPECT_THAT(log.take(), ElementsAre(created(), c.record));
      EXPECT_EQ(recorder.calls, c.recorderCalls);
      EXPECT_THAT(recorder.running, IsEmpty());
      EXPECT_EQ(co_await introspect(kRequestDir), kNoChildren);

      EXPECT_EQ(co_await closeSession(), "");
      EXPECT_THAT(log.take(), ElementsAre(closed(kSession, false)));
      EXPECT_EQ(recorder.calls, c.recorderCalls);
    }
  }());
}

// Once Record has returned, the request is over: its Close reaches no object and the recording
// stays until the session is closed, which stops it once.
TEST_F(PortalTest, RequestCloseAfterRecordChangesNothing) {
  run([&]() -> Task<void> {
    EXPECT_EQ(co_await createSession(), answered(0));
    EXPECT_EQ(co_await start(), answered(0, twoMonitorResults()));
    EXPECT_EQ(co_await closeRequest(), kUnknownRequestInterface);
    EXPECT_THAT(recorder.running, ElementsAre(kMutterSession1));
    EXPECT_THAT(log.take(), ElementsAre(created(), started()));

    EXPECT_EQ(co_await closeSession(), "");
    EXPECT_THAT(recorder.calls, ElementsAre("ActiveConnectors", "Record DP-1,HDMI-1 cursor=0",
                                            "Stop " + kMutterSession1));
    EXPECT_THAT(recorder.running, IsEmpty());
    EXPECT_THAT(log.take(), ElementsAre(closed(kSession, false)));
  }());
}

// Each Start's request object cancels that Start and no other.
TEST_F(PortalTest, RequestCloseCancelsOnlyItsOwnStart) {
  recorder.holdRecord = true;
  run([&]() -> Task<void> {
    const std::string other = sessionHandle(2);
    EXPECT_EQ(co_await createSession(), answered(0));
    EXPECT_EQ(co_await createSession(other), answered(0));
    auto first = begin(start(requestHandle(1), kSession));
    auto firstRecording = co_await recorder.next();
    auto second = begin(start(requestHandle(2), other));
    auto secondRecording = co_await recorder.next();

    EXPECT_EQ(co_await closeRequest(requestHandle(2)), "");
    EXPECT_FALSE(firstRecording->token.cancelled());
    EXPECT_EQ(co_await second->result(), answered(1));
    firstRecording->release();
    EXPECT_EQ(co_await first->result(), answered(0, twoMonitorResults()));
    EXPECT_THAT(log.take(),
                ElementsAre(created(), created(other), recordFailed(other, kCanceled), started()));
  }());
}

}  // namespace
}  // namespace tarvine::test

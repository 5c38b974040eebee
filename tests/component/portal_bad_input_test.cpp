// Odd input and sessions that go wrong: every portal method answers a response code, and once the
// sessions are over nothing of them is left on the bus or recording.
#include <algorithm>
#include <string>
#include <vector>

#include "component/portal_fixture.h"
#include "gate/gate.h"

namespace tarvine::test {
namespace {

using testing::IsEmpty;

const std::string kNoChildren = "<node>\n</node>";

struct OddCase {
  const char* name;
  Options options;
  uint32_t selectCode;  // SelectSources; CreateSession and Start do not read their options
};

TEST_F(PortalTest, OptionsOfUnexpectedTypesGetResponseCodes) {
  const std::vector<OddCase> cases{
      {"types as text", {{"types", Value::string("1")}}, 0},
      {"types as a list", {{"types", Value::array("u", {Value::uint32(2)})}}, 0},
      {"types as a signed number", {{"types", Value::int32(2)}}, 0},
      {"types as a 64-bit number", {{"types", Value::uint64(2)}}, 0},
      {"types as a boolean", {{"types", Value::boolean(false)}}, 0},
      {"cursor mode as a struct",
       {{"cursor_mode", Value::structure({Value::uint32(2), Value::uint32(4)})}},
       0},
      {"cursor mode as a vardict",
       {{"cursor_mode", Value::vardict({{"mode", Value::uint32(2)}})}},
       0},
      {"unknown keys", {{"", Value::byte(0)}, {"persist_mode", Value::uint32(2)}}, 0},
      {"types repeated, the first counts",
       {{"types", Value::uint32(2)}, {"types", Value::uint32(1)}},
       2},
  };
  run([&]() -> Task<void> {
    int n = 0;
    for (const OddCase& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string handle = sessionHandle(++n);
      const Value options = Value::vardict(c.options);
      std::vector<Value> sessionArgs{Value::objectPath(kRequest), Value::objectPath(handle),
                                     Value::string("org.example.App"), options};
      std::vector<Value> startArgs{Value::objectPath(kRequest), Value::objectPath(handle),
                                   Value::string(""), Value::string("x11:1f"), options};
      Answer created = co_await portalCall(frontend, "CreateSession", sessionArgs);
      EXPECT_EQ(created, answered(0));
      Answer selected = co_await portalCall(frontend, "SelectSources", sessionArgs);
      EXPECT_EQ(selected, answered(c.selectCode));
      Answer started = co_await portalCall(frontend, "Start", startArgs);
      EXPECT_EQ(started.code, 0u);
      EXPECT_EQ(co_await closeSession(handle), "");
      EXPECT_EQ(log.take().size(), c.selectCode == 0 ? 3u : 4u);
    }
    EXPECT_THAT(recorder.running, IsEmpty());
  }());
}

// Handles that name odd places still get response codes, and leave the portal object as it was.
TEST_F(PortalTest, HandlesInOddPlacesGetResponseCodes) {
  run([&]() -> Task<void> {
    // A Start whose request handle is its own session handle: both objects share the path.
    EXPECT_EQ(co_await createSession(), answered(0));
    EXPECT_EQ(co_await start(kSession, kSession), answered(0, twoMonitorResults()));
    EXPECT_EQ(co_await closeSession(), "");
    // Sessions at the root and at the portal object itself.
    const std::vector<std::string> odd{"/", kPortalPath};
    for (const std::string& handle : odd) {
      SCOPED_TRACE(handle);
      EXPECT_EQ(co_await createSession(handle), answered(0));
      EXPECT_EQ(co_await selectSources(handle, Options()), answered(0));
      EXPECT_EQ(co_await start(kRequest, handle), answered(0, twoMonitorResults()));
      EXPECT_EQ(co_await closeSession(handle), "");
    }
    EXPECT_THAT(recorder.running, IsEmpty());

    // The portal object is whole: its document, and its methods.
    std::string document = co_await introspect(kPortalPath);
    EXPECT_EQ(document, introspectionDocument());
    EXPECT_EQ(co_await createSession(), answered(0));
    EXPECT_EQ(co_await closeSession(), "");
    EXPECT_EQ(log.take().size(), 11u);
  }());
}

// A mix of refused, failed, cancelled and closed sessions, each ended the way the frontend ends
// them (it closes a session after any failure), leaves no session or request object on the bus
// and no recording running.
TEST_F(PortalTest, NothingIsLeftOnceEverySessionIsOver) {
  admitter.refusals[sessionHandle(1)] = {"/usr/bin/other", errNotAllowed};
  run([&]() -> Task<void> {
    std::vector<std::string> handles;
    for (int n = 1; n <= 10; ++n) {
      handles.push_back(sessionHandle(n));
      (void)co_await createSession(handles.back());
    }

    // 2: sources refused. 3: no monitors. 4: no node in time. 5: never started.
    EXPECT_EQ(co_await selectSources(handles[1], typesOption(2)), answered(2));
    recorder.connectorsError = Error("no active monitors");
    EXPECT_EQ(co_await start(requestHandle(3), handles[2]), answered(2));
    recorder.connectorsError.reset();
    recorder.recordError = Error("mutter announced no pipewire node in time");
    EXPECT_EQ(co_await start(requestHandle(4), handles[3]), answered(2));
    recorder.recordError.reset();

    // 6: cancelled by the request's Close. 7: closed while recording starts. 8: ended by Mutter
    // while recording starts.
    recorder.holdRecord = true;
    auto cancelled = begin(start(requestHandle(6), handles[5]));
    auto cancelledRecord = co_await recorder.next();
    EXPECT_EQ(co_await closeRequest(requestHandle(6)), "");
    EXPECT_EQ((co_await cancelled->result()).code, 1u);

    auto closedEarly = begin(start(requestHandle(7), handles[6]));
    auto closedRecord = co_await recorder.next();
    EXPECT_EQ(co_await closeSession(handles[6]), "");
    closedRecord->release();
    EXPECT_EQ((co_await closedEarly->result()).code, 1u);

    auto ended = begin(start(requestHandle(8), handles[7]));
    auto endedRecord = co_await recorder.next();
    recorder.mutterEnds(endedRecord->path);
    endedRecord->release();
    EXPECT_EQ((co_await ended->result()).code, 1u);
    recorder.holdRecord = false;

    // 9: recording, closed by the client. 10: recording, ended by Mutter.
    EXPECT_EQ((co_await start(requestHandle(9), handles[8])).code, 0u);
    EXPECT_EQ((co_await start(requestHandle(10), handles[9])).code, 0u);
    recorder.mutterEnds(*recorder.running.rbegin());

    for (const std::string& handle : handles) (void)co_await closeSession(handle);

    EXPECT_EQ(co_await introspect("/org/freedesktop/portal/desktop/session"), kNoChildren);
    EXPECT_EQ(co_await introspect("/org/freedesktop/portal/desktop/request"), kNoChildren);
    for (const std::string& handle : handles) {
      std::string closedAgain = co_await closeSession(handle);
      EXPECT_THAT(closedAgain, testing::StartsWith("org.freedesktop.DBus.Error.UnknownInterface"));
      Answer again = co_await selectSources(handle, Options());
      EXPECT_EQ(again, answered(2));
    }
    EXPECT_THAT(recorder.running, IsEmpty());
    EXPECT_THAT(recorder.callbacks, IsEmpty());
    EXPECT_TRUE(recorder.nothingHeld());

    // Each admitted session was closed exactly once.
    std::vector<std::string> records = log.take();
    for (const std::string& handle : handles) {
      SCOPED_TRACE(handle);
      const auto closes = std::count_if(records.begin(), records.end(), [&](const std::string& r) {
        return r.starts_with("level=INFO msg=\"screen cast session closed\" session=" + handle +
                             " ");
      });
      EXPECT_EQ(closes, handle == handles[0] ? 0 : 1);
    }
  }());
}

}  // namespace
}  // namespace tarvine::test

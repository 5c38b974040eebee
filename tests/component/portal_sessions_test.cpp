// The session table on the bus: CreateSession admits or refuses, SelectSources checks the source
// type and keeps the cursor mode, and a session ends through its object's Close or when Mutter
// ends its recording.
#include <string>
#include <vector>

#include "component/portal_fixture.h"
#include "gate/gate.h"

namespace tarvine::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

// Parent path of every session handle used here; introspecting it lists the session objects
// exported at that moment.
const std::string kSessionDir = "/org/freedesktop/portal/desktop/session/1_42";
// Introspection text of the session parent when no session object is exported under it.
const std::string kNoChildren = "<node>\n</node>";
// Error text a Close gets once the session object is no longer exported at its handle.
const std::string kUnknownSessionInterface =
    "org.freedesktop.DBus.Error.UnknownInterface: Object does not implement the interface "
    "'org.freedesktop.impl.portal.Session'";

// Builds the expected introspection text of the session parent; for example {"s1"} gives "<node>",
// then a line "\t<node name=\"s1\"/>", then "</node>".
std::string children(const std::vector<std::string>& names) {
  std::string doc = "<node>";
  for (const std::string& name : names) doc += "\n\t<node name=\"" + name + "\"/>";
  return doc + "\n</node>";
}

// The admitter sees exactly one call, "sender handle", from the frontend's unique name. The later
// SelectSources with empty options answers 0 and writes no record, which shows the session is in
// the table.
TEST_F(PortalTest, CreateSessionAdmitsTheCallerAndExportsTheSessionObject) {
  run([&]() -> Task<void> {
    EXPECT_EQ(co_await createSession(), answered(0));
    EXPECT_THAT(admitter.calls, ElementsAre(frontend->uniqueName() + " " + kSession));
    EXPECT_THAT(log.take(), ElementsAre(created()));
    const std::string listed = co_await introspect(kSessionDir);
    EXPECT_EQ(listed, children({"s1"}));
    EXPECT_EQ(co_await selectSources(kSession, Options()), answered(0));
    EXPECT_THAT(log.take(), IsEmpty());
  }());
}

// One refusal: the Admission the fake admitter returns for kSession, and the WARN record the
// portal must write for it.
struct RefusalCase {
  const char* name;
  Admission admission;
  std::string record;
};

// Both cases reuse kSession, which works because a refused CreateSession leaves nothing behind for
// the next case to meet.
TEST_F(PortalTest, RefusedCreateSessionLeavesNeitherObjectNorRecord) {
  const std::string head =
      "level=WARN msg=\"screen cast refused\" session=" + kSession + " app_id=org.example.App exe=";
  const std::vector<RefusalCase> cases{
      {"before the executable is known",
       {"", errNotPortal},
       head + "\"\" err=\"caller is not xdg-desktop-portal\""},
      {"another executable",
       {"/usr/bin/other", errNotAllowed},
       head + "/usr/bin/other err=\"application is not allowed to cast the screen\""},
  };
  run([&]() -> Task<void> {
    for (const RefusalCase& c : cases) {
      SCOPED_TRACE(c.name);
      // Assigning over the same key replaces the previous case's refusal, so each case sees only
      // its own Admission.
      admitter.refusals[kSession] = c.admission;
      EXPECT_EQ(co_await createSession(), answered(2));
      EXPECT_THAT(log.take(), ElementsAre(c.record));
      EXPECT_EQ(co_await introspect(kSessionDir), kNoChildren);
      // SelectSources answering 2 with a "no such session" record shows a refusal adds no table
      // entry.
      EXPECT_EQ(co_await selectSources(kSession, Options()), answered(2));
      EXPECT_THAT(log.take(), ElementsAre(noSuchSession("select sources", kSession)));
    }
  }());
}

// Calls the portal directly rather than over the bus, passing a handle that is no object path so
// exporting the session object fails. The record quotes the handle because it contains spaces.
TEST_F(PortalTest, FailedExportOfTheSessionObjectLeavesNoRecord) {
  run([&]() -> Task<void> {
    const std::string bad = "not a path";
    Response created = co_await portal->CreateSession(frontend->uniqueName(), kRequest, bad,
                                                      "org.example.App", noOptions());
    EXPECT_EQ(created.code, 2u);
    EXPECT_TRUE(created.results.empty());
    EXPECT_THAT(log.take(), ElementsAre("level=ERROR msg=\"exporting session\" session=\"" + bad +
                                        "\" err=\"Invalid argument\""));
    // A failed export must also leave no table entry, so SelectSources on that handle finds
    // nothing.
    Response selected = co_await portal->SelectSources(frontend->uniqueName(), kRequest, bad,
                                                       "org.example.App", noOptions());
    EXPECT_EQ(selected.code, 2u);
    EXPECT_THAT(log.take(), ElementsAre("level=WARN msg=\"select sources\" session=\"" + bad +
                                        "\" err=\"no such screen cast session\""));
  }());
}

// One SelectSources case: the options sent, the code expected, the types text of a refusal record,
// and the cursor mode Record must then receive.
struct SelectCase {
  const char* name;
  std::vector<std::pair<std::string, Value>> options;
  uint32_t code;
  std::string refusal;  // the types written in the refusal; empty when accepted
  uint32_t mutterCursor;
};

// What SelectSources answers, and the cursor mode that the session's recording then gets.
TEST_F(PortalTest, SelectSourcesChecksTheTypesAndKeepsTheCursorMode) {
  // Portal cursor modes 1, 2 and 4 reach Mutter as 0, 1 and 2. Any other value, or one of another
  // type, gives 0. A types value of 0, 2 or 4 is refused. A types value that is not a plain uint32
  // counts as absent. A refused call leaves the cursor mode at 0 even when it carried one.
  const std::vector<SelectCase> cases{
      {"no options", {}, 0, "", 0},
      {"types of another type", {{"types", Value::string("monitor")}}, 0, "", 0},
      {"types in a nested variant", {{"types", Value::variant(Value::uint32(2))}}, 0, "", 0},
      {"types 0", {{"types", Value::uint32(0)}}, 2, "0", 0},
      {"types window", {{"types", Value::uint32(2)}}, 2, "2", 0},
      {"types window and monitor", {{"types", Value::uint32(3)}}, 0, "", 0},
      {"types 7", {{"types", Value::uint32(7)}}, 0, "", 0},
      {"embedded", cursorModeOption(2), 0, "", 1},
      {"metadata", {{"types", Value::uint32(1)}, {"cursor_mode", Value::uint32(4)}}, 0, "", 2},
      {"metadata refused with the types",
       {{"types", Value::uint32(4)}, {"cursor_mode", Value::uint32(4)}},
       2,
       "4",
       0},
      {"hidden", cursorModeOption(1), 0, "", 0},
      {"all modes at once", cursorModeOption(7), 0, "", 0},
      {"cursor mode of another type", {{"cursor_mode", Value::int32(2)}}, 0, "", 0},
  };
  run([&]() -> Task<void> {
    int n = 0;
    for (const SelectCase& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case gets its own handle, s1, s2 and so on, so no case meets a session left by an
      // earlier one.
      const std::string handle = sessionHandle(++n);
      const std::string mutterPath = "/org/gnome/Mutter/ScreenCast/Session/u" + std::to_string(n);
      EXPECT_EQ(co_await createSession(handle), answered(0));
      EXPECT_EQ(co_await selectSources(handle, c.options), answered(c.code));
      std::vector<std::string> records{created(handle)};
      if (!c.refusal.empty())
        records.push_back("level=WARN msg=\"screen cast refused\" session=" + handle +
                          " types=" + c.refusal + " err=\"source type not offered\"");
      EXPECT_EQ(log.take(), records);

      // Cleared so that the check below sees only this case's ActiveConnectors and Record.
      recorder.calls.clear();
      // Start succeeds even after a refused SelectSources, so a refusal does not end the session.
      EXPECT_EQ((co_await start(kRequest, handle)).code, 0u);
      EXPECT_THAT(recorder.calls,
                  ElementsAre("ActiveConnectors",
                              "Record DP-1,HDMI-1 cursor=" + std::to_string(c.mutterCursor)));
      // Closing each session stops its recording, so nothing runs into the next case and its
      // records are taken here.
      EXPECT_EQ(co_await closeSession(handle), "");
      EXPECT_THAT(log.take(), ElementsAre(started(handle), closed(handle, false)));
    }
  }());
}

// Without the second call the recording would get Mutter cursor 2. An options dict with no
// cursor_mode resets the session to hidden, which is 0.
TEST_F(PortalTest, SelectSourcesWithoutCursorModeGoesBackToHidden) {
  run([&]() -> Task<void> {
    EXPECT_EQ(co_await createSession(), answered(0));
    EXPECT_EQ(co_await selectSources(kSession, cursorModeOption(4)), answered(0));
    EXPECT_EQ(co_await selectSources(kSession, Options()), answered(0));
    EXPECT_EQ((co_await start()).code, 0u);
    EXPECT_THAT(recorder.calls, ElementsAre("ActiveConnectors", "Record DP-1,HDMI-1 cursor=0"));
    EXPECT_THAT(log.take(), ElementsAre(created(), started()));
    EXPECT_EQ(co_await closeSession(), "");
    EXPECT_THAT(log.take(), ElementsAre(closed(kSession, false)));
  }());
}

// Once Start has marked the session, SelectSources answers 0 but changes nothing, even while
// the recording is still being set up.
TEST_F(PortalTest, SelectSourcesAfterStartChangesNothing) {
  // Set before the run so that Start's ActiveConnectors waits until the test releases it, leaving
  // a window while Start is in progress.
  recorder.holdConnectors = true;
  run([&]() -> Task<void> {
    EXPECT_EQ(co_await createSession(), answered(0));
    EXPECT_EQ(co_await selectSources(kSession, cursorModeOption(2)), answered(0));
    auto starting = begin(start());
    auto listing = co_await recorder.next();
    // Ignored because Start has already marked the session: the recording below still gets
    // cursor=1, from the embedded mode chosen before.
    EXPECT_EQ(co_await selectSources(kSession, cursorModeOption(4)), answered(0));
    // The types check still runs and refuses, writing its record, even after the session is
    // marked.
    EXPECT_EQ(co_await selectSources(kSession, typesOption(0)), answered(2));
    listing->release();
    EXPECT_EQ((co_await starting->result()).code, 0u);
    EXPECT_THAT(recorder.calls, ElementsAre("ActiveConnectors", "Record DP-1,HDMI-1 cursor=1"));
    // After the recording is up, SelectSources still answers 0 and changes nothing.
    EXPECT_EQ(co_await selectSources(kSession, cursorModeOption(1)), answered(0));
    EXPECT_THAT(log.take(), ElementsAre(created(),
                                        "level=WARN msg=\"screen cast refused\" session=" +
                                            kSession + " types=0 err=\"source type not offered\"",
                                        started()));
    EXPECT_EQ(co_await closeSession(), "");
    EXPECT_THAT(log.take(), ElementsAre(closed(kSession, false)));
  }());
}

// Types 2 is refused with its own record although no session exists. Types 1 passes that check and
// only then finds no session. This shows the check on types comes before the lookup.
TEST_F(PortalTest, SelectSourcesChecksTheTypesBeforeTheTable) {
  run([&]() -> Task<void> {
    EXPECT_EQ(co_await selectSources(kSession, typesOption(2)), answered(2));
    EXPECT_EQ(co_await selectSources(kSession, typesOption(1)), answered(2));
    EXPECT_THAT(log.take(), ElementsAre("level=WARN msg=\"screen cast refused\" session=" +
                                            kSession + " types=2 err=\"source type not offered\"",
                                        noSuchSession("select sources", kSession)));
  }());
}

// The frontend reusing a handle gets a fresh session; the old record is dropped without a close,
// so its recording is neither stopped nor signalled.
TEST_F(PortalTest, CreateSessionOnAKnownHandleStartsAfresh) {
  // The first session's recording, u1, is never stopped: only u2 gets a Stop, u1 stays in running,
  // and no Closed signal is sent.
  run([&]() -> Task<void> {
    EXPECT_EQ(co_await createSession(), answered(0));
    EXPECT_EQ(co_await selectSources(kSession, cursorModeOption(4)), answered(0));
    EXPECT_EQ((co_await start(requestHandle(1))).code, 0u);
    EXPECT_EQ(co_await createSession(), answered(0));
    EXPECT_EQ((co_await start(requestHandle(2))).code, 0u);
    EXPECT_THAT(recorder.calls, ElementsAre("ActiveConnectors", "Record DP-1,HDMI-1 cursor=2",
                                            "ActiveConnectors", "Record DP-1,HDMI-1 cursor=0"));
    EXPECT_THAT(log.take(), ElementsAre(created(), started(), created(), started()));
    EXPECT_EQ(co_await closeSession(), "");
    // The Close stops only the recording of the session now held under the handle.
    EXPECT_EQ(recorder.calls.back(), "Stop /org/gnome/Mutter/ScreenCast/Session/u2");
    EXPECT_THAT(recorder.running, ElementsAre(kMutterSession1));
    EXPECT_THAT(log.take(), ElementsAre(closed(kSession, false)));
    co_await flush();
    EXPECT_THAT(closedSignals(), IsEmpty());
  }());
}

// One Close case: whether Start runs first, and the recorder calls expected by the end.
struct CloseCase {
  const char* name;
  bool startFirst;
  std::vector<std::string> recorderCalls;
};

// The client's Close: the recording, if any, is stopped; the frontend gets no signal.
TEST_F(PortalTest, CloseByTheClientStopsTheRecordingAndRemovesTheObject) {
  const std::vector<CloseCase> cases{
      {"never started", false, {}},
      {"recording",
       true,
       {"ActiveConnectors", "Record DP-1,HDMI-1 cursor=0", "Stop " + kMutterSession1}},
  };
  run([&]() -> Task<void> {
    for (const CloseCase& c : cases) {
      SCOPED_TRACE(c.name);
      recorder.calls.clear();
      EXPECT_EQ(co_await createSession(), answered(0));
      if (c.startFirst) {
        EXPECT_EQ((co_await start()).code, 0u);
      }
      // Taken before the Close because Stop erases the callback from the fake. It is null in the
      // case that never started and is then skipped below.
      auto onClosed = recorder.callbackOf(kMutterSession1);
      EXPECT_EQ(co_await closeSession(), "");
      EXPECT_EQ(recorder.calls, c.recorderCalls);
      EXPECT_THAT(recorder.running, IsEmpty());
      std::vector<std::string> records{created()};
      if (c.startFirst) records.push_back(started());
      records.push_back(closed(kSession, false));
      EXPECT_EQ(log.take(), records);
      EXPECT_EQ(co_await introspect(kSessionDir), kNoChildren);

      // A second close, by either way, finds nothing to do.
      EXPECT_EQ(co_await closeSession(), kUnknownSessionInterface);
      // A late end from Mutter, after the client's Close, must write no record and send no signal.
      if (onClosed) onClosed();
      co_await flush();
      EXPECT_THAT(closedSignals(), IsEmpty());
      EXPECT_THAT(log.take(), IsEmpty());
      // After the Close the handle is gone from the table, so SelectSources answers 2.
      EXPECT_EQ(co_await selectSources(kSession, Options()), answered(2));
      EXPECT_THAT(log.take(), ElementsAre(noSuchSession("select sources", kSession)));
    }
  }());
}

// Mutter's end of a recording: the frontend hears of it through Closed; nothing is stopped. The
// close is done by the time the callback returns.
TEST_F(PortalTest, MutterEndingTheRecordingClosesTheSessionWithItsSignal) {
  run([&]() -> Task<void> {
    EXPECT_EQ(co_await createSession(), answered(0));
    EXPECT_EQ((co_await start()).code, 0u);
    EXPECT_THAT(log.take(), ElementsAre(created(), started()));

    // The callback runs synchronously, so the closed record is already written without any
    // co_await.
    recorder.mutterEnds(kMutterSession1);
    EXPECT_THAT(log.take(), ElementsAre(closed(kSession, true)));
    EXPECT_EQ(co_await introspect(kSessionDir), kNoChildren);
    co_await flush();
    EXPECT_THAT(closedSignals(), ElementsAre(kSession));
    // Still only the two calls: Mutter's own end gets no Stop.
    EXPECT_THAT(recorder.calls, ElementsAre("ActiveConnectors", "Record DP-1,HDMI-1 cursor=0"));

    // A Close after Mutter's end finds no object; it writes no record and makes no recorder call.
    EXPECT_EQ(co_await closeSession(), kUnknownSessionInterface);
    EXPECT_THAT(log.take(), IsEmpty());
    EXPECT_EQ(recorder.calls.size(), 2u);
  }());
}

TEST_F(PortalTest, AFailedClosedSignalIsLoggedAndTheCloseGoesOn) {
  run([&]() -> Task<void> {
    EXPECT_EQ(co_await createSession(), answered(0));
    EXPECT_EQ((co_await start()).code, 0u);
    EXPECT_THAT(log.take(), ElementsAre(created(), started()));
    // Closing the portal's own connection makes emitting Closed fail. Its error text is not fixed,
    // so only the start of the record is matched, and the closed record must still follow.
    EXPECT_TRUE(server->close());

    recorder.mutterEnds(kMutterSession1);
    EXPECT_THAT(
        log.take(),
        ElementsAre(
            StartsWith("level=WARN msg=\"emitting session closed\" session=" + kSession + " err="),
            closed(kSession, true)));
  }());
}

}  // namespace
}  // namespace tarvine::test

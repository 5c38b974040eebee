// Only the frontend connection that created a session may act on it. Each of the five calls is
// made once from the creating connection and once from another one on the same bus; a foreign
// call must be answered as for an unknown handle and leave the session, its recording and Mutter
// untouched, which the creating connection then checks by going on with the session.
#include <string>
#include <vector>

#include "component/portal_fixture.h"

namespace tarvine::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

enum class Call { createSession, selectSources, start, closeSession, closeRequest };

struct CallerCase {
  const char* name;
  Call call;
  bool fromCreator;
  std::string answer;                      // "code N", or the text of the Close reply
  std::vector<std::string> records;        // by the call (a request's Close: by its Start)
  std::vector<std::string> after;          // written as the creator goes on: Start, then Close
  std::string laterStart;                  // what the creator's later Start answers
  std::string laterClose;                  // what the creator's later Close answers
  std::vector<std::string> recorderCalls;  // by the end
};

void PrintTo(const CallerCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string kNoSuchStart = noSuchSession("start", kSession);
const std::string kNoSuchSelect = noSuchSession("select sources", kSession);
const std::string kNotPortal = "level=WARN msg=\"screen cast refused\" session=" + kSession +
                               " app_id=org.example.App exe=\"\" err=\"caller is not "
                               "xdg-desktop-portal\"";
const std::string kUnknownSession =
    "org.freedesktop.DBus.Error.UnknownInterface: Object does not implement the interface "
    "'org.freedesktop.impl.portal.Session'";

// The creator's Start and Close going through as if nothing had happened.
const std::vector<std::string> kUntouched{started(), closed(kSession, false)};
std::vector<std::string> recorded(uint32_t mutterCursor, bool stopped = true) {
  std::vector<std::string> calls{"ActiveConnectors",
                                 "Record DP-1,HDMI-1 cursor=" + std::to_string(mutterCursor)};
  if (stopped) calls.push_back("Stop " + kMutterSession1);
  return calls;
}

// Before each call the creator has made the session and asked for the embedded cursor (portal
// 2, Mutter 1); a Close of the request happens while the creator's Start waits for Mutter.
// clang-format off
const std::vector<CallerCase> callerCases = {
    {"CreateSession_creator", Call::createSession, true, "code 0", {created()},
     kUntouched, "code 0", "", recorded(0)},
    {"CreateSession_other", Call::createSession, false, "code 2", {kNotPortal},
     kUntouched, "code 0", "", recorded(1)},
    {"SelectSources_creator", Call::selectSources, true, "code 0", {},
     kUntouched, "code 0", "", recorded(2)},
    {"SelectSources_other", Call::selectSources, false, "code 2", {kNoSuchSelect},
     kUntouched, "code 0", "", recorded(1)},
    {"Start_creator", Call::start, true, "code 0", {started()},
     {kNoSuchStart, closed(kSession, false)}, "code 2", "", recorded(1)},
    {"Start_other", Call::start, false, "code 2", {kNoSuchStart},
     kUntouched, "code 0", "", recorded(1)},
    {"SessionClose_creator", Call::closeSession, true, "", {closed(kSession, false)},
     {kNoSuchStart}, "code 2", kUnknownSession, {}},
    {"SessionClose_other", Call::closeSession, false, "", {},
     kUntouched, "code 0", "", recorded(1)},
    // The Start in flight answers cancelled; the creator's next Start is then a second one.
    {"RequestClose_creator", Call::closeRequest, true, "", {recordFailed(kSession, kCanceled)},
     {kNoSuchStart, closed(kSession, false)}, "code 2", "", recorded(1, false)},
    // The Start in flight goes on to its streams.
    {"RequestClose_other", Call::closeRequest, false, "", {started()},
     {kNoSuchStart, closed(kSession, false)}, "code 2", "", recorded(1)},
};
// clang-format on

class ForeignCaller : public PortalTest, public testing::WithParamInterface<CallerCase> {};

std::string codeOf(const Answer& answer) {
  return answer.error.empty() ? "code " + std::to_string(answer.code) : answer.error;
}

TEST_P(ForeignCaller, OnlyTheCreatorActsOnTheSession) {
  const CallerCase& c = GetParam();
  admitter.frontend = frontend->uniqueName();
  run([&]() -> Task<void> {
    EXPECT_EQ(co_await createSession(), answered(0));
    EXPECT_EQ(co_await selectSources(kSession, cursorModeOption(2)), answered(0));
    EXPECT_THAT(log.take(), ElementsAre(created()));

    std::shared_ptr<Running<Answer>> inFlight;
    std::shared_ptr<FakeRecorder::Held> recording;
    if (c.call == Call::closeRequest) {
      recorder.holdRecord = true;
      inFlight = begin(start(kRequest));
      recording = co_await recorder.next();
    }

    std::shared_ptr<bus::Connection> caller = c.fromCreator ? frontend : other;
    std::string answer;
    switch (c.call) {
      case Call::createSession:
        answer = codeOf(co_await createSession(kSession, caller));
        break;
      case Call::selectSources:
        answer = codeOf(co_await selectSources(kSession, cursorModeOption(4), caller));
        break;
      case Call::start:
        answer = codeOf(co_await start(requestHandle(2), kSession, caller));
        break;
      case Call::closeSession:
        answer = co_await closeSession(kSession, caller);
        break;
      case Call::closeRequest:
        answer = co_await closeRequest(kRequest, caller);
        break;
    }
    EXPECT_EQ(answer, c.answer);
    if (recording) {
      EXPECT_EQ(recording->token.cancelled(), c.fromCreator);
      recording->release();
      Answer startAnswer = co_await inFlight->result();
      EXPECT_EQ(startAnswer.code, c.fromCreator ? 1u : 0u);
      recorder.holdRecord = false;
    }
    EXPECT_EQ(log.take(), c.records);
    EXPECT_EQ(codeOf(co_await start(requestHandle(3))), c.laterStart);
    EXPECT_EQ(co_await closeSession(), c.laterClose);
    EXPECT_EQ(log.take(), c.after);
    EXPECT_EQ(recorder.calls, c.recorderCalls);
    EXPECT_THAT(recorder.running, IsEmpty());
    co_await flush();
    EXPECT_THAT(closedSignals(), IsEmpty());
  }());
}

INSTANTIATE_TEST_SUITE_P(Portal, ForeignCaller, testing::ValuesIn(callerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Mutter's own end of a recording is no call from a connection: it closes the session whoever
// created it.
TEST_F(PortalTest, MutterEndsASessionWhateverConnectionCreatedIt) {
  run([&]() -> Task<void> {
    EXPECT_EQ(co_await createSession(kSession, other), answered(0));
    EXPECT_EQ((co_await start(kRequest, kSession, other)).code, 0u);
    EXPECT_EQ(co_await closeSession(kSession, frontend), "");
    EXPECT_THAT(recorder.running, ElementsAre(kMutterSession1));
    recorder.mutterEnds(kMutterSession1);
    EXPECT_THAT(log.take(), ElementsAre(created(), started(), closed(kSession, true)));
    co_await flush();
    EXPECT_THAT(closedSignals(), ElementsAre(kSession));
  }());
}

}  // namespace
}  // namespace tarvine::test

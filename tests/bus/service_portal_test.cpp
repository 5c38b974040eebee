// The whole job of the service binary on a private dbus-daemon: a fake frontend that owns the
// frontend's name, a fake Mutter, and an application process running from the allowed executable
// path in the allowed cgroup. Sessions are created, started and closed the way the frontend does
// it, and every answer, signal, record and Mutter call is checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/channel.h"
#include "base/loop.h"
#include "base/race.h"
#include "base/registration.h"
#include "base/task.h"
#include "base/timer.h"
#include "bus/connection.h"
#include "support/cgroup.h"
#include "support/dbus_daemon.h"
#include "support/fake_mutter.h"
#include "support/process.h"
#include "support/run_guarded.h"
#include "support/running.h"

namespace tarvine::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bus::Connection;
using bus::Value;

constexpr const char* kService = "org.freedesktop.impl.portal.desktop.tarvine";
constexpr const char* kFrontendName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.impl.portal.ScreenCast";
constexpr const char* kSessionInterface = "org.freedesktop.impl.portal.Session";
constexpr const char* kRequestInterface = "org.freedesktop.impl.portal.Request";
const std::string kAllowedExe = "/usr/share/tarvine-kelvaron/tarvine-kelvaron";
const std::string kAllowedCgroup = "system.slice/tarvine-kelvaron.service";
const std::string kOtherCgroup = "system.slice/tarvine-other.service";

// The handle the frontend gives a session of the application with unique name `unique`.
std::string sessionHandle(const std::string& unique, int n) {
  std::string sender = unique.substr(1);  // without the leading ':'
  for (char& c : sender)
    if (c == '.') c = '_';
  return "/org/freedesktop/portal/desktop/session/" + sender + "/t" + std::to_string(n);
}
std::string requestHandle(int n) {
  return "/org/freedesktop/portal/desktop/request/1_1/r" + std::to_string(n);
}

// What a portal method answered: its response code and results, or the error of the reply.
struct Answer {
  uint32_t code = 99;
  Value results = Value::vardict({});
  std::string error;
};

Value pair(int32_t x, int32_t y) {
  return Value::structure({Value::int32(x), Value::int32(y)});
}

class ServicePortal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto usable = Cgroup::available(); !usable) GTEST_SKIP() << usable.error();
    fs::create_directories(fs::path(kAllowedExe).parent_path());
    fs::copy_file(TARVINE_TEST_PEER, kAllowedExe, fs::copy_options::overwrite_existing);
    allowed = std::make_unique<Cgroup>(kAllowedCgroup);

    auto fakeMutter = run(FakeMutter::start(daemon.address()));
    ASSERT_TRUE(fakeMutter) << fakeMutter.error().message();
    mutter = *fakeMutter;
    mutter->setMonitors({{"DP-1"}, {"HDMI-1"}});
    mutter->setParameters("DP-1", FakeMutter::parametersOf(0, 0, 1920, 1080, "DP-1"));
    mutter->setParameters("HDMI-1", FakeMutter::parametersOf(1920, 0, 1280, 1024, "HDMI-1"));

    frontend = open();
    other = open();
    auto owned = run(frontend->requestName(kFrontendName, 4));
    ASSERT_TRUE(owned && *owned == 1u);
    frontend->setSignalSink(
        [this](bus::Signal signal) {
          if (signal.interface == kSessionInterface) (void)closedSignals.trySend(signal);
        },
        {});
    std::string closedRule =
        std::string("type='signal',interface='") + kSessionInterface + "',member='Closed'";
    ASSERT_TRUE(run(frontend->addMatch(closedRule)));

    service = std::make_unique<Process>(std::vector<std::string>{TARVINE_BINARY}, env());
    ASSERT_TRUE(service->waitForLine("portal backend ready", 10s)) << service->text();
    app = startApplication(kAllowedExe, *allowed, appName);
  }

  void TearDown() override {
    if (!allowed) return;
    applications.clear();
    std::error_code ignored;
    fs::remove(kAllowedExe, ignored);
    fs::remove(fs::path(kAllowedExe).parent_path(), ignored);
  }

  Env env() const { return {{"DBUS_SESSION_BUS_ADDRESS", daemon.address()}}; }

  std::shared_ptr<Connection> open() {
    auto conn = Connection::open(daemon.address());
    EXPECT_TRUE(conn) << conn.error().message();
    return conn ? *conn : nullptr;
  }

  // Starts the bare application from `exe` in `cgroup` and returns its unique bus name.
  Process* startApplication(const std::string& exe, const Cgroup& cgroup, std::string& unique) {
    applications.push_back(
        std::make_unique<Process>(std::vector<std::string>{exe}, env(), cgroup.procsFile()));
    Process& started = *applications.back();
    auto line = started.waitForLine("unique=", 10s);
    EXPECT_TRUE(line) << started.text();
    unique = line ? line->substr(line->find('=') + 1) : "";
    return &started;
  }

  // Runs the loop until `task` ends; a test that hangs is ended after 40 seconds.
  template <class T>
  T run(Task<T> task) {
    return runGuarded(loop, std::move(task), 40s);
  }

  Task<Answer> portalCall(std::shared_ptr<Connection> from, std::string member,
                          std::vector<Value> args) {
    bus::Target target{kService, kPortalPath, kScreenCast, std::move(member)};
    bus::Reply reply = co_await from->call(std::move(target), std::move(args));
    if (!reply) co_return Answer{99, Value::vardict({}), reply.error().message()};
    if (reply->size() != 2 || !(*reply)[0].uint32())
      co_return Answer{99, Value::vardict({}), "malformed reply"};
    co_return Answer{*(*reply)[0].uint32(), (*reply)[1], ""};
  }

  Task<Answer> createSession(std::string handle, std::shared_ptr<Connection> from = nullptr) {
    std::vector<Value> args{Value::objectPath(requestHandle(0)), Value::objectPath(handle),
                            Value::string("org.example.Desk"), Value::vardict({})};
    return portalCall(from ? from : frontend, "CreateSession", std::move(args));
  }

  Task<Answer> selectMonitors(std::string handle) {
    std::vector<Value> args{
        Value::objectPath(requestHandle(0)), Value::objectPath(handle), Value::string(""),
        Value::vardict({{"types", Value::uint32(1)}, {"cursor_mode", Value::uint32(2)}})};
    return portalCall(frontend, "SelectSources", std::move(args));
  }

  Task<Answer> start(std::string handle, int request = 1) {
    std::vector<Value> args{Value::objectPath(requestHandle(request)), Value::objectPath(handle),
                            Value::string(""), Value::string(""), Value::vardict({})};
    return portalCall(frontend, "Start", std::move(args));
  }

  // Close of an object of the service; "" when it answered with an empty reply.
  Task<std::string> close(std::string path, std::string interface) {
    bus::Target target{kService, std::move(path), std::move(interface), "Close"};
    bus::Reply reply = co_await frontend->call(std::move(target), std::vector<Value>());
    if (!reply) co_return reply.error().message();
    co_return reply->empty() ? "" : "unexpected values";
  }

  // Creates a session of the application, selects monitors and starts it.
  Task<Answer> createAndStart(std::string handle) {
    Answer created = co_await createSession(handle);
    EXPECT_EQ(created.code, 0u) << created.error;
    Answer selected = co_await selectMonitors(handle);
    EXPECT_EQ(selected.code, 0u) << selected.error;
    co_return co_await start(handle);
  }

  // The next Closed signal the frontend receives, or nullopt within `timeout`.
  std::optional<bus::Signal> nextClosed(std::chrono::milliseconds timeout = 5s) {
    return run([](ServicePortal& t,
                  std::chrono::milliseconds timeout) -> Task<std::optional<bus::Signal>> {
      Timer deadline(timeout);
      RaceResult<bus::Signal> first = co_await race(CancelToken(), deadline, t.closedSignals);
      co_return first.value;
    }(*this, timeout));
  }

  // Runs the loop until `done` holds, looking again every millisecond.
  void waitUntil(std::function<bool()> done) {
    run([](std::function<bool()> done) -> Task<void> {
      while (!done()) co_await sleep(1ms);
    }(std::move(done)));
  }

  // The service's record that follows the ones checked so far and holds `text`.
  void expectRecord(const std::string& text) {
    EXPECT_TRUE(service->waitForLine(text, 5s)) << "no record with: " << text << "\n"
                                                << service->text();
  }

  // The streams of Mutter's session `path` as the frontend must receive them.
  Value expectedStreams(const std::string& path) const {
    std::vector<Value> streams;
    for (const FakeStream& stream : mutter->streamsOf(path)) {
      const bool first = stream.connector == "DP-1";
      streams.push_back(
          Value::structure({Value::uint32(stream.nodeId),
                            Value::vardict({{"source_type", Value::uint32(1)},
                                            {"size", first ? pair(1920, 1080) : pair(1280, 1024)},
                                            {"position", first ? pair(0, 0) : pair(1920, 0)}})}));
    }
    return Value::vardict({{"streams", Value::array("(ua{sv})", std::move(streams))}});
  }

  DbusDaemon daemon;
  Loop loop;
  std::unique_ptr<Cgroup> allowed;
  std::shared_ptr<FakeMutter> mutter;
  std::shared_ptr<Connection> frontend, other;
  Channel<bus::Signal> closedSignals{16};
  std::unique_ptr<Process> service;
  std::vector<std::unique_ptr<Process>> applications;
  Process* app = nullptr;
  std::string appName;
};

TEST_F(ServicePortal, TheAllowedApplicationGetsTheStreamsOfEveryMonitor) {
  const std::string handle = sessionHandle(appName, 1);
  Answer started = run(createAndStart(handle));
  ASSERT_EQ(mutter->sessions().size(), 1u);
  const std::string recording = mutter->sessions()[0];
  EXPECT_EQ(started.code, 0u) << started.error;
  EXPECT_EQ(started.results, expectedStreams(recording)) << started.results.print();
  ASSERT_EQ(mutter->calls("RecordMonitor").size(), 2u);
  EXPECT_EQ(mutter->calls("RecordMonitor")[0].args[0], Value::string("DP-1"));
  EXPECT_EQ(mutter->calls("RecordMonitor")[1].args[0], Value::string("HDMI-1"));
  expectRecord("level=INFO msg=\"screen cast session created\" session=" + handle +
               " exe=" + kAllowedExe);
  expectRecord("level=INFO msg=\"screen cast started\" session=" + handle + " exe=" + kAllowedExe +
               " streams=2");

  // The request object is gone once Start has answered; the client's Close stops the recording.
  EXPECT_NE(run(close(requestHandle(1), kRequestInterface)), "");
  EXPECT_EQ(run(close(handle, kSessionInterface)), "");
  EXPECT_TRUE(mutter->stopped(recording));
  expectRecord("level=INFO msg=\"screen cast session closed\" session=" + handle +
               " by_mutter=false");
  EXPECT_NE(run(close(handle, kSessionInterface)), "") << "the session object is still there";
  EXPECT_FALSE(nextClosed(100ms)) << "a session the client closed got a Closed signal";
}

struct RefusalCase {
  const char* name;
  enum { otherCaller, malformedHandle, otherExecutable, otherCgroup } how;
  std::string err;
  bool exeKnown;  // whether the record names the application's executable
};

class Refusal : public ServicePortal, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, NobodyElseGetsASession) {
  const RefusalCase& c = GetParam();
  std::string unique = appName;
  std::string exe = kAllowedExe;
  std::unique_ptr<Cgroup> elsewhere;
  if (c.how == RefusalCase::otherExecutable) {
    exe = TARVINE_TEST_PEER;
    startApplication(exe, *allowed, unique);
  } else if (c.how == RefusalCase::otherCgroup) {
    elsewhere = std::make_unique<Cgroup>(kOtherCgroup);
    startApplication(kAllowedExe, *elsewhere, unique);
  }
  std::string handle = sessionHandle(unique, 1);
  // A letter in the sender part: the handle names no connection.
  if (c.how == RefusalCase::malformedHandle) handle.insert(handle.find("/t1") - 1, "x");

  Answer created = run(createSession(handle, c.how == RefusalCase::otherCaller ? other : nullptr));
  EXPECT_EQ(created.code, 2u) << created.error;
  EXPECT_EQ(created.results, Value::vardict({}));
  const std::string shownExe = c.exeKnown ? exe : "\"\"";
  expectRecord("level=WARN msg=\"screen cast refused\" session=" + handle +
               " app_id=org.example.Desk exe=" + shownExe + " err=" + c.err);

  // Nothing was made for it: no session to start, no object to close, nothing asked of Mutter.
  EXPECT_EQ(run(start(handle)).code, 2u);
  EXPECT_NE(run(close(handle, kSessionInterface)), "");
  EXPECT_TRUE(mutter->calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Service, Refusal,
    testing::Values(RefusalCase{"not_the_frontend", RefusalCase::otherCaller,
                                "\"caller is not xdg-desktop-portal\"", false},
                    RefusalCase{"malformed_handle", RefusalCase::malformedHandle,
                                "\"session handle does not name its sender\"", false},
                    RefusalCase{"another_executable", RefusalCase::otherExecutable,
                                "\"application is not allowed to cast the screen\"", true},
                    RefusalCase{"another_cgroup", RefusalCase::otherCgroup,
                                "\"application is not allowed to cast the screen\"", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The client closes its session while Mutter has not yet announced the streams: the recording
// that comes up afterwards is stopped at once and the start answers cancelled.
TEST_F(ServicePortal, ACloseDuringStartStopsTheRecordingThatComesUp) {
  const std::string handle = sessionHandle(appName, 1);
  mutter->announcing.automatic = false;
  Running<Answer> starting(createAndStart(handle));
  run(mutter->waitForCalls("Start", 1));
  EXPECT_EQ(run(close(handle, kSessionInterface)), "");
  EXPECT_EQ(mutter->count("Stop"), 0u) << "nothing to stop before Start has the recording";

  const std::string recording = mutter->sessions().at(0);
  for (const FakeStream& stream : mutter->streamsOf(recording))
    ASSERT_TRUE(mutter->announce(stream));
  Answer started = run(starting.result());
  EXPECT_EQ(started.code, 1u) << started.error;
  EXPECT_EQ(started.results, Value::vardict({}));
  EXPECT_EQ(mutter->count("Stop"), 1u);
  EXPECT_TRUE(mutter->stopped(recording));
  expectRecord("level=INFO msg=\"screen cast session closed\" session=" + handle +
               " by_mutter=false");
  EXPECT_FALSE(nextClosed(100ms));
}

// Mutter ends the recording: the frontend learns it from the session handle's Closed signal.
TEST_F(ServicePortal, MuttersCloseReachesTheFrontendAsTheSessionsClosedSignal) {
  const std::string handle = sessionHandle(appName, 1);
  ASSERT_EQ(run(createAndStart(handle)).code, 0u);
  ASSERT_TRUE(mutter->sendClosed(mutter->sessions().at(0)));

  auto closed = nextClosed();
  ASSERT_TRUE(closed) << service->text();
  EXPECT_EQ(closed->path, handle);
  EXPECT_EQ(closed->member, "Closed");
  EXPECT_TRUE(closed->body.empty());
  expectRecord("level=INFO msg=\"screen cast session closed\" session=" + handle +
               " by_mutter=true");
  EXPECT_EQ(mutter->count("Stop"), 0u);
  EXPECT_NE(run(close(handle, kSessionInterface)), "") << "the session object is still there";
}

// A stream whose node id never comes fails the start at the deadline, and the half-made
// recording is stopped.
TEST_F(ServicePortal, ANodeIdThatNeverComesFailsTheStartAfterTenSeconds) {
  const std::string handle = sessionHandle(appName, 1);
  mutter->announcing.omitted = {"HDMI-1"};
  const auto before = std::chrono::steady_clock::now();
  Answer started = run(createAndStart(handle));
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(started.code, 2u) << started.error;
  EXPECT_EQ(started.results, Value::vardict({}));
  EXPECT_GE(waited, 10s);
  EXPECT_TRUE(mutter->stopped(mutter->sessions().at(0)));
  expectRecord("level=ERROR msg=\"starting mutter screen cast\" session=" + handle +
               " err=\"mutter announced no pipewire node in time\"");
}

// A Mutter that leaves the bus takes its recordings along without a word: every portal session
// it recorded is closed as if it had said so, a start still waiting for node ids fails at once
// (its session, which that Mutter had begun to record, is closed too), and the next session is
// recorded by the Mutter that comes back.
TEST_F(ServicePortal, AMutterLeavingTheBusClosesEverySessionItRecorded) {
  const std::string first = sessionHandle(appName, 1);
  const std::string second = sessionHandle(appName, 2);
  const std::string waiting = sessionHandle(appName, 3);
  ASSERT_EQ(run(createAndStart(first)).code, 0u);
  ASSERT_EQ(run(createAndStart(second)).code, 0u);
  mutter->announcing.automatic = false;
  Running<Answer> starting(createAndStart(waiting));
  run(mutter->waitForCalls("Start", 3));

  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(mutter->restart()));
  Answer failed = run(starting.result());
  EXPECT_EQ(failed.code, 2u) << failed.error;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "the start waited out its deadline";

  std::vector<std::string> closed;
  for (int i = 0; i < 3; ++i) {
    auto signal = nextClosed();
    ASSERT_TRUE(signal) << service->text();
    closed.push_back(signal->path);
  }
  EXPECT_THAT(closed, testing::UnorderedElementsAre(first, second, waiting));
  EXPECT_FALSE(nextClosed(100ms)) << "a session was closed twice";
  waitUntil([&] {
    int n = 0;
    for (const std::string& line : service->lines())
      n += line.find("by_mutter=true") != std::string::npos;
    return n == 3;
  });
  EXPECT_TRUE(service->waitForLine("level=ERROR msg=\"starting mutter screen cast\" session=" +
                                       waiting + " err=\"mutter left the bus\"",
                                   5s))
      << service->text();
  EXPECT_EQ(mutter->count("Stop"), 0u) << "the new Mutter was asked to stop the old sessions";

  mutter->announcing.automatic = true;
  const std::string next = sessionHandle(appName, 4);
  Answer again = run(createAndStart(next));
  EXPECT_EQ(again.code, 0u) << again.error;
  EXPECT_EQ(again.results, expectedStreams(mutter->sessions().at(0)));
}

// The bus goes away while the service is busy: a session recording, another waiting for its node
// ids, a call to the gate on its way. The service ends at once with status 1 and its ERROR record;
// nothing it was waiting for holds it up, and the tasks still suspended go with the process.
TEST_F(ServicePortal, EndsPromptlyWhenTheBusGoesAwayWhileSessionsAreOpen) {
  ASSERT_EQ(run(createAndStart(sessionHandle(appName, 1))).code, 0u);
  mutter->announcing.automatic = false;
  Running<Answer> starting(createAndStart(sessionHandle(appName, 2)));
  run(mutter->waitForCalls("Start", 2));
  Running<Answer> creating(createSession(sessionHandle(appName, 3)));

  const auto before = std::chrono::steady_clock::now();
  daemon.kill(SIGKILL);
  EXPECT_EQ(service->waitExit(5s), ExitStatus::exited(1)) << service->text();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  expectRecord("level=ERROR msg=\"portal backend\" err=\"context canceled\"");
}

// Mutter leaves the bus while one of the calls that a Start makes to it waits for its answer. The
// calls have no time limit of their own: the answer must come from the bus daemon, which fails a
// call whose peer is gone, so the Start fails at once instead of hanging, nothing of the
// half-made recording is left behind, and the next session is recorded by the Mutter that comes
// back. Once Start was asked of Mutter, the session counts as recorded by the Mutter that left,
// which closes it.
struct HeldCallCase {
  const char* name;
  const char* member;    // the call of the Start that Mutter never answers
  const char* record;    // the Start's failure record
  bool closedByLeaving;  // whether the portal session is closed with its Closed signal
};

class MutterGoneDuringACall : public ServicePortal,
                              public testing::WithParamInterface<HeldCallCase> {};

TEST_P(MutterGoneDuringACall, TheStartFailsAtOnceAndTheServiceGoesOn) {
  const HeldCallCase& c = GetParam();
  const std::string handle = sessionHandle(appName, 1);
  mutter->hold(c.member);
  Running<Answer> starting(createAndStart(handle));
  run(mutter->waitForCalls(c.member, 1));

  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(mutter->restart()));
  Answer failed = run(starting.result());
  EXPECT_EQ(failed.code, 2u) << failed.error;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "the start waited for the call";
  expectRecord(std::string("level=ERROR msg=\"") + c.record + "\" session=" + handle);
  EXPECT_NE(run(close(requestHandle(1), kRequestInterface)), "") << "the request object is left";
  if (c.closedByLeaving) {
    auto closed = nextClosed();
    ASSERT_TRUE(closed) << service->text();
    EXPECT_EQ(closed->path, handle);
    EXPECT_NE(run(close(handle, kSessionInterface)), "") << "the session object is left";
  } else {
    EXPECT_EQ(run(close(handle, kSessionInterface)), "");
    EXPECT_FALSE(nextClosed(100ms));
  }

  const std::string next = sessionHandle(appName, 2);
  Answer again = run(createAndStart(next));
  EXPECT_EQ(again.code, 0u) << again.error;
  ASSERT_EQ(mutter->sessions().size(), 1u);
  EXPECT_EQ(again.results, expectedStreams(mutter->sessions()[0]));
}

INSTANTIATE_TEST_SUITE_P(
    Service, MutterGoneDuringACall,
    testing::Values(
        HeldCallCase{"GetCurrentState", "GetCurrentState", "listing monitors", false},
        HeldCallCase{"CreateSession", "CreateSession", "starting mutter screen cast", false},
        HeldCallCase{"RecordMonitor", "RecordMonitor", "starting mutter screen cast", false},
        HeldCallCase{"Parameters", "Get", "starting mutter screen cast", false},
        HeldCallCase{"Start", "Start", "starting mutter screen cast", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvine::test

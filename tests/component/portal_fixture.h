// What the Portal's component tests share: a Portal on a private dbus-daemon, reached by a
// frontend connection (and a second, foreign one) on the same loop; a fake admitter; a fake
// recorder that the test steps through; and the log records written meanwhile.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/channel.h"
#include "base/log.h"
#include "base/loop.h"
#include "base/task.h"
#include "base/timer.h"
#include "bus/connection.h"
#include "gate/gate.h"
#include "portal/portal.h"
#include "support/dbus_daemon.h"
#include "support/log_capture.h"
#include "support/run_guarded.h"
#include "support/running.h"
#include "support/yield.h"

namespace tarvine::test {

using bus::Value;
using namespace std::chrono_literals;

inline const std::string kExe = "/usr/share/tarvine-kelvaron/tarvine-kelvaron";
inline const std::string kSession = "/org/freedesktop/portal/desktop/session/1_42/s1";
inline const std::string kRequest = "/org/freedesktop/portal/desktop/request/1_42/r1";
inline const std::string kMutterSession1 = "/org/gnome/Mutter/ScreenCast/Session/u1";

inline std::string sessionHandle(int n) {
  return "/org/freedesktop/portal/desktop/session/1_42/s" + std::to_string(n);
}
inline std::string requestHandle(int n) {
  return "/org/freedesktop/portal/desktop/request/1_42/r" + std::to_string(n);
}

using Options = std::vector<std::pair<std::string, Value>>;

// Arguments are made outside the coroutines: GCC 12 cannot keep the array of an initializer list
// across a co_await of the same expression, and destroys some temporaries there twice.
inline Options cursorModeOption(uint32_t mode) {
  return {{"cursor_mode", Value::uint32(mode)}};
}
inline Options typesOption(uint32_t types) {
  return {{"types", Value::uint32(types)}};
}
inline Value noOptions() {
  return Value::vardict({});
}

// Records every Admit and admits every handle except those given a refusal.
class FakeAdmitter final : public admitter {
 public:
  std::map<std::string, Admission> refusals;  // by session handle
  std::string frontend;            // when set, every other sender is refused, as the gate does
  std::vector<std::string> calls;  // "sender handle"

  Task<Admission> Admit(std::string sender, std::string sessionHandle) override {
    calls.push_back(sender + " " + sessionHandle);
    co_await Yield{};
    if (!frontend.empty() && sender != frontend) co_return Admission{"", errNotPortal};
    if (auto refusal = refusals.find(sessionHandle); refusal != refusals.end())
      co_return refusal->second;
    co_return Admission{kExe, std::nullopt};
  }
};

// A recorder that keeps Mutter's side in memory. Every call is written to `calls`. With `hold`
// set for an operation, its calls wait (honouring their token, as the real client does) until
// the test takes them from `held` and releases them; the others answer at once.
class FakeRecorder final : public recorder {
 public:
  struct Held {
    std::string op;  // "ActiveConnectors" or "Record"
    CancelToken token;
    std::string path;  // the Mutter session a held Record is making
    std::optional<Error> failure;
    CancelToken released;

    void release() { released.cancel(); }
    void fail(Error err) {
      failure = std::move(err);
      released.cancel();
    }
  };

  std::vector<std::string> connectors{"DP-1", "HDMI-1"};
  std::optional<Error> connectorsError;
  std::optional<Error> recordError;
  // The streams a Record answers; made up from the connectors when empty.
  std::vector<Mutter::Stream> streams;
  bool holdConnectors = false;
  bool holdRecord = false;

  std::vector<std::string> calls;  // "ActiveConnectors", "Record DP-1,HDMI-1 cursor=0", "Stop /p"
  std::set<std::string> running;   // Mutter sessions recorded and neither stopped nor ended
  std::map<std::string, std::function<void()>> callbacks;  // live closed-callbacks by session

  // The next held call, in the order they were made.
  Task<std::shared_ptr<Held>> next() { co_return *co_await held_.receive(); }
  bool nothingHeld() const { return held_.size() == 0; }

  // Mutter ends a session: its callback runs once, right here, as on the routing task.
  void mutterEnds(const std::string& path) {
    auto found = callbacks.find(path);
    if (found == callbacks.end()) {
      ADD_FAILURE() << "no closed-callback for " << path;
      return;
    }
    std::function<void()> onClosed = std::move(found->second);
    callbacks.erase(found);
    running.erase(path);
    onClosed();
  }

  std::function<void()> callbackOf(const std::string& path) const {
    auto found = callbacks.find(path);
    return found == callbacks.end() ? nullptr : found->second;
  }

  Task<Result<std::vector<std::string>>> ActiveConnectors(CancelToken token) override {
    calls.push_back("ActiveConnectors");
    std::optional<Error> failure = connectorsError;
    co_await Yield{};
    if (holdConnectors) {
      auto held = hold("ActiveConnectors", token, "");
      co_await firstCancelled(token, held->released);
      failure = token.cancelled() ? std::optional(token.error()) : held->failure;
    }
    if (failure) co_return fail(*failure);
    co_return connectors;
  }

  Task<Result<Mutter::Session>> Record(CancelToken token, std::vector<std::string> names,
                                       uint32_t cursorMode,
                                       std::function<void()> onClosed) override {
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ",") + name;
    calls.push_back("Record " + joined + " cursor=" + std::to_string(cursorMode));
    const std::string path = "/org/gnome/Mutter/ScreenCast/Session/u" + std::to_string(++made_);
    // Live from before Mutter starts the session, so Mutter may end it while Record still runs.
    callbacks[path] = std::move(onClosed);
    std::optional<Error> failure = recordError;
    co_await Yield{};
    if (holdRecord) {
      auto held = hold("Record", token, path);
      co_await firstCancelled(token, held->released);
      failure = token.cancelled() ? std::optional(token.error()) : held->failure;
    }
    if (failure) {
      callbacks.erase(path);  // the real client stops what it made
      co_return fail(*failure);
    }
    if (callbacks.contains(path)) running.insert(path);
    Mutter::Session session{path, streams};
    if (session.Streams.empty()) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        const int32_t x = static_cast<int32_t>(1920 * i);
        session.Streams.push_back(
            Mutter::Stream{names[i], static_cast<uint32_t>(50 + i), {x, 0}, true, {1920, 1080}});
      }
    }
    co_return session;
  }

  Task<void> Stop(std::string path) override {
    calls.push_back("Stop " + path);
    callbacks.erase(path);
    running.erase(path);
    co_await Yield{};  // the real client asks Mutter over the bus
  }

 private:
  std::shared_ptr<Held> hold(std::string op, CancelToken token, std::string path) {
    auto held = std::make_shared<Held>();
    held->op = std::move(op);
    held->token = std::move(token);
    held->path = std::move(path);
    EXPECT_TRUE(held_.trySend(held)) << "too many calls held at once";
    return held;
  }

  int made_ = 0;
  Channel<std::shared_ptr<Held>> held_{16};
};

// What a portal method answered: a response code and results, or a D-Bus error (`error` set).
struct Answer {
  uint32_t code = 99;
  Value results = Value::vardict({});
  std::string error;  // "name: text" of an error reply

  friend bool operator==(const Answer&, const Answer&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Answer& a) {
    if (!a.error.empty()) return out << "error " << a.error;
    return out << a.code << " " << a.results.print();
  }
};

inline Answer answered(uint32_t code) {
  return Answer{code, Value::vardict({}), ""};
}
inline Answer answered(uint32_t code, Value results) {
  return Answer{code, std::move(results), ""};
}

// Text of a reply: empty for an empty method return, else the error.
inline std::string errorOf(const bus::Reply& reply) {
  if (reply) return reply->empty() ? "" : "values " + std::to_string(reply->size());
  return reply.error().name() + ": " + reply.error().message();
}

// A task started now, whose answer the test takes later while it goes on meanwhile.
template <class T>
std::shared_ptr<Running<T>> begin(Task<T> task) {
  return std::make_shared<Running<T>>(std::move(task));
}

class PortalTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto s = bus::Connection::open(daemon.address());
    auto f = bus::Connection::open(daemon.address());
    auto o = bus::Connection::open(daemon.address());
    ASSERT_TRUE(s && f && o);
    server = *s;
    frontend = *f;
    other = *o;
    portal = std::make_unique<Portal>(server, admitter, recorder);
    ASSERT_TRUE(portal->Export());
    // The daemon's own NameAcquired comes unasked; only the sessions' signals count.
    frontend->setSignalSink(
        [this](bus::Signal signal) {
          if (signal.interface == kSessionInterface) (void)signals.trySend(signal);
        },
        {});
  }

  void TearDown() override { EXPECT_THAT(log.take(), testing::IsEmpty()) << "records unchecked"; }

  // Runs the test body on the loop, with a deadline so that a broken test fails instead of
  // hanging.
  void run(Task<void> body) {
    runGuarded(
        loop,
        [](PortalTest& t, Task<void> body) -> Task<void> {
          // Every Closed signal of a session object reaches the frontend connection.
          auto matched = co_await t.frontend->addMatch(
              "type='signal',interface='org.freedesktop.impl.portal.Session',member='Closed'");
          EXPECT_TRUE(matched);
          co_await std::move(body);
        }(*this, std::move(body)),
        20s);
  }

  bus::Target portalMethod(const std::string& member) {
    return {server->uniqueName(), kPortalPath, kScreenCastInterface, member};
  }

  Task<Answer> portalCall(std::shared_ptr<bus::Connection> from, std::string member,
                          std::vector<Value> args) {
    bus::Reply reply = co_await from->call(portalMethod(member), std::move(args));
    if (!reply) co_return Answer{99, Value::vardict({}), errorOf(reply)};
    if (reply->size() != 2 || !(*reply)[0].uint32())
      co_return Answer{99, Value::vardict({}), "unexpected reply"};
    co_return Answer{*(*reply)[0].uint32(), (*reply)[1], ""};
  }

  Task<Answer> createSession(std::string handle = kSession,
                             std::shared_ptr<bus::Connection> from = nullptr) {
    return portalCall(from ? from : frontend, "CreateSession",
                      {Value::objectPath(kRequest), Value::objectPath(std::move(handle)),
                       Value::string("org.example.App"), Value::vardict({})});
  }

  Task<Answer> selectSources(std::string handle, Options options,
                             std::shared_ptr<bus::Connection> from = nullptr) {
    return portalCall(from ? from : frontend, "SelectSources",
                      {Value::objectPath(kRequest), Value::objectPath(std::move(handle)),
                       Value::string("org.example.App"), Value::vardict(std::move(options))});
  }

  Task<Answer> start(std::string request = kRequest, std::string handle = kSession,
                     std::shared_ptr<bus::Connection> from = nullptr) {
    return portalCall(from ? from : frontend, "Start",
                      {Value::objectPath(std::move(request)), Value::objectPath(std::move(handle)),
                       Value::string("org.example.App"), Value::string(""), Value::vardict({})});
  }

  // A call without arguments to the portal's connection. Not a coroutine: it builds the
  // arguments, which GCC 12 would destroy twice as temporaries of a co_await expression.
  Task<bus::Reply> callPortal(std::shared_ptr<bus::Connection> from, std::string path,
                              std::string interface, std::string member) {
    bus::Target target{server->uniqueName(), std::move(path), std::move(interface),
                       std::move(member)};
    return (from ? from : frontend)->call(std::move(target), std::vector<Value>());
  }

  // Close of the session object; "" when it answered with an empty reply.
  Task<std::string> closeSession(std::string handle = kSession,
                                 std::shared_ptr<bus::Connection> from = nullptr) {
    bus::Reply reply = co_await callPortal(from, handle, kSessionInterface, "Close");
    co_return errorOf(reply);
  }

  // Close of the request object; "" when it answered with an empty reply.
  Task<std::string> closeRequest(std::string handle = kRequest,
                                 std::shared_ptr<bus::Connection> from = nullptr) {
    bus::Reply reply = co_await callPortal(from, handle, kRequestInterface, "Close");
    co_return errorOf(reply);
  }

  // The default introspection of a path that is not exported: its exported children.
  Task<std::string> introspect(std::string path) {
    bus::Reply reply =
        co_await callPortal(nullptr, path, "org.freedesktop.DBus.Introspectable", "Introspect");
    if (!reply || reply->size() != 1 || !(*reply)[0].string()) co_return errorOf(reply);
    co_return *(*reply)[0].string();
  }

  // Makes sure every signal the portal sent so far has reached the frontend: the daemon keeps
  // the order of one sender's messages.
  Task<void> flush() {
    bus::Reply reply = co_await callPortal(nullptr, "/", "org.freedesktop.DBus.Peer", "Ping");
    EXPECT_TRUE(reply);
  }

  // The Closed signals received so far, by the path they came from.
  std::vector<std::string> closedSignals() {
    std::vector<std::string> paths;
    while (auto signal = signals.tryReceive()) {
      EXPECT_EQ(signal->interface, kSessionInterface);
      EXPECT_EQ(signal->member, "Closed");
      EXPECT_TRUE(signal->body.empty());
      paths.push_back(signal->path);
    }
    return paths;
  }

  // Stream results of the recorder's made-up streams for DP-1 and HDMI-1.
  static Value twoMonitorResults() {
    auto pair = [](int32_t x, int32_t y) {
      return Value::structure({Value::int32(x), Value::int32(y)});
    };
    auto stream = [&](uint32_t node, int32_t x) {
      return Value::structure(
          {Value::uint32(node), Value::vardict({{"source_type", Value::uint32(1)},
                                                {"size", pair(1920, 1080)},
                                                {"position", pair(x, 0)}})});
    };
    return Value::vardict(
        {{"streams", Value::array("(ua{sv})", {stream(50, 0), stream(51, 1920)})}});
  }

  LogCapture log;
  DbusDaemon daemon;
  Loop loop;
  std::shared_ptr<bus::Connection> server, frontend, other;
  FakeAdmitter admitter;
  FakeRecorder recorder;
  std::unique_ptr<Portal> portal;
  Channel<bus::Signal> signals{32};
};

// Expected log records, without their time.
inline std::string created(const std::string& handle = kSession) {
  return "level=INFO msg=\"screen cast session created\" session=" + handle + " exe=" + kExe;
}
inline std::string closed(const std::string& handle, bool byMutter) {
  return "level=INFO msg=\"screen cast session closed\" session=" + handle +
         " by_mutter=" + (byMutter ? "true" : "false");
}
inline std::string started(const std::string& handle = kSession, int streams = 2) {
  return "level=INFO msg=\"screen cast started\" session=" + handle + " exe=" + kExe +
         " streams=" + std::to_string(streams);
}
inline std::string noSuchSession(const std::string& method, const std::string& handle) {
  const std::string msg = method.find(' ') == std::string::npos ? method : '"' + method + '"';
  return "level=WARN msg=" + msg + " session=" + handle + " err=\"no such screen cast session\"";
}
inline std::string listingFailed(const std::string& handle, const std::string& err) {
  return "level=ERROR msg=\"listing monitors\" session=" + handle + " err=" + err;
}
inline std::string recordFailed(const std::string& handle, const std::string& err) {
  return "level=ERROR msg=\"starting mutter screen cast\" session=" + handle + " err=" + err;
}
inline const std::string kCanceled = "\"context canceled\"";

}  // namespace tarvine::test

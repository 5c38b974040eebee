// The Mutter client on a private dbus-daemon, facing a fake Mutter, for the bus tests of the
// client.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/channel.h"
#include "base/loop.h"
#include "base/registration.h"
#include "base/task.h"
#include "base/timer.h"
#include "bus/connection.h"
#include "mutter/client.h"
#include "support/dbus_daemon.h"
#include "support/fake_mutter.h"
#include "support/log_capture.h"
#include "support/run_guarded.h"
#include "support/running.h"

namespace Mutter::test {

using namespace std::chrono_literals;
using tarvine::CancelToken;
using tarvine::Task;
using tarvine::bus::Connection;
using tarvine::bus::Value;

using tarvine::test::Running;

class MutterTest : public ::testing::Test {
 protected:
  static constexpr const char* kTestInterface = "org.tarvine.Test";
  static constexpr const char* kWarning = "signal not from mutter dropped";

  void SetUp() override {
    auto c = Connection::open(daemon.address());
    ASSERT_TRUE(c) << c.error().message();
    conn = *c;
    auto f = Connection::open(daemon.address());
    ASSERT_TRUE(f) << f.error().message();
    foreign = *f;
    // Other parts of the service may have rules of their own; the client gets every signal that
    // reaches the connection. This one lets a foreign peer's signals through.
    auto added =
        run(conn->addMatch(std::string("type='signal',interface='") + kTestInterface + "'"));
    ASSERT_TRUE(added) << added.error().message();
    auto fakeMutter = run(tarvine::test::FakeMutter::start(daemon.address()));
    ASSERT_TRUE(fakeMutter) << fakeMutter.error().message();
    fake = *fakeMutter;
    auto made = run(Client::New(conn));
    ASSERT_TRUE(made) << made.error().message();
    client = *made;
  }

  // Runs the loop until `task` ends; a test that hangs is ended after 20 seconds.
  template <class T>
  T run(Task<T> task) {
    return tarvine::test::runGuarded(loop, std::move(task), 20s);
  }

  // Waits until every signal that reached the client before this call has been routed: a foreign
  // signal sent now is dropped with a record once all of those are done.
  void routed() {
    ASSERT_TRUE(foreign->emitSignal("/org/tarvine/Test", kTestInterface, "Mark"));
    const std::size_t wanted = ++marks_;
    run([](MutterTest& t, std::size_t wanted) -> Task<void> {
      while (t.dropped(t.foreign->uniqueName(), std::string(kTestInterface) + ".Mark") < wanted)
        co_await tarvine::sleep(1ms);
    }(*this, wanted));
  }

  // Runs the loop until `done` holds, looking again every millisecond.
  void waitUntil(std::function<bool()> done) {
    run([](std::function<bool()> done) -> Task<void> {
      while (!done()) co_await tarvine::sleep(1ms);
    }(std::move(done)));
  }

  // How many signals of `sender` named `name` were dropped with the record of a foreign signal.
  std::size_t dropped(std::string_view sender, std::string_view name) const {
    const std::string quotedSender = sender.empty() ? "\"\"" : std::string(sender);
    const std::string tail = "sender=" + quotedSender + " name=" + std::string(name);
    std::size_t n = 0;
    for (const std::string& record : logs.records(kWarning)) {
      if (record.starts_with("level=WARN ") && record.ends_with(" " + tail)) ++n;
    }
    return n;
  }

  Task<tarvine::Result<Session>> record(
      CancelToken token, std::vector<std::string> connectors,
      std::function<void()> onClosed = [] {}) {
    return client->Record(std::move(token), std::move(connectors), 1, std::move(onClosed));
  }

  tarvine::test::DbusDaemon daemon;
  tarvine::test::LogCapture logs;
  tarvine::Loop loop;
  std::shared_ptr<Connection> conn;
  std::shared_ptr<Connection> foreign;
  std::shared_ptr<tarvine::test::FakeMutter> fake;
  std::shared_ptr<Client> client;

 private:
  std::size_t marks_ = 0;
};

}  // namespace Mutter::test

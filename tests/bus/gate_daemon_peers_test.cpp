// daemonPeers against a real private dbus-daemon, and the whole gate over it and the real /proc.
#include "gate/daemon_peers.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "base/loop.h"
#include "base/task.h"
#include "base/timer.h"
#include "bus/connection.h"
#include "gate/gate.h"
#include "support/dbus_daemon.h"
#include "support/run_guarded.h"

namespace tarvine {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t doNotQueue = 4;
constexpr uint32_t primaryOwner = 1;
const std::string noOwnerError = "org.freedesktop.DBus.Error.NameHasNoOwner";

// Stores the result of `task` and cancels `done` when the last of `left` such tasks has ended.
template <class T>
Task<void> collect(Task<T> task, std::optional<T>& out, int& left, CancelToken done) {
  out.emplace(co_await std::move(task));
  if (--left == 0) done.cancel();
}

// The error a query passes on must be the daemon's own, not one the gate would put in front.
void expectDaemonError(const Error& err, const std::string& text) {
  EXPECT_EQ(err.name(), noOwnerError);
  EXPECT_EQ(err.message(), text);
  EXPECT_TRUE(err.causes().empty()) << "wrapped: " << err.message();
  for (const Error* fixed : {&errNotPortal, &errSessionHandle, &errLeftBus, &errNotAllowed})
    EXPECT_FALSE(is(err, *fixed)) << fixed->message();
}

class DaemonPeers : public testing::Test {
 protected:
  void SetUp() override {
    auto c = bus::Connection::open(daemon.address());
    ASSERT_TRUE(c) << c.error().message();
    conn = *c;
  }

  // Runs `task` on the loop to its end, with a deadline so that a broken test fails.
  template <class T>
  T run(Task<T> task) {
    return test::runGuarded(loop, std::move(task), 10s);
  }

  std::shared_ptr<bus::Connection> open() {
    auto c = bus::Connection::open(daemon.address());
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  Task<void> own(bus::Connection& owner, std::string name) {
    Result<uint32_t> code = co_await owner.requestName(name, doNotQueue);
    EXPECT_TRUE(code && *code == primaryOwner) << name;
  }

  test::DbusDaemon daemon;
  Loop loop;
  std::shared_ptr<bus::Connection> conn;
};

TEST_F(DaemonPeers, NameOwnerGivesTheUniqueNameOrTheDaemonsError) {
  auto owner = open();
  ASSERT_TRUE(owner);
  const std::string ownerName = owner->uniqueName();
  daemonPeers peers(*conn);
  std::optional<Result<std::string>> owned, unowned;
  auto body = [&]() -> Task<void> {
    co_await own(*owner, "org.example.Owned");
    owned = co_await peers.NameOwner("org.example.Owned");
    unowned = co_await peers.NameOwner("org.example.Nobody");
  };
  run(body());

  ASSERT_TRUE(*owned) << owned->error().message();
  EXPECT_EQ(**owned, ownerName);
  ASSERT_FALSE(*unowned) << "gave " << **unowned;
  expectDaemonError(unowned->error(),
                    "Could not get owner of name 'org.example.Nobody': no such name");
}

TEST_F(DaemonPeers, ProcessIDOfAConnectionThatLeftIsTheDaemonsError) {
  auto app = open();
  ASSERT_TRUE(app);
  const std::string name = app->uniqueName();
  daemonPeers peers(*conn);
  CancelToken gone;
  conn->setSignalSink(
      [&](bus::Signal s) {
        if (s.member == "NameOwnerChanged" && s.body.size() == 3 && s.body[0].string() &&
            *s.body[0].string() == name && s.body[2].string() && s.body[2].string()->empty())
          gone.cancel();
      },
      [] {});
  std::optional<Result<uint32_t>> alive, left;
  auto body = [&]() -> Task<void> {
    alive = co_await peers.ProcessID(name);
    Status watching = co_await conn->addMatch(
        "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + name +
        "'");
    EXPECT_TRUE(watching) << watching.error().message();
    EXPECT_TRUE(app->close());
    co_await gone.wait();  // the daemon has seen the connection go
    left = co_await peers.ProcessID(name);
  };
  run(body());

  ASSERT_TRUE(*alive) << alive->error().message();
  EXPECT_EQ(**alive, static_cast<uint32_t>(::getpid()));
  ASSERT_FALSE(*left) << "gave " << **left;
  expectDaemonError(left->error(), "Could not get PID of name '" + name + "': no such name");
}

TEST_F(DaemonPeers, QueriesAtOnceEachGetTheirOwnAnswer) {
  auto a = open(), b = open();
  ASSERT_TRUE(a && b);
  const std::string nameA = a->uniqueName(), nameB = b->uniqueName();
  daemonPeers peers(*conn);
  std::optional<Result<std::string>> ownerA, ownerB, nobody;
  std::optional<Result<uint32_t>> pid;
  auto body = [&]() -> Task<void> {
    co_await own(*a, "org.example.A");
    co_await own(*b, "org.example.B");
    // Each task runs until its call is sent, so all four are on the wire before any answer is
    // read.
    int left = 4;
    CancelToken done;
    spawn(collect(peers.NameOwner("org.example.B"), ownerB, left, done));
    spawn(collect(peers.NameOwner("org.example.Nobody"), nobody, left, done));
    spawn(collect(peers.ProcessID(nameA), pid, left, done));
    spawn(collect(peers.NameOwner("org.example.A"), ownerA, left, done));
    co_await done.wait();
  };
  run(body());

  ASSERT_TRUE(ownerA && *ownerA) << (ownerA ? ownerA->error().message() : "no answer");
  ASSERT_TRUE(ownerB && *ownerB) << (ownerB ? ownerB->error().message() : "no answer");
  EXPECT_EQ(**ownerA, nameA);
  EXPECT_EQ(**ownerB, nameB);
  ASSERT_TRUE(pid && *pid) << (pid ? pid->error().message() : "no answer");
  EXPECT_EQ(**pid, static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(nobody && !*nobody);
  expectDaemonError(nobody->error(),
                    "Could not get owner of name 'org.example.Nobody': no such name");
}

TEST_F(DaemonPeers, QueryPendingWhenTheConnectionClosesEndsWithAnError) {
  daemonPeers peers(*conn);
  const std::string name = conn->uniqueName();
  std::optional<Result<std::string>> owner;
  std::optional<Result<uint32_t>> pid;
  auto body = [&]() -> Task<void> {
    int left = 2;
    CancelToken done;
    spawn(collect(peers.NameOwner("org.freedesktop.DBus"), owner, left, done));
    spawn(collect(peers.ProcessID(name), pid, left, done));
    // Both calls are sent and no answer has been read yet.
    EXPECT_TRUE(conn->close());
    co_await done.wait();
  };
  run(body());

  ASSERT_TRUE(owner && pid);
  EXPECT_FALSE(*owner) << "gave " << **owner;
  EXPECT_FALSE(*pid) << "gave " << **pid;
}

// The 0:: line of this process's cgroup file, or nothing on a system without cgroup v2.
std::optional<std::string> ownCgroup() {
  std::ifstream file("/proc/self/cgroup");
  for (std::string line; std::getline(file, line);)
    if (line.starts_with("0::")) return line.substr(3);
  return std::nullopt;
}

std::string ownExecutable() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// The gate end to end: a connection that owns the portal frontend's name calls, and the
// application is another connection of this very process, identified through the real /proc.
TEST_F(DaemonPeers, GateIdentifiesAnApplicationThroughTheDaemonAndProc) {
  std::optional<std::string> cgroup = ownCgroup();
  if (!cgroup) GTEST_SKIP() << "/proc/self/cgroup has no cgroup v2 line on this system";
  const std::string exe = ownExecutable();
  ASSERT_FALSE(exe.empty());

  auto frontend = open(), app = open();
  ASSERT_TRUE(frontend && app);
  std::string handle = "/org/freedesktop/portal/desktop/session/" + app->uniqueName().substr(1);
  for (char& c : handle)
    if (c == '.') c = '_';
  handle += "/t1";

  daemonPeers peers(*conn);
  Gate self{peers, "/proc", {{"/usr/bin/other", *cgroup}, {exe, *cgroup}}};
  Gate builtIn{peers, "/proc", allowedIdentities};
  std::optional<Admission> admitted, refused, notFrontend;
  auto body = [&]() -> Task<void> {
    co_await own(*frontend, "org.freedesktop.portal.Desktop");
    admitted = co_await self.Admit(frontend->uniqueName(), handle);
    refused = co_await builtIn.Admit(frontend->uniqueName(), handle);
    notFrontend = co_await self.Admit(app->uniqueName(), handle);
  };
  run(body());

  EXPECT_FALSE(admitted->error.has_value()) << admitted->error->message();
  EXPECT_EQ(admitted->executable, exe);
  ASSERT_TRUE(refused->error.has_value());
  EXPECT_TRUE(*refused->error == errNotAllowed);
  EXPECT_EQ(refused->executable, exe);
  ASSERT_TRUE(notFrontend->error.has_value());
  EXPECT_TRUE(*notFrontend->error == errNotPortal);
  EXPECT_EQ(notFrontend->executable, "");
}

}  // namespace
}  // namespace tarvine

// The test support itself, against a real dbus-daemon and real child processes: later tests lean
// on these helpers to tell a broken service from a broken harness.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/bus_client.h"
#include "support/cgroup.h"
#include "support/dbus_daemon.h"
#include "support/process.h"

namespace tarvine::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIface = "org.example.Support";
constexpr const char* kPath = "/org/example/Support";

// Consumes the next string of the message. On failure it returns a marker text, so comparisons
// fail readably instead of building a std::string from null.
std::string readString(const Message& m) {
  const char* s = nullptr;
  if (sd_bus_message_read(m.get(), "s", &s) < 0 || s == nullptr) return "<no string>";
  return s;
}

// The lambda captures `s` by value, so the text outlives the call that builds the Builder; ASSERT
// is allowed because the lambda returns void.
Builder strings(std::string s) {
  return [s](sd_bus_message* m) { ASSERT_GE(sd_bus_message_append(m, "s", s.c_str()), 0); };
}

// Writes an empty method return straight onto a connection's socket, as a peer whose library does
// not honour the no-reply flag would send it; sd-bus itself refuses to. Little-endian D-Bus
// message with the header fields REPLY_SERIAL and DESTINATION; the daemon fills in the sender.
void writeForgedReply(int fd, uint64_t replySerial, const std::string& destination) {
  std::string out;
  // Grows `out` with zero bytes up to the next multiple of `alignment`: a size of 13 with
  // alignment 4 becomes 16.
  auto pad = [&](size_t alignment) {
    out.resize((out.size() + alignment - 1) / alignment * alignment);
  };
  // Appends the value in host byte order after 4-byte alignment, which matches the 'l' marker on a
  // little-endian host.
  auto u32 = [&](uint32_t v) {
    pad(4);
    out.append(reinterpret_cast<const char*>(&v), 4);
  };
  // The fixed header starts with the byte-order marker, message type, flags and protocol version.
  out += {'l', 2 /* METHOD_RETURN */, 1 /* NO_REPLY_EXPECTED */, 1 /* version */};
  u32(0);                           // body length
  u32(0x7ffffff0);                  // serial, outside the range sd-bus has used on this connection
  // Placeholder at offset 12; it is overwritten once the fields are written.
  u32(0);                           // header fields' length, set below
  size_t fieldsStart = out.size();  // 16: already aligned for the first field's struct
  // Each header field is a code byte followed by a one-letter signature (length byte, letter,
  // NUL), and then the value aligned to 4.
  out += {5 /* REPLY_SERIAL */, 1, 'u', 0};
  u32(static_cast<uint32_t>(replySerial));
  // Each header field starts on an 8-byte boundary. After the reply-serial field the size is 24,
  // so no padding is added here.
  pad(8);
  out += {6 /* DESTINATION */, 1, 's', 0};
  u32(static_cast<uint32_t>(destination.size()));
  out += destination;
  out += '\0';
  // Counts from offset 16 up to the last field's NUL, without the trailing padding. For the
  // destination ":1.5" the fields end at 37, so the length is 21; the pad below then brings the
  // message to 40.
  uint32_t fieldsLength = static_cast<uint32_t>(out.size() - fieldsStart);
  std::memcpy(out.data() + 12, &fieldsLength, 4);
  pad(8);
  // MSG_NOSIGNAL makes a send to a closed socket fail with EPIPE instead of raising SIGPIPE in the
  // test process. The whole message must be accepted by one call.
  ASSERT_EQ(send(fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
}

// Members are built in declaration order, so the daemon exists before either client connects to
// its address. Each test gets a new daemon and two new connections.
class BusSupportTest : public ::testing::Test {
 protected:
  DbusDaemon daemon_;
  BusClient caller_{daemon_.address()};
  BusClient server_{daemon_.address()};
};

// ---- daemon and client

TEST_F(BusSupportTest, ClientTalksToTheDaemon) {
  // rfind at position 0 tests whether the address starts with the socket path inside the daemon's
  // directory.
  EXPECT_EQ(daemon_.address().rfind("unix:path=" + daemon_.directory() + "/bus", 0), 0u)
      << daemon_.address();
  EXPECT_TRUE(caller_.uniqueName().starts_with(":")) << caller_.uniqueName();
  EXPECT_NE(caller_.uniqueName(), server_.uniqueName());

  auto ping = caller_.call("org.freedesktop.DBus", "/", "org.freedesktop.DBus.Peer", "Ping");
  EXPECT_TRUE(ping.has_value()) << ping.error();

  // Asking who owns an unowned name must come back as a D-Bus error whose text names that name.
  auto owner = caller_.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "GetNameOwner", strings("org.example.None"));
  ASSERT_FALSE(owner.has_value());
  EXPECT_EQ(owner.error().name, "org.freedesktop.DBus.Error.NameHasNoOwner");
  EXPECT_NE(owner.error().message.find("org.example.None"), std::string::npos)
      << owner.error().message;
}

TEST_F(BusSupportTest, RequestNameReportsTheDaemonsCode) {
  // Flag 4 is the standard do-not-queue flag. The reply codes are 1 primary owner, 2 queued, 3
  // exists and 4 already owner; the last request passes no flags, so the caller is queued behind
  // the server.
  EXPECT_EQ(server_.requestName("org.example.Owned", 4), 1u);
  EXPECT_EQ(server_.requestName("org.example.Owned", 4), 4u);
  EXPECT_EQ(caller_.requestName("org.example.Owned", 4), 3u);
  EXPECT_EQ(caller_.requestName("org.example.Owned", 0), 2u);

  auto owner = caller_.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "GetNameOwner", strings("org.example.Owned"));
  ASSERT_TRUE(owner.has_value()) << owner.error();
  EXPECT_EQ(readString(*owner), server_.uniqueName());
}

TEST(DbusDaemonTest, DestructorRemovesItsDirectory) {
  std::string directory;
  {
    DbusDaemon daemon;
    directory = daemon.directory();
    // The socket file exists while the daemon runs, and the whole directory is gone once the
    // object is destroyed.
    EXPECT_TRUE(std::filesystem::exists(directory + "/bus"));
  }
  EXPECT_FALSE(std::filesystem::exists(directory));
}

TEST_F(BusSupportTest, KillingTheDaemonFailsPendingAndLaterCalls) {
  std::optional<Message> held;
  // The handler keeps the call and never answers it, so the caller's call stays pending.
  server_.exportHandler(kPath, [&](const Message& call) {
    held = call;  // never answered
    return true;
  });
  PendingCall pending = caller_.callAsync(server_.uniqueName(), kPath, kIface, "Hang");
  // Both connections must be driven: the caller to send the call and the server to dispatch it.
  ASSERT_TRUE(processUntil(
      {&caller_, &server_}, [&] { return held.has_value(); }, 5s));
  EXPECT_FALSE(pending.done());

  // The daemon was killed with SIGKILL, which kill() reports as the exit status.
  EXPECT_EQ(daemon_.kill(), ExitStatus::killedBy(SIGKILL));

  // The pending call ends with an error instead of hanging, and the connection sees the local
  // Disconnected signal.
  ASSERT_TRUE(caller_.processUntil([&] { return pending.done(); }, 5s));
  ASSERT_FALSE(pending.result().has_value());
  EXPECT_FALSE(pending.result().error().name.empty());
  EXPECT_TRUE(caller_.waitSignal(
      [](const Message& m) { return m.isSignal("org.freedesktop.DBus.Local", "Disconnected"); },
      5s));

  // Once disconnected, new calls fail with a named error rather than blocking.
  auto next = caller_.call("org.freedesktop.DBus", "/", "org.freedesktop.DBus.Peer", "Ping");
  ASSERT_FALSE(next.has_value());
  EXPECT_FALSE(next.error().name.empty()) << next.error();
}

// ---- serving and calling

TEST_F(BusSupportTest, ExportedHandlerAnswersCalls) {
  std::string seenSender;
  // Returning true marks the call as handled. Per the cases below, returning false gets the caller
  // UnknownMethod, and a path without a handler gets UnknownObject.
  server_.exportHandler(kPath, [&](const Message& call) {
    seenSender = call.sender();
    if (call.isMethodCall(kIface, "Echo")) {
      std::string text = readString(call);
      return reply(call, strings(text + text)).has_value();
    }
    if (call.isMethodCall(kIface, "Fail")) {
      return replyError(call, "org.example.Error.Failed", "it failed on purpose").has_value();
    }
    return false;
  });

  struct Case {
    const char* member;
    const char* path;
    std::string result;  // the reply's string, or the error name
    std::string text;    // the error text, when it must be exact
  };
  const std::vector<Case> cases = {
      {"Echo", kPath, "abab", ""},
      {"Fail", kPath, "org.example.Error.Failed", "it failed on purpose"},
      {"Missing", kPath, "org.freedesktop.DBus.Error.UnknownMethod", ""},
      {"Echo", "/org/example/Elsewhere", "org.freedesktop.DBus.Error.UnknownObject", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " at " + c.path);
    // Cleared each round, so a sender recorded in an earlier case cannot satisfy this one.
    seenSender.clear();
    auto answer = caller_.callAsync(server_.uniqueName(), c.path, kIface, c.member, strings("ab"));
    ASSERT_TRUE(processUntil(
        {&caller_, &server_}, [&] { return answer.done(); }, 5s));
    const Reply& r = answer.result();
    if (r.has_value()) {
      EXPECT_EQ(readString(*r), c.result);
      EXPECT_EQ(seenSender, caller_.uniqueName());
    } else {
      EXPECT_EQ(r.error().name, c.result) << r.error();
      if (!c.text.empty()) {
        EXPECT_EQ(r.error().message, c.text);
      }
    }
  }

  // After unexporting, the same call gets UnknownObject, as the wrong path did above.
  server_.unexport(kPath);
  auto gone = caller_.callAsync(server_.uniqueName(), kPath, kIface, "Echo", strings("ab"));
  ASSERT_TRUE(processUntil(
      {&caller_, &server_}, [&] { return gone.done(); }, 5s));
  ASSERT_FALSE(gone.result().has_value());
  EXPECT_EQ(gone.result().error().name, "org.freedesktop.DBus.Error.UnknownObject");
}

TEST_F(BusSupportTest, HeldCallIsAnsweredLaterOrTimesOut) {
  std::vector<Message> held;
  // Every call is kept unanswered, so the test decides if and when each one is replied to.
  server_.exportHandler(kPath, [&](const Message& call) {
    held.push_back(call);
    return true;
  });

  PendingCall late = caller_.callAsync(server_.uniqueName(), kPath, kIface, "Late");
  ASSERT_TRUE(processUntil(
      {&caller_, &server_}, [&] { return held.size() == 1; }, 5s));
  EXPECT_FALSE(late.done());
  // A reply sent long after the call still completes the pending call on the caller's side.
  ASSERT_TRUE(reply(held[0], strings("finally")).has_value());
  ASSERT_TRUE(caller_.processUntil([&] { return late.done(); }, 5s));
  ASSERT_TRUE(late.result().has_value()) << late.result().error();
  EXPECT_EQ(readString(*late.result()), "finally");

  // With a 200 ms timeout and no answer ever sent, the caller ends with NoReply.
  PendingCall never = caller_.callAsync(server_.uniqueName(), kPath, kIface, "Never", {}, 200ms);
  ASSERT_TRUE(processUntil(
      {&caller_, &server_}, [&] { return never.done(); }, 5s));
  ASSERT_FALSE(never.result().has_value());
  EXPECT_EQ(never.result().error().name, "org.freedesktop.DBus.Error.NoReply");
}

// ---- signals

TEST_F(BusSupportTest, MatchedSignalsArriveAndWaitForTheirTaker) {
  // Without this match rule the daemon would not route the server's broadcast signals to the
  // caller.
  ASSERT_TRUE(caller_.addMatch(std::string("type='signal',interface='") + kIface + "'"));
  BusClient unmatched(daemon_.address());

  for (const char* member : {"First", "Second"}) {
    ASSERT_TRUE(server_.emitSignal(kPath, kIface, member, strings(member)));
  }
  auto named = [](const char* member) {
    return [member](const Message& m) { return m.isSignal(kIface, member); };
  };
  // Taking the later one first leaves the earlier one queued.
  auto second = caller_.waitSignal(named("Second"), 5s);
  ASSERT_TRUE(second.has_value());
  // The daemon fills in the sender, so it must be the server's unique name.
  EXPECT_EQ(second->sender(), server_.uniqueName());
  EXPECT_EQ(second->path(), kPath);
  EXPECT_EQ(readString(*second), "Second");
  auto first = caller_.waitSignal(named("First"), 5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(readString(*first), "First");
  // A signal that was waited for once is taken off the queue and is not returned again.
  EXPECT_FALSE(caller_.waitSignal(named("First"), 100ms).has_value()) << "taken twice";

  // Without a match rule the daemon routes nothing to a connection.
  EXPECT_FALSE(unmatched.waitSignal(named("First"), 100ms).has_value());
}

// ---- calls that expect no reply

TEST_F(BusSupportTest, NoReplyCallDetectsAStrayReply) {
  struct Case {
    const char* member;
    bool clean;
  };
  const std::vector<Case> cases = {
      {"Quiet", true},      // answers through reply(), which respects the flag
      {"Unhandled", true},  // left to sd-bus, which sends no UnknownMethod for such a call
      {"Chatty", false},    // a reply forged past sd-bus, which never sends one
  };

  // Atomic because the callee thread reads it while this thread sets it.
  std::atomic<bool> stop = false;
  std::vector<std::pair<std::string, bool>> seen;  // member, expected a reply; read after join
  // Runs on the callee thread, which is the only writer of `seen` until the join.
  server_.exportHandler(kPath, [&](const Message& call) {
    seen.emplace_back(call.member(), call.expectReply());
    if (call.member() == "Quiet") return reply(call).has_value();
    if (call.member() == "Chatty") {
      uint64_t cookie = 0;
      // The call's cookie is its serial, which the forged reply must carry as REPLY_SERIAL.
      EXPECT_GE(sd_bus_message_get_cookie(call.get(), &cookie), 0);
      // Bypasses sd-bus and writes to the server connection's socket directly.
      writeForgedReply(sd_bus_get_fd(server_.bus()), cookie, call.sender());
      return true;
    }
    return false;
  });
  // The callee must run while the caller blocks; it owns its connection on this thread.
  std::thread callee([&] {
    // The 20-second bound ends the thread even if `stop` is never set.
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         !stop && std::chrono::steady_clock::now() < deadline;) {
      server_.process(10ms);
    }
  });

  std::vector<std::pair<const char*, bool>> outcomes;
  for (const auto& c : cases) {
    // Success means no reply came back to a call sent without expecting one.
    auto sent = caller_.callNoReply(server_.uniqueName(), kPath, kIface, c.member);
    outcomes.emplace_back(c.member, sent.has_value());
    if (!c.clean && !sent) {
      EXPECT_NE(sent.error().message.find("expected none"), std::string::npos) << sent.error();
    }
  }
  // Setting stop and joining come before any read of `seen`, which the callee wrote.
  stop = true;
  callee.join();

  // The calls are sent one after another, so `seen` follows the order of `cases`.
  ASSERT_EQ(seen.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].member);
    EXPECT_EQ(seen[i].first, cases[i].member);
    EXPECT_FALSE(seen[i].second) << "the call was sent expecting a reply";
    EXPECT_EQ(outcomes[i].second, cases[i].clean);
  }
}

// ---- processes

TEST(ProcessTest, CapturesStandardErrorAndHowTheChildEnded) {
  struct Case {
    const char* name;
    std::string script;
    // A variable mapped to nullopt is removed from the child's environment; the others are added.
    Env env;
    ExitStatus status;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"exit code",
       "echo one >&2; echo two >&2; exit 3",
       {},
       ExitStatus::exited(3),
       {"one", "two"}},
      {"signal and unterminated line",
       "printf 'no line feed' >&2; kill -TERM $$",
       {},
       ExitStatus::killedBy(SIGTERM),
       {"no line feed"}},
      {"environment added and removed",
       "echo \"$TARVINE_SUPPORT_X ${HOME-unset}\" >&2",
       {{"TARVINE_SUPPORT_X", "value"}, {"HOME", std::nullopt}},
       ExitStatus::exited(0),
       {"value unset"}},
      {"stdout is not captured", "echo out; echo err >&2", {}, ExitStatus::exited(0), {"err"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the child's standard error is split into lines; standard output is not captured.
    Process child({"sh", "-c", c.script}, c.env);
    EXPECT_EQ(child.waitExit(5s), c.status);
    EXPECT_EQ(child.lines(), c.lines);
    EXPECT_FALSE(child.running());
    // Once the child is reaped, signal() refuses instead of reaching a pid that may have been
    // reused.
    EXPECT_FALSE(child.signal(SIGTERM)) << "a reaped child must not be signalled";
  }
}

TEST(ProcessTest, WaitsForLinesInOrderAndForSignals) {
  Process child({"sh", "-c",
                 "echo 'level=INFO msg=a' >&2; echo 'level=INFO msg=b' >&2; "
                 "echo 'level=INFO msg=a' >&2; echo ready >&2; exec sleep 30"});
  ASSERT_EQ(child.waitForLine("ready", 5s), "ready");
  // The wait for "ready" moved past every earlier line.
  EXPECT_FALSE(child.waitForLine("msg=a", 100ms).has_value());
  // lines() keeps every line read, whatever the wait cursor has moved past.
  EXPECT_EQ(child.lines().size(), 4u);
  // waitExit returns an empty optional when the child is still running at the timeout.
  EXPECT_FALSE(child.waitExit(100ms).has_value()) << "still sleeping";
  EXPECT_TRUE(child.running());

  ASSERT_TRUE(child.signal(SIGTERM));
  EXPECT_EQ(child.waitExit(5s), ExitStatus::killedBy(SIGTERM));
  // After the child has exited, a wait for more lines fails instead of blocking.
  EXPECT_FALSE(child.waitForLine("anything", 5s).has_value());
}

TEST(ProcessTest, SuccessiveWaitsFollowTheOutput) {
  Process child({"sh", "-c", "for i in a b a c; do echo \"msg=$i\" >&2; done"});
  auto isMsg = [](const char* v) {
    return [v](std::string_view line) { return line == std::string("msg=") + v; };
  };
  // Each wait resumes after the line the previous wait matched.
  EXPECT_EQ(child.waitForLine(isMsg("a"), 5s), "msg=a");
  EXPECT_EQ(child.waitForLine(isMsg("a"), 5s), "msg=a");  // the second one
  EXPECT_EQ(child.waitForLine(isMsg("c"), 5s), "msg=c");
  // "msg=b" lies before the cursor, so it is not found even though the child printed it.
  EXPECT_FALSE(child.waitForLine(isMsg("b"), 5s).has_value()) << "b came before the cursor";
  EXPECT_EQ(child.waitExit(5s), ExitStatus::exited(0));
}

TEST(ProcessTest, FailureToStartIsReported) {
  // The program is missing from PATH, a path that does not exist, and a file that cannot be
  // executed.
  const std::vector<std::vector<std::string>> programs = {
      {"tarvine-no-such-program"}, {"/nonexistent/tarvine"}, {"/dev/null"}};
  for (const auto& argv : programs) {
    SCOPED_TRACE(argv[0]);
    try {
      Process child(argv);
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      // Each failure surfaces as a runtime_error from the constructor that names the program.
      EXPECT_NE(std::string(e.what()).find("cannot start " + argv[0]), std::string::npos)
          << e.what();
    }
  }
}

TEST(ProcessTest, DestructorKillsTheProcessGroup) {
  std::string grandchildPid;
  {
    // The shell prints the background sleep's pid ($!) first and then its own pid ($$).
    Process child({"sh", "-c", "sleep 30 & echo $! >&2; echo $$ >&2; wait"});
    // Matching any line takes the first two lines in the order they were printed.
    auto grandchild = child.waitForLine([](std::string_view) { return true; }, 5s);
    auto self = child.waitForLine([](std::string_view) { return true; }, 5s);
    ASSERT_TRUE(grandchild && self);
    grandchildPid = *grandchild;
  }
  // The grandchild is not ours to reap: it is gone once it is no longer a running process.
  std::string state;
  // Polls for up to 500 × 10 ms = 5 s. The third field of /proc/<pid>/stat is the process state,
  // and the loop stops when the file cannot be read or shows Z.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + grandchildPid + "/stat");
    std::string ignored;
    if (!(stat >> ignored >> ignored >> state) || state == "Z") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(state.empty() || state == "Z")
      << "grandchild " << grandchildPid << " still " << state;
}

// ---- cgroups

class CgroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests are skipped when cgroups cannot be used here, with the reason reported.
    if (auto ok = Cgroup::available(); !ok) GTEST_SKIP() << ok.error();
  }
  // The pid in the name keeps runs that happen at the same time from sharing a cgroup.
  std::string relative_ = "system.slice/tarvine-support-" + std::to_string(getpid()) + ".service";
};

TEST_F(CgroupTest, MovesAProcessInAndBackOut) {
  std::string directory;
  // Recorded so the test can check that cleanup leaves the parent slice as it found it.
  bool parentExisted = std::filesystem::exists(Cgroup::mountPoint() + "/system.slice");
  Process sleeper({"sleep", "30"});
  {
    Cgroup cgroup(relative_);
    directory = cgroup.directory();
    EXPECT_EQ(cgroup.name(), "/" + relative_);
    // add is called a second time only to print its error when the first call failed.
    ASSERT_TRUE(cgroup.add(sleeper.pid())) << cgroup.add(sleeper.pid()).error();

    // On the unified hierarchy, /proc/<pid>/cgroup lists the process's cgroup as a line
    // "0::<path>".
    std::ifstream file("/proc/" + std::to_string(sleeper.pid()) + "/cgroup");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    EXPECT_THAT(lines, ::testing::Contains("0::" + cgroup.name()));
    EXPECT_EQ(unifiedCgroupOf(sleeper.pid()), cgroup.name());

    // Joined before exec: the program's first look at itself already shows the cgroup.
    Process joined({"sh", "-c", "exec cat /proc/self/cgroup >&2"}, {}, cgroup.procsFile());
    // The shell joins the cgroup before exec, so the cat it becomes sees the cgroup on its first
    // read.
    EXPECT_EQ(joined.waitExit(5s), ExitStatus::exited(0));
    EXPECT_THAT(joined.lines(), ::testing::Contains("0::" + cgroup.name()));
  }
  // Destroying the Cgroup moves the sleeper back to the root cgroup and removes the directory.
  EXPECT_EQ(unifiedCgroupOf(sleeper.pid()), "/");
  EXPECT_FALSE(std::filesystem::exists(directory));
  EXPECT_EQ(std::filesystem::exists(Cgroup::mountPoint() + "/system.slice"), parentExisted);
}

TEST_F(CgroupTest, JoiningAMissingCgroupFailsTheStart) {
  // A procs file that does not exist makes the Process constructor throw instead of starting the
  // program outside any cgroup.
  EXPECT_THROW(Process({"true"}, {}, Cgroup::mountPoint() + "/tarvine-none/cgroup.procs"),
               std::runtime_error);
}

}  // namespace
}  // namespace tarvine::test

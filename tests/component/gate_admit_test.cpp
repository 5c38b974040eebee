/*
 * Checks Gate::Admit against scripted bus answers and a temporary directory laid out like /proc.
 * ScriptedPeers hands out NameOwner and ProcessID answers in order and records each query.
 * ProcTree writes the `exe` links and `cgroup` files. CgroupOpens counts how often the gate opens
 * one process's `cgroup` file. The parameterised suite runs each Refusal and checks the returned
 * message, executable, query order, open count, leftover answers and which fixed error was
 * returned. The fixture tests cover admission, differently spelled roots, an empty allowed list
 * and asking for the owner on every call.
 */
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/loop.h"
#include "base/task.h"
#include "gate/gate.h"

namespace tarvine {
namespace {

namespace fs = std::filesystem;

// The bus name that the scripted owner query returns in the cases where the sender is the portal.
const std::string frontend = ":1.7";
// The tests expect the handle element `1_42` to yield the bus name `:1.42`, with ':' put in front
// and each '_' read as '.'. The case underscoresOnlyLeftBus shows `___` giving `:...`.
const std::string handle = "/org/freedesktop/portal/desktop/session/1_42/s1";
const std::string app = ":1.42";
// Together with allowedCgroup, this is what the tests expect allowedIdentities to admit.
// onlyVersion1Lines shows that the `0::` line is the one that counts.
const std::string allowedExe = "/usr/share/tarvine-kelvaron/tarvine-kelvaron";
const std::string allowedCgroup =
    "12:pids:/system.slice/tarvine-kelvaron.service\n"
    "1:name=systemd:/system.slice/tarvine-kelvaron.service\n"
    "0::/system.slice/tarvine-kelvaron.service\n";

// Spelled exactly as ScriptedPeers records a NameOwner query, so the expected lists compare equal.
const std::string askOwner = "NameOwner org.freedesktop.portal.Desktop";
std::string askPid(const std::string& name) {
  return "ProcessID " + name;
}

// busPeers that answers from a script, one answer per query in the order asked, and records
// every query. A query with no answer left fails the test.
class ScriptedPeers final : public busPeers {
 public:
  // Each query takes the front answer; a test fills these before calling Admit and checks that
  // they are empty afterwards.
  std::deque<Result<std::string>> owners;
  std::deque<Result<uint32_t>> pids;
  std::vector<std::string> queries;

  // The query is recorded before answering so that next() can name it if no answer is left.
  Task<Result<std::string>> NameOwner(std::string name) override {
    queries.push_back("NameOwner " + name);
    co_return next(owners);
  }
  Task<Result<uint32_t>> ProcessID(std::string name) override {
    queries.push_back("ProcessID " + name);
    co_return next(pids);
  }

 private:
  // Moves the front answer out and pops it. An empty script records a test failure and still
  // returns an error, so Admit goes on and the later expectations are checked.
  template <class T>
  Result<T> next(std::deque<Result<T>>& script) {
    if (script.empty()) {
      ADD_FAILURE() << "unscripted query " << queries.back();
      return fail(Error("unscripted query"));
    }
    Result<T> answer = std::move(script.front());
    script.pop_front();
    return answer;
  }
};

// A directory in the shape of /proc: per process id a symbolic link `exe` and a file `cgroup`.
class ProcTree {
 public:
  // mkdtemp replaces the XXXXXX in place through the writable buffer. If it fails, root_ keeps the
  // template text.
  ProcTree() {
    std::string tmpl = (fs::temp_directory_path() / "gate-proc-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    root_ = tmpl;
  }
  // The error_code overload keeps remove_all from throwing out of the destructor.
  ~ProcTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const std::string& root() const { return root_; }
  // Calling dir also creates the directory. The test at 394 relies on this to watch pid 315 even
  // when a case writes no files for it.
  std::string dir(uint32_t pid) const {
    std::string d = root_ + "/" + std::to_string(pid);
    fs::create_directories(d);
    return d;
  }
  // The link stores the target text as written, and the target need not exist. This is how the
  // deleted, unnormalised and long targets are produced.
  void exe(uint32_t pid, const std::string& target) const {
    fs::create_symlink(target, dir(pid) + "/exe");
  }
  void cgroup(uint32_t pid, const std::string& text) const {
    // The temporary stream writes and closes at the end of the statement. Binary mode keeps bytes
    // such as "\r\n" unchanged.
    std::ofstream(dir(pid) + "/cgroup", std::ios::binary) << text;
  }
  void process(uint32_t pid, const std::string& target, const std::string& text) const {
    exe(pid, target);
    cgroup(pid, text);
  }

 private:
  std::string root_;
};

// Counts the openings of one process's `cgroup` file.
class CgroupOpens {
 public:
  // Watches the process directory for IN_OPEN, which reports the name of each entry opened inside
  // it. IN_NONBLOCK lets count() stop once the queue is drained.
  explicit CgroupOpens(const std::string& pidDir) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || ::inotify_add_watch(fd_, pidDir.c_str(), IN_OPEN) < 0)
      ADD_FAILURE() << "inotify: " << std::strerror(errno);
  }
  ~CgroupOpens() { ::close(fd_); }

  // Drains all queued events and adds to count_, so the result is cumulative across calls.
  int count() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // On a non-blocking descriptor, an empty queue makes read return -1 (EAGAIN), which ends the
      // drain here.
      if (n <= 0) return count_;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // Opens of the watched directory itself arrive with len 0 and are not counted. Only events
        // naming `cgroup` are counted.
        if (ev->len > 0 && std::strcmp(ev->name, "cgroup") == 0) ++count_;
        // Events have variable length: the fixed header is followed by len bytes of padded name.
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

 private:
  int fd_ = -1;
  int count_ = 0;
};

// Gives each call its own Loop and runs the Admit coroutine on it until it completes.
Admission admit(const Gate& gate, std::string sender, std::string sessionHandle) {
  Loop loop;
  return runUntilDone(loop, gate.Admit(std::move(sender), std::move(sessionHandle)));
}

// One refusal of Admit: what the peers answer, what lies below procRoot, and what comes back.
struct Refusal {
  // Becomes the test's name suffix at 419, so it must be a valid test name identifier.
  std::string name;
  std::string sender = frontend;
  std::string handle = tarvine::handle;
  std::vector<Result<std::string>> owners = {};
  std::vector<Result<uint32_t>> pids = {};
  // Called unconditionally at 390, so every case sets it. Calling an empty std::function throws
  // bad_function_call.
  std::function<void(const ProcTree&)> files = {};
  // The fixed error the refusal is; with `cause`, the error wraps it and `cause` instead.
  const Error* fixed = nullptr;
  // Set only when Admit is expected to wrap a query's error inside the fixed error.
  std::optional<Error> cause = {};
  std::string message = {};  // "{root}" stands for procRoot
  // What Admission reports as the executable; empty when the refusal comes before the exe link was
  // read.
  std::string executable = {};
  std::vector<std::string> queries = {};
  // Expected opens of pid 315's cgroup file; zero when the gate stops before reading it.
  int cgroupOpens = 0;
};

// The 6 is the length of "{root}". Each occurrence is replaced, searching from the start each
// time.
std::string withRoot(std::string text, const std::string& root) {
  for (std::size_t at; (at = text.find("{root}")) != std::string::npos;) text.replace(at, 6, root);
  return text;
}

// Links to removed binaries carry this suffix, and the test expects them to be refused as a
// different executable.
const std::string deletedExe = allowedExe + " (deleted)";
// Points at the allowed binary through "..", but is expected to be refused: the link text is
// compared as written.
const std::string unnormalisedExe =
    "/usr/share/tarvine-kelvaron/../tarvine-kelvaron/tarvine-kelvaron";
// 3001 characters; the whole target is expected back as the executable, not a shortened one.
const std::string longExe = "/" + std::string(3000, 'x');
const Error noOwner("Could not get owner of name 'org.freedesktop.portal.Desktop': no such name",
                    "org.freedesktop.DBus.Error.NameHasNoOwner");
const Error noConnection("The connection does not exist",
                         "org.freedesktop.DBus.Error.NameHasNoOwner");

// One row per way Admit can refuse. The order of the expected queries shows the steps: owner,
// process id, exe link, cgroup file, process id again, then the allowed list.
std::vector<Refusal> refusals() {
  auto none = [](const ProcTree&) {};
  auto allowed = [](const ProcTree& t) { t.process(315, allowedExe, allowedCgroup); };
  // One owner query and two process id queries, in the order a request that reaches the
  // allowed-list check makes them.
  const std::vector<std::string> threeQueries = {askOwner, askPid(app), askPid(app)};
  return {
      {.name = "noPortalOwner",
       .owners = {fail(noOwner)},
       .files = none,
       .fixed = &errNotPortal,
       .cause = noOwner,
       .message = "caller is not xdg-desktop-portal: Could not get owner of name "
                  "'org.freedesktop.portal.Desktop': no such name",
       .queries = {askOwner}},
      {.name = "senderNotOwner",
       .owners = {":1.9"},
       .files = allowed,
       .fixed = &errNotPortal,
       .message = "caller is not xdg-desktop-portal",
       .queries = {askOwner}},
      {.name = "senderIsOwnerPrefix",
       .owners = {":1.70"},
       .files = allowed,
       .fixed = &errNotPortal,
       .message = "caller is not xdg-desktop-portal",
       .queries = {askOwner}},
      {.name = "senderNotOwnerMalformedHandle",
       .handle = "/org/freedesktop/portal/desktop/request/1.42",
       .owners = {":1.9"},
       .files = allowed,
       .fixed = &errNotPortal,
       .message = "caller is not xdg-desktop-portal",
       .queries = {askOwner}},
      {.name = "handleWithDot",
       .handle = "/org/freedesktop/portal/desktop/session/1.42/s1",
       .owners = {frontend},
       .files = allowed,
       .fixed = &errSessionHandle,
       .message = "session handle does not name its sender",
       .queries = {askOwner}},
      {.name = "requestHandle",
       .handle = "/org/freedesktop/portal/desktop/request/1_42/s1",
       .owners = {frontend},
       .files = allowed,
       .fixed = &errSessionHandle,
       .message = "session handle does not name its sender",
       .queries = {askOwner}},
      {.name = "firstProcessIDFails",
       .owners = {frontend},
       .pids = {fail(noConnection)},
       .files = allowed,
       .fixed = &errLeftBus,
       .cause = noConnection,
       .message = "application left the bus while it was identified: The connection does not exist",
       .queries = {askOwner, askPid(app)}},
      {.name = "underscoresOnlyLeftBus",
       .handle = "/org/freedesktop/portal/desktop/session/___/s1",
       .owners = {frontend},
       .pids = {fail(noConnection)},
       .files = none,
       .fixed = &errLeftBus,
       .cause = noConnection,
       .message = "application left the bus while it was identified: The connection does not exist",
       .queries = {askOwner, askPid(":...")}},
      {.name = "noExeLink",
       .owners = {frontend},
       .pids = {315},
       .files = [](const ProcTree& t) { t.cgroup(315, allowedCgroup); },
       .message = "readlink {root}/315/exe: No such file or directory",
       .queries = {askOwner, askPid(app)}},
      {.name = "noProcess",
       .owners = {frontend},
       .pids = {315},
       .files = [](const ProcTree& t) { t.process(316, allowedExe, allowedCgroup); },
       .message = "readlink {root}/315/exe: No such file or directory",
       .queries = {askOwner, askPid(app)}},
      {.name = "exeNotALink",
       .owners = {frontend},
       .pids = {315},
       .files =
           [](const ProcTree& t) {
             t.cgroup(315, allowedCgroup);
             // A regular file named `exe` makes readlink fail with EINVAL rather than ENOENT.
             std::ofstream(t.dir(315) + "/exe") << allowedExe;
           },
       .message = "readlink {root}/315/exe: Invalid argument",
       .queries = {askOwner, askPid(app)}},
      {.name = "noCgroupFile",
       .owners = {frontend},
       .pids = {315},
       .files = [](const ProcTree& t) { t.exe(315, allowedExe); },
       .message = "open {root}/315/cgroup: No such file or directory",
       .executable = allowedExe,
       .queries = {askOwner, askPid(app)}},
      {.name = "cgroupUnreadable",
       .owners = {frontend},
       .pids = {315},
       .files =
           [](const ProcTree& t) {
             t.exe(315, allowedExe);
             // A directory named `cgroup` opens but fails on read with EISDIR, which is why one
             // open is expected.
             fs::create_directory(t.dir(315) + "/cgroup");
           },
       .message = "read {root}/315/cgroup: Is a directory",
       .executable = allowedExe,
       .queries = {askOwner, askPid(app)},
       .cgroupOpens = 1},
      {.name = "secondProcessIDDiffers",
       .owners = {frontend},
       .pids = {315, 316},
       .files =
           [](const ProcTree& t) {
             t.process(315, allowedExe, allowedCgroup);
             // Both pids look allowed, so only the second ProcessID answer naming another process
             // causes the refusal.
             t.process(316, allowedExe, allowedCgroup);
           },
       .fixed = &errLeftBus,
       .message = "application left the bus while it was identified",
       .executable = allowedExe,
       .queries = threeQueries,
       .cgroupOpens = 1},
      {.name = "secondProcessIDFails",
       .owners = {frontend},
       .pids = {315, fail(noConnection)},
       .files = allowed,
       .fixed = &errLeftBus,
       .message = "application left the bus while it was identified",
       .executable = allowedExe,
       .queries = threeQueries,
       .cgroupOpens = 1},
      {.name = "otherExecutable",
       .owners = {frontend},
       .pids = {315, 315},
       .files = [](const ProcTree& t) { t.process(315, "/usr/bin/other", allowedCgroup); },
       .fixed = &errNotAllowed,
       .message = "application is not allowed to cast the screen",
       .executable = "/usr/bin/other",
       .queries = threeQueries,
       .cgroupOpens = 1},
      {.name = "deletedExecutable",
       .owners = {frontend},
       .pids = {315, 315},
       .files = [](const ProcTree& t) { t.process(315, deletedExe, allowedCgroup); },
       .fixed = &errNotAllowed,
       .message = "application is not allowed to cast the screen",
       .executable = deletedExe,
       .queries = threeQueries,
       .cgroupOpens = 1},
      {.name = "executableTakenAsWritten",
       .owners = {frontend},
       .pids = {315, 315},
       .files = [](const ProcTree& t) { t.process(315, unnormalisedExe, allowedCgroup); },
       .fixed = &errNotAllowed,
       .message = "application is not allowed to cast the screen",
       .executable = unnormalisedExe,
       .queries = threeQueries,
       .cgroupOpens = 1},
      {.name = "longExecutable",
       .owners = {frontend},
       .pids = {315, 315},
       .files = [](const ProcTree& t) { t.process(315, longExe, allowedCgroup); },
       .fixed = &errNotAllowed,
       .message = "application is not allowed to cast the screen",
       .executable = longExe,
       .queries = threeQueries,
       .cgroupOpens = 1},
      {.name = "otherCgroup",
       .owners = {frontend},
       .pids = {315, 315},
       .files =
           [](const ProcTree& t) {
             // The unified-hierarchy line names a different group than the service's.
             t.process(315, allowedExe, "0::/user.slice/user-1000.slice/session-2.scope\n");
           },
       .fixed = &errNotAllowed,
       .message = "application is not allowed to cast the screen",
       .executable = allowedExe,
       .queries = threeQueries,
       .cgroupOpens = 1},
      {.name = "nestedCgroup",
       .owners = {frontend},
       .pids = {315, 315},
       .files =
           [](const ProcTree& t) {
             // A group nested below the service is refused, so the match is exact and not a prefix
             // match.
             t.process(315, allowedExe, "0::/system.slice/tarvine-kelvaron.service/app.scope\n");
           },
       .fixed = &errNotAllowed,
       .message = "application is not allowed to cast the screen",
       .executable = allowedExe,
       .queries = threeQueries,
       .cgroupOpens = 1},
      {.name = "onlyVersion1Lines",
       .owners = {frontend},
       .pids = {315, 315},
       .files =
           [](const ProcTree& t) {
             // Without a `0::` line the file is refused, even though a version 1 line names the
             // service.
             t.process(315, allowedExe, "1:name=systemd:/system.slice/tarvine-kelvaron.service\n");
           },
       .fixed = &errNotAllowed,
       .message = "application is not allowed to cast the screen",
       .executable = allowedExe,
       .queries = threeQueries,
       .cgroupOpens = 1},
      {.name = "carriageReturnBeforeLaterLine",
       .owners = {frontend},
       .pids = {315, 315},
       .files =
           [](const ProcTree& t) {
             // The "\r" stays part of the first line, so that line no longer matches, and the
             // later line names the root group.
             t.process(315, allowedExe,
                       "0::/system.slice/tarvine-kelvaron.service\r\n1:name=systemd:/\n");
           },
       .fixed = &errNotAllowed,
       .message = "application is not allowed to cast the screen",
       .executable = allowedExe,
       .queries = threeQueries,
       .cgroupOpens = 1},
  };
}

class AdmitRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(AdmitRefuses, WithItsErrorAndExecutableAndNoLaterStep) {
  const Refusal& r = GetParam();
  ProcTree tree;
  // The files are written before the watch at 394 is set, so writing them adds no counted opens.
  r.files(tree);
  ScriptedPeers peers;
  // The rows hold vectors because designated initialisers are convenient there; the peers consume
  // from deques.
  peers.owners.assign(r.owners.begin(), r.owners.end());
  peers.pids.assign(r.pids.begin(), r.pids.end());
  CgroupOpens opens(tree.dir(315));
  Gate gate{peers, tree.root(), allowedIdentities};

  Admission got = admit(gate, r.sender, r.handle);

  // Stops the test on an admission so that *got.error is never dereferenced when it is empty.
  ASSERT_TRUE(got.error.has_value()) << "admitted " << got.executable;
  const Error& err = *got.error;
  EXPECT_EQ(err.message(), withRoot(r.message, tree.root()));
  EXPECT_EQ(got.executable, r.executable);
  EXPECT_EQ(peers.queries, r.queries);
  EXPECT_EQ(opens.count(), r.cgroupOpens);
  // Fails when a row scripts more answers than Admit asked for.
  EXPECT_TRUE(peers.owners.empty() && peers.pids.empty()) << "a scripted answer was not asked for";

  // For a file's own error, fixed is null, so err must be none of the four fixed errors.
  for (const Error* each : {&errNotPortal, &errSessionHandle, &errLeftBus, &errNotAllowed})
    EXPECT_EQ(is(err, *each), each == r.fixed) << each->message();
  if (r.fixed == nullptr) return;  // a file's own error, passed on as it is
  if (r.cause) {
    EXPECT_TRUE(is(err, *r.cause)) << "the query's error is not a cause";
    // Wrapping must keep the cause, so err compares unequal to the bare fixed error.
    EXPECT_FALSE(err == *r.fixed) << "the query's error was dropped";
  } else {
    // Without a cause, the refusal must be the fixed error itself, with nothing attached.
    EXPECT_TRUE(err == *r.fixed) << "not the fixed error itself";
    EXPECT_TRUE(err.causes().empty());
  }
}

// The lambda names each instance after its row, for example
// Steps/AdmitRefuses.WithItsErrorAndExecutableAndNoLaterStep/noExeLink.
INSTANTIATE_TEST_SUITE_P(Steps, AdmitRefuses, testing::ValuesIn(refusals()),
                         [](const auto& info) { return info.param.name; });

class AdmitFixture : public testing::Test {
 protected:
  ProcTree tree;
  ScriptedPeers peers;
};

TEST_F(AdmitFixture, AdmitsTheAllowedApplication) {
  tree.process(315, allowedExe, allowedCgroup);
  // A second, disallowed process that the gate must ignore, since it reads only the pid the bus
  // answers with.
  tree.process(316, "/usr/bin/other", "0::/user.slice\n");
  peers.owners = {frontend};
  peers.pids = {315, 315};
  CgroupOpens opens(tree.dir(315));
  Gate gate{peers, tree.root(), allowedIdentities};

  Admission got = admit(gate, frontend, handle);

  EXPECT_FALSE(got.error.has_value()) << got.error->message();
  EXPECT_EQ(got.executable, allowedExe);
  EXPECT_EQ(peers.queries, (std::vector<std::string>{askOwner, askPid(app), askPid(app)}));
  // Counts only opens after the watch is set at 433, so the write at 429 is not counted.
  EXPECT_EQ(opens.count(), 1) << "the cgroup file is read exactly once";
}

// The process directory is never under `x`, so "x/../" resolves only if the gate cleans the path
// by its text before using it.
TEST_F(AdmitFixture, ReadsBelowAnyFormOfProcRoot) {
  // The largest process id also shows that it is written unsigned.
  const uint32_t pid = 4294967295u;
  tree.process(pid, allowedExe, allowedCgroup);
  for (const std::string& root :
       {tree.root() + "/", tree.root() + "//", tree.root() + "/./", tree.root() + "/x/../"}) {
    SCOPED_TRACE(root);
    // A fresh script per root shadows the fixture's peers, so each pass starts with full answer
    // queues.
    ScriptedPeers peers;
    peers.owners = {frontend};
    peers.pids = {pid, pid};
    Gate gate{peers, root, allowedIdentities};
    Admission got = admit(gate, frontend, handle);
    EXPECT_FALSE(got.error.has_value()) << got.error->message();
    EXPECT_EQ(got.executable, allowedExe);
  }
}

TEST_F(AdmitFixture, NamesTheCleanedPathOfAFailedRead) {
  peers.owners = {frontend};
  peers.pids = {315};
  // The error message is expected to name the cleaned path without "//./", not the root as given.
  Gate gate{peers, tree.root() + "//./", allowedIdentities};

  Admission got = admit(gate, frontend, handle);

  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->message(),
            "readlink " + tree.root() + "/315/exe: No such file or directory");
}

TEST_F(AdmitFixture, EmptyAllowedListRefusesAfterAllChecks) {
  tree.process(315, allowedExe, allowedCgroup);
  peers.owners = {frontend};
  peers.pids = {315, 315};
  // An empty list admits nothing, but all checks still run first, so the executable is still
  // reported.
  Gate gate{peers, tree.root(), {}};

  Admission got = admit(gate, frontend, handle);

  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(*got.error == errNotAllowed);
  EXPECT_EQ(got.executable, allowedExe);
  EXPECT_EQ(peers.queries, (std::vector<std::string>{askOwner, askPid(app), askPid(app)}));
}

TEST_F(AdmitFixture, AsksForThePortalOwnerOnEveryCall) {
  tree.process(315, allowedExe, allowedCgroup);
  // The second owner answer differs. If the owner were cached, the second call would be admitted
  // and ask for pids that the script does not hold.
  peers.owners = {frontend, ":1.8"};
  peers.pids = {315, 315};
  Gate gate{peers, tree.root(), allowedIdentities};

  Admission first = admit(gate, frontend, handle);
  Admission second = admit(gate, frontend, handle);

  EXPECT_FALSE(first.error.has_value());
  ASSERT_TRUE(second.error.has_value());
  EXPECT_TRUE(*second.error == errNotPortal);
  // Refused at the owner check, before the exe link is read, so no executable is reported.
  EXPECT_EQ(second.executable, "");
  EXPECT_EQ(peers.queries,
            (std::vector<std::string>{askOwner, askPid(app), askPid(app), askOwner}));
}

}  // namespace
}  // namespace tarvine

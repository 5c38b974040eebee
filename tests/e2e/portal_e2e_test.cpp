// The whole screen cast through the real peers: headless Mutter, PipeWire and WirePlumber on a
// private bus (scripts/gnome-stack), the service installed from this build into a temporary
// prefix, the real portal frontend reading the portal file from there, and our client application
// asking the frontend for a screen cast.
//
// The client runs as the one admitted application: in the cgroup
// /system.slice/tarvine-kelvaron.service and from /usr/share/tarvine-kelvaron/tarvine-kelvaron.
// That path exists only in the client's own mount namespace, where a read-only overlay adds it to
// /usr/share, so the test writes nothing below /usr and never meets another run's copy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/bus_client.h"
#include "support/cgroup.h"
#include "support/gnome_stack.h"
#include "support/process.h"

namespace tarvine::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kFrontend = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kAllowedCgroup = "system.slice/tarvine-kelvaron.service";
constexpr const char* kDesktop = "org.freedesktop.portal.Desktop";
constexpr const char* kMutter = "org.gnome.Mutter.ScreenCast";
constexpr std::chrono::seconds kClientLimit{40};  // the client bounds each of its waits by 20 s

// Joins the client's mount namespace to the overlay that holds the allowed path, then becomes the
// client, with its records on standard error where Process reads them. $0 is the overlay layer.
constexpr const char* kAsAllowedPath =
    "mount -t overlay overlay -o \"lowerdir=$0:/usr/share\" /usr/share && "
    "exec /usr/share/tarvine-kelvaron/tarvine-kelvaron \"$@\" 1>&2";

// Who runs the client: the admitted application, or the same program failing one of the checks.
enum class As { allowed, otherPath, otherCgroup };

const char* name(As as) {
  switch (as) {
    case As::allowed:
      return "the allowed path in the allowed cgroup";
    case As::otherPath:
      return "another path in the allowed cgroup";
    case As::otherCgroup:
      return "the allowed path in another cgroup";
  }
  return "?";
}

// A stream as the client prints it.
struct Stream {
  uint32_t node = 0;
  int width = 0, height = 0, x = -1, y = -1;
};

// A run of the client; the cgroup it joined lives as long as it does.
struct Client {
  std::unique_ptr<Cgroup> cgroup;
  std::unique_ptr<Process> process;  // declared last: it goes first, out of the cgroup

  std::vector<Stream> streams() const {
    std::vector<Stream> out;
    for (const std::string& line : process->lines()) {
      Stream s;
      if (std::sscanf(line.c_str(), "stream node=%u width=%d height=%d x=%d y=%d", &s.node,
                      &s.width, &s.height, &s.x, &s.y) == 5)
        out.push_back(s);
    }
    return out;
  }
  // The PNG files the client wrote, in stream order.
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const std::string& line : process->lines()) {
      auto at = line.find(" path=");
      if (line.starts_with("frame ") && at != std::string::npos) out.push_back(line.substr(at + 6));
    }
    return out;
  }
  bool printed(const std::string& line) const {
    for (const std::string& l : process->lines())
      if (l == line) return true;
    return false;
  }
  std::optional<ExitStatus> finish() { return process->waitExit(kClientLimit); }
};

// Width and height of a PNG image, read from its header chunk; nullopt when it is none.
std::optional<std::pair<uint32_t, uint32_t>> imageSize(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string head(24, '\0');
  if (!in.read(head.data(), head.size())) return std::nullopt;
  if (head.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || head.compare(12, 4, "IHDR") != 0)
    return std::nullopt;
  uint32_t width, height;
  std::memcpy(&width, head.data() + 16, 4);
  std::memcpy(&height, head.data() + 20, 4);
  return std::pair(ntohl(width), ntohl(height));
}

bool installed(const std::string& program) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
    if (access((dir + program).c_str(), X_OK) == 0) return true;
  return false;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto deadline = Clock::now() + limit; !done();) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class PortalE2E : public ::testing::Test {
 protected:
  // Brings up the stack with `monitors` monitors, installs this build, and starts the service and
  // then the frontend. Skips when something this needs cannot be had here.
  void up(int monitors, bool withService = true) {
    if (auto ok = Cgroup::available(); !ok) GTEST_SKIP() << ok.error();
    if (access(kFrontend, X_OK) != 0)
      GTEST_SKIP() << kFrontend << " is missing; run scripts/deps-e2e as root";
    for (const char* program : {"gst-launch-1.0", "unshare", "mount"})
      if (!installed(program)) GTEST_SKIP() << program << " is missing; run scripts/deps-e2e";

    char pattern[] = "/tmp/tarvine-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    prefix_ = dir_ + "/prefix";
    Process install({"sh", "-c", "exec \"$0\" --install \"$1\" --prefix \"$2\" >&2", TARVINE_CMAKE,
                     TARVINE_BUILD_DIR, prefix_});
    ASSERT_EQ(install.waitExit(60s), ExitStatus::exited(0)) << install.text();

    std::filesystem::create_directories(dir_ + "/layer/tarvine-kelvaron");
    std::filesystem::copy_file(TARVINE_CLIENT, dir_ + "/layer/tarvine-kelvaron/tarvine-kelvaron");
    std::filesystem::create_directories(dir_ + "/frames");
    Process probe({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                   "mount -t overlay overlay -o \"lowerdir=$0:/usr/share\" /usr/share && "
                   "test -x /usr/share/tarvine-kelvaron/tarvine-kelvaron",
                   dir_ + "/layer"});
    if (probe.waitExit(10s) != ExitStatus::exited(0))
      GTEST_SKIP() << "cannot give the client the allowed path in a mount namespace of its own: "
                   << probe.text();

    if (auto started = stack_.start(monitors); !started) {
      if (started.error().skip) GTEST_SKIP() << started.error().why;
      FAIL() << started.error().why;
    }
    bus_ = std::make_unique<BusClient>(stack_.address());
    if (withService) {
      startService();
      startFrontend();
    }
  }

  void TearDown() override {
    // The service lived through all the test did to it and stops as asked.
    if (frontend_) stop(*frontend_);
    if (service_ && !HasFailure()) {
      EXPECT_TRUE(service_->running()) << "the service ended early:\n" << service_->text();
      EXPECT_EQ(stop(*service_), ExitStatus::exited(0)) << service_->text();
    }
    frontend_.reset();
    service_.reset();
    bus_.reset();
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  static std::optional<ExitStatus> stop(Process& process) {
    process.signal(SIGTERM);
    return process.waitExit(10s);
  }

  void startService() {
    service_ = std::make_unique<Process>(
        std::vector<std::string>{prefix_ + "/libexec/xdg-desktop-portal-tarvine"}, stack_.env());
    ASSERT_TRUE(service_->waitForLine("portal backend ready", 10s)) << service_->text();
  }

  // Starts the frontend and waits until it offers the screen-cast portal, which it does only when
  // it found the installed portal file and our backend behind it.
  void startFrontend() {
    Env env = stack_.env();
    env.emplace_back("XDG_DESKTOP_PORTAL_DIR", prefix_ + "/share/xdg-desktop-portal/portals");
    env.emplace_back("XDG_CURRENT_DESKTOP", "GNOME");
    env.emplace_back("GSETTINGS_BACKEND", "memory");
    frontend_ = std::make_unique<Process>(std::vector<std::string>{kFrontend}, env);
    Reply types;
    bool offered = waitUntil(
        [&] {
          types = bus_->call(kDesktop, "/org/freedesktop/portal/desktop",
                             "org.freedesktop.DBus.Properties", "Get", [](sd_bus_message* m) {
                               sd_bus_message_append(m, "ss", "org.freedesktop.portal.ScreenCast",
                                                     "AvailableSourceTypes");
                             });
          return types.has_value();
        },
        10s);
    ASSERT_TRUE(offered) << "the frontend offers no screen-cast portal: " << types.error() << "\n"
                         << frontend_->text();
    uint32_t sourceTypes = 0;
    ASSERT_GE(sd_bus_message_read(types->get(), "v", "u", &sourceTypes), 0);
    EXPECT_EQ(sourceTypes, 1u) << "monitors only, as the backend says";
  }

  void restartFrontend() {
    ASSERT_TRUE(stop(*frontend_)) << "the frontend did not stop:\n" << frontend_->text();
    ASSERT_TRUE(waitUntil([&] { return !owned(kDesktop); }, 10s));
    startFrontend();
  }

  Client startClient(As as, std::vector<std::string> args = {}) {
    Client client;
    std::string procs;
    if (as != As::otherCgroup) {
      client.cgroup = std::make_unique<Cgroup>(kAllowedCgroup);
      procs = client.cgroup->procsFile();
    }
    std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" 1>&2", TARVINE_CLIENT};
    if (as != As::otherPath)
      argv = {"unshare", "--mount", "--propagation", "private",
              "sh",      "-c",      kAsAllowedPath,  dir_ + "/layer"};
    argv.insert(argv.end(), args.begin(), args.end());
    client.process = std::make_unique<Process>(argv, stack_.env(), procs);
    return client;
  }

  // Runs the admitted client through a whole screen cast and checks what it got: a stream of
  // 1280x720 for each monitor, side by side from the left, on real PipeWire nodes; with `frames`,
  // a PNG of that size from each stream. Its own Close ends the recording in Mutter.
  std::vector<Stream> castAndClose(std::size_t monitors, bool frames) {
    std::vector<std::string> args;
    if (frames) args = {"--frames", dir_ + "/frames"};
    Client client = startClient(As::allowed, args);
    std::optional<ExitStatus> status = client.finish();
    EXPECT_EQ(status, ExitStatus::exited(0)) << client.process->text();
    std::vector<Stream> streams = client.streams();
    EXPECT_EQ(streams.size(), monitors) << client.process->text();
    for (std::size_t i = 0; i < streams.size(); ++i) {
      SCOPED_TRACE("stream " + std::to_string(i));
      EXPECT_EQ(streams[i].width, 1280);
      EXPECT_EQ(streams[i].height, 720);
      EXPECT_EQ(streams[i].x, static_cast<int>(1280 * i));
      EXPECT_EQ(streams[i].y, 0);
      for (std::size_t j = 0; j < i; ++j) EXPECT_NE(streams[i].node, streams[j].node);
    }
    if (frames) {
      std::vector<std::string> files = client.frames();
      EXPECT_EQ(files.size(), streams.size()) << client.process->text();
      for (const std::string& file : files) {
        EXPECT_EQ(imageSize(file), std::pair(1280u, 720u)) << file;
      }
    }
    EXPECT_TRUE(client.printed("closed by=client")) << client.process->text();
    for (const Stream& stream : streams) {
      EXPECT_TRUE(waitUntil([&] { return !stack_.isPipeWireNode(stream.node); }, 5s))
          << "node " << stream.node << " outlived the session";
    }
    EXPECT_TRUE(waitUntil([&] { return mutterSessions() == 0; }, 5s))
        << "Mutter still records after the client closed its session";
    return streams;
  }

  // Starts the admitted client, which keeps its session until the portal closes it, and waits
  // until it holds its streams.
  Client castAndWait() {
    Client client = startClient(As::allowed, {"--wait-closed"});
    EXPECT_TRUE(client.process->waitForLine("waiting session=", 20s)) << client.process->text();
    std::vector<Stream> streams = client.streams();
    EXPECT_EQ(streams.size(), 1u) << client.process->text();
    for (const Stream& stream : streams) EXPECT_TRUE(stack_.isPipeWireNode(stream.node));
    EXPECT_EQ(mutterSessions(), 1);
    return client;
  }

  // The client saw its portal session closed through the frontend, and the backend closed it
  // because Mutter ended the recording.
  void expectClosedByMutter(Client& client) {
    EXPECT_EQ(client.finish(), ExitStatus::exited(0)) << client.process->text();
    EXPECT_TRUE(client.printed("closed by=portal")) << client.process->text();
    EXPECT_TRUE(service_->waitForLine("msg=\"screen cast session closed\"", 5s));
    std::vector<std::string> lines = service_->lines();
    auto closed = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
      return l.find("msg=\"screen cast session closed\"") != std::string::npos;
    });
    ASSERT_NE(closed, lines.rend());
    EXPECT_TRUE(closed->ends_with("by_mutter=true")) << *closed;
  }

  bool owned(const std::string& name) {
    auto r = bus_->call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        [&](sd_bus_message* m) { sd_bus_message_append_basic(m, 's', name.c_str()); });
    int has = 0;
    return r && sd_bus_message_read(r->get(), "b", &has) >= 0 && has;
  }

  // How many screen-cast sessions Mutter has: its session objects are the children of this path.
  int mutterSessions() {
    auto r = bus_->call(kMutter, "/org/gnome/Mutter/ScreenCast/Session",
                        "org.freedesktop.DBus.Introspectable", "Introspect");
    const char* xml = nullptr;
    if (!r || sd_bus_message_read(r->get(), "s", &xml) < 0) return -1;
    int n = 0;
    for (const char* at = xml; (at = std::strstr(at, "<node name=")) != nullptr; ++at) ++n;
    return n;
  }

  GnomeStack stack_;  // declared first: it goes last
  std::string dir_;
  std::string prefix_;
  std::unique_ptr<BusClient> bus_;
  std::unique_ptr<Process> service_;
  std::unique_ptr<Process> frontend_;
};

#define UP(...)                                   \
  do {                                            \
    up(__VA_ARGS__);                              \
    if (IsSkipped() || HasFatalFailure()) return; \
  } while (0)

TEST_F(PortalE2E, OneMonitorGivesOneStreamWithItsFrameAndCloseEndsTheRecording) {
  UP(1);
  castAndClose(1, true);
}

TEST_F(PortalE2E, TwoMonitorsGiveTwoStreamsSideBySideWithAFrameEach) {
  UP(2);
  castAndClose(2, true);
}

// The same program is refused through the frontend when either its path or its cgroup is not the
// allowed one; the allowed one is served right after, so the refusals are the gate's doing.
TEST_F(PortalE2E, RefusesTheClientFromAnotherPathOrAnotherCgroup) {
  UP(1);
  for (As as : {As::otherPath, As::otherCgroup}) {
    SCOPED_TRACE(name(as));
    Client client = startClient(as);
    EXPECT_EQ(client.finish(), ExitStatus::exited(2)) << client.process->text();
    EXPECT_TRUE(client.printed("response method=CreateSession code=2")) << client.process->text();
    EXPECT_TRUE(service_->waitForLine("msg=\"screen cast refused\"", 5s)) << service_->text();
  }
  EXPECT_EQ(mutterSessions(), 0);
  castAndClose(1, false);
}

// Mutter ending a recording, whether it ends on SIGTERM (it sends Closed first) or is killed (it
// only leaves the bus), closes the portal session the client sees; the service goes on to record
// with the next Mutter.
TEST_F(PortalE2E, MutterEndingTheRecordingClosesThePortalSession) {
  UP(1);
  {
    SCOPED_TRACE("Mutter restarted");
    Client client = castAndWait();
    auto restarted = stack_.restartMutter();
    ASSERT_TRUE(restarted) << restarted.error();
    expectClosedByMutter(client);
  }
  {
    SCOPED_TRACE("Mutter killed");
    Client client = castAndWait();
    auto killed = stack_.killMutter(SIGKILL);
    ASSERT_TRUE(killed) << killed.error();
    expectClosedByMutter(client);
  }
  auto restarted = stack_.restartMutter();
  ASSERT_TRUE(restarted) << restarted.error();
  castAndClose(1, false);
}

TEST_F(PortalE2E, AServiceStartedBeforeMutterRecordsOnceMutterIsUp) {
  UP(1, false);
  auto killed = stack_.killMutter(SIGTERM);
  ASSERT_TRUE(killed) << killed.error();
  ASSERT_FALSE(owned(kMutter));
  startService();
  startFrontend();
  if (HasFatalFailure()) return;

  Client early = startClient(As::allowed);
  EXPECT_EQ(early.finish(), ExitStatus::exited(2)) << early.process->text();
  EXPECT_TRUE(early.printed("response method=Start code=2")) << early.process->text();

  auto restarted = stack_.restartMutter();
  ASSERT_TRUE(restarted) << restarted.error();
  castAndClose(1, false);
}

TEST_F(PortalE2E, ServesAFrontendThatWasRestarted) {
  UP(1);
  castAndClose(1, false);
  restartFrontend();
  if (HasFatalFailure()) return;
  castAndClose(1, false);
}

}  // namespace
}  // namespace tarvine::test

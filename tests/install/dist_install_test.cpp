// The installed service: what `cmake --install` puts below a prefix, the binary path written into
// the activation file and the unit, and a session bus that starts the installed binary on demand.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "support/bus_client.h"
#include "support/dbus_daemon.h"
#include "support/process.h"

namespace tarvine::test {
namespace {

using namespace std::chrono_literals;

// The well-known bus name that the portal file, the activation file and the unit must all carry,
// and the name the on-demand test calls.
constexpr const char* kName = "org.freedesktop.impl.portal.desktop.tarvine";
constexpr const char* kUnit = "xdg-desktop-portal-tarvine.service";

// The keys of an ini-style file as "section.key" -> value; empty when the file cannot be read.
std::map<std::string, std::string> keys(const std::string& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  std::string section;
  // Lines are taken verbatim, so spaces around '=' stay in the key and value: "Exec = /x" gives
  // the key "Service.Exec " and the value " /x", which fail the comparisons below. Keys before any
  // section header get an empty section, as in ".Name".
  for (std::string line; std::getline(in, line);) {
    // A line is skipped as a comment only when '#' is its first character.
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with('[') && line.ends_with(']')) {
      // "[D-BUS Service]" becomes the section "D-BUS Service", so its Name key is looked up as
      // "D-BUS Service.Name".
      section = line.substr(1, line.size() - 2);
    } else if (auto eq = line.find('='); eq != std::string::npos) {
      // Splits at the first '=', so a value may itself contain '='; a repeated key keeps its last
      // value.
      out[section + "." + line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return out;
}

class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array; each
    // test gets a fresh prefix directory.
    char pattern[] = "/tmp/tarvine-install-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ignored);
  }

  // Installs this build with `prefix`, staged below `destdir` when one is given.
  void install(const std::string& prefix, const std::optional<std::string>& destdir = {}) {
    // The shell receives cmake, the build directory and the prefix as $0, $1 and $2, so none of
    // them is split again, and it sends cmake's output to stderr, where run.text() shows it on
    // failure.
    Process run({"sh", "-c", "exec \"$0\" --install \"$1\" --prefix \"$2\" >&2", TARVINE_CMAKE,
                 TARVINE_BUILD_DIR, prefix},
                Env{{"DESTDIR", destdir}});
    // An ASSERT inside a helper only returns from the helper, which is why each test checks
    // HasFatalFailure right after calling install.
    ASSERT_EQ(run.waitExit(60s), ExitStatus::exited(0)) << run.text();
  }

  std::string dir_;
};

TEST_F(Installed, PutsEachFileInItsPlaceNamingTheInstalledBinary) {
  install(dir_);
  if (HasFatalFailure()) return;
  // With the prefix dir_ and no DESTDIR, the paths written into the installed files also lie below
  // dir_.
  const std::string binary = dir_ + "/libexec/xdg-desktop-portal-tarvine";
  EXPECT_EQ(access(binary.c_str(), X_OK), 0) << binary;

  auto portal = keys(dir_ + "/share/xdg-desktop-portal/portals/tarvine.portal");
  EXPECT_EQ(portal["portal.DBusName"], kName);
  EXPECT_EQ(portal["portal.Interfaces"], "org.freedesktop.impl.portal.ScreenCast");
  EXPECT_EQ(portal["portal.UseIn"], "gnome");

  auto activation =
      keys(dir_ + "/share/dbus-1/services/org.freedesktop.impl.portal.desktop.tarvine.service");
  EXPECT_EQ(activation["D-BUS Service.Name"], kName);
  // The activation file must name the binary by its installed absolute path, the same string
  // checked with access above.
  EXPECT_EQ(activation["D-BUS Service.Exec"], binary);
  EXPECT_EQ(activation["D-BUS Service.SystemdService"], kUnit);

  auto unit = keys(dir_ + "/lib/systemd/user/" + kUnit);
  EXPECT_EQ(unit["Service.Type"], "dbus");
  EXPECT_EQ(unit["Service.BusName"], kName);
  EXPECT_EQ(unit["Service.ExecStart"], binary);
  EXPECT_EQ(unit["Unit.PartOf"], "graphical-session.target");

  // The example selects the backend by the name of its portal file.
  auto conf = keys(dir_ + "/share/doc/xdg-desktop-portal-tarvine/examples/tarvine-portals.conf");
  EXPECT_EQ(conf["preferred.org.freedesktop.impl.portal.ScreenCast"], "tarvine");
}

TEST_F(Installed, DestdirMovesTheFilesButNotThePathsTheyName) {
  // Staged below dir_ with the prefix /usr: the files land under dir_/usr, while the paths written
  // inside them must still begin at /usr.
  install("/usr", dir_);
  if (HasFatalFailure()) return;
  EXPECT_EQ(access((dir_ + "/usr/libexec/xdg-desktop-portal-tarvine").c_str(), X_OK), 0);
  auto activation =
      keys(dir_ + "/usr/share/dbus-1/services/org.freedesktop.impl.portal.desktop.tarvine.service");
  EXPECT_EQ(activation["D-BUS Service.Exec"], "/usr/libexec/xdg-desktop-portal-tarvine");
  auto unit = keys(dir_ + "/usr/lib/systemd/user/" + kUnit);
  EXPECT_EQ(unit["Service.ExecStart"], "/usr/libexec/xdg-desktop-portal-tarvine");
}

TEST_F(Installed, TheSessionBusStartsTheInstalledServiceOnDemand) {
  install(dir_);
  if (HasFatalFailure()) return;
  // The daemon reads activation files from the installed services directory, so the call below can
  // reach kName through the file installed there.
  DbusDaemon daemon(dir_ + "/share/dbus-1/services");
  BusClient client(daemon.address());

  // kName has no owner yet, so the daemon activates the service for this call; 20s leaves room for
  // the binary to start and answer.
  auto reply = client.call(
      kName, "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties", "Get",
      [](sd_bus_message* m) {
        sd_bus_message_append(m, "ss", "org.freedesktop.impl.portal.ScreenCast", "version");
      },
      20s);
  ASSERT_TRUE(reply) << reply.error();
  uint32_t version = 0;
  // Get answers with a variant; this read enters it as a uint32 and fails for any other contained
  // type.
  ASSERT_GE(sd_bus_message_read(reply->get(), "v", "u", &version), 0) << *reply;
  EXPECT_EQ(version, 4u);

  // The daemon started the installed binary, and the test stops it again.
  auto pid = client.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID",
                         [](sd_bus_message* m) { sd_bus_message_append(m, "s", kName); });
  ASSERT_TRUE(pid) << pid.error();
  uint32_t servicePid = 0;
  ASSERT_GE(sd_bus_message_read(pid->get(), "u", &servicePid), 0);
  std::error_code err;
  // /proc/PID/exe resolves to the executable the process runs, which ties the bus name's owner to
  // the binary below dir_.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(servicePid) + "/exe", err),
            dir_ + "/libexec/xdg-desktop-portal-tarvine");
  // SIGTERM is sent straight to the owner's pid; afterwards the name must lose its owner.
  ASSERT_EQ(kill(static_cast<pid_t>(servicePid), SIGTERM), 0);
  auto hasOwner = [&] {
    auto r = client.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner",
                         [](sd_bus_message* m) { sd_bus_message_append(m, "s", kName); });
    int owned = 1;
    // A failed call or an unreadable reply counts as still owned, so the loop keeps waiting
    // instead of passing early.
    return !r || sd_bus_message_read(r->get(), "b", &owned) < 0 || owned;
  };
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls every 10ms until the name is released or 10 seconds pass.
  while (hasOwner() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(hasOwner()) << "the activated service did not stop on SIGTERM";
}

}  // namespace
}  // namespace tarvine::test

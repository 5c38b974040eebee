/*
 * Runs a dbus-daemon child for one test from a configuration written into a fresh temporary
 * directory, and reads the address the daemon prints before the constructor returns. The socket
 * path and an optional servicedir element are substituted into the kConfig template. The
 * destructor and kill() both stop the child through Process, and the destructor removes the
 * directory with all it holds.
 */
#include "support/dbus_daemon.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tarvine::test {
namespace {

// Unrequested replies are denied by dbus-daemon unless a rule says otherwise; letting them
// through is what makes a wrongly sent reply visible to the peer that got it.
constexpr const char* kConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>@SERVICEDIR@
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" send_requested_reply="false"/>
    <allow receive_sender="*" receive_requested_reply="false"/>
  </policy>
</busconfig>
)";

std::string makeDirectory() {
  // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is passed.
  std::string pattern = (std::filesystem::temp_directory_path() / "tarvine-bus-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a directory for dbus-daemon: " +
                             std::string(std::strerror(errno)));
  }
  return pattern;
}

}  // namespace

DbusDaemon::DbusDaemon(const std::string& serviceDir) : directory_(makeDirectory()) {
  try {
    std::string config = kConfig;
    std::string socket = directory_ + "/bus";
    config.replace(config.find("@SOCKET@"), std::strlen("@SOCKET@"), socket);
    std::string services =
        serviceDir.empty() ? "" : "\n  <servicedir>" + serviceDir + "</servicedir>";
    config.replace(config.find("@SERVICEDIR@"), std::strlen("@SERVICEDIR@"), services);
    std::string configFile = directory_ + "/bus.conf";
    std::ofstream(configFile) << config;

    // The address goes to standard error, where the daemon's complaints also go.
    process_ = std::make_unique<Process>(std::vector<std::string>{
        "dbus-daemon", "--config-file=" + configFile, "--nofork", "--print-address=2"});
    auto line = process_->waitForLine([](std::string_view l) { return l.starts_with("unix:"); },
                                      std::chrono::seconds(5));
    if (!line) {
      throw std::runtime_error("dbus-daemon printed no address within 5 seconds; it said:\n" +
                               process_->text());
    }
    address_ = *line;
  } catch (...) {
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    throw;
  }
}

DbusDaemon::~DbusDaemon() {
  // SIGTERM gets two seconds; waitExit runs only when the signal was sent.
  if (process_ && process_->signal(SIGTERM)) process_->waitExit(std::chrono::seconds(2));
  process_.reset();  // kills it if SIGTERM was not enough
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::optional<ExitStatus> DbusDaemon::kill(int sig) {
  process_->signal(sig);
  auto status = process_->waitExit(std::chrono::seconds(5));
  // ADD_FAILURE records a nonfatal failure, so the test goes on and gets an empty status.
  if (!status) ADD_FAILURE() << "dbus-daemon did not end within 5 seconds of signal " << sig;
  return status;
}

}  // namespace tarvine::test

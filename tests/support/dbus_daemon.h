// A private dbus-daemon for one test: its own temporary directory, a Unix socket there named "bus"
// (so the directory can also serve as XDG_RUNTIME_DIR), and a policy that allows everything,
// including replies nobody asked for, so that tests can see a peer that answers when it must not.
#pragma once

#include <signal.h>

#include <memory>
#include <optional>
#include <string>

#include "support/process.h"

namespace tarvine::test {

class DbusDaemon {
 public:
  // Starts the daemon and waits at most 5 seconds for it to print its address. With a
  // `serviceDir`, the daemon activates the services described there on demand; without one,
  // nothing is ever activated.
  // Throws std::runtime_error (with the daemon's own output) when it does not come up.
  explicit DbusDaemon(const std::string& serviceDir = {});
  // Stops the daemon if it still runs and removes its directory.
  ~DbusDaemon();
  DbusDaemon(const DbusDaemon&) = delete;
  DbusDaemon& operator=(const DbusDaemon&) = delete;

  // The address to connect to, e.g. "unix:path=/tmp/tarvine-bus-XXXXXX/bus,guid=...".
  const std::string& address() const { return address_; }
  // The temporary directory holding the socket "bus" and the configuration.
  const std::string& directory() const { return directory_; }

  pid_t pid() const { return process_->pid(); }

  // Takes the daemon away in the middle of a test: sends `sig` and waits (at most 5 seconds) for
  // the daemon to end, so that every connection is gone when this returns. Returns how it ended.
  std::optional<ExitStatus> kill(int sig = SIGKILL);

 private:
  std::string directory_;
  std::string address_;
  std::unique_ptr<Process> process_;
};

}  // namespace tarvine::test

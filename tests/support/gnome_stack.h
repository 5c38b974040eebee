// The private GNOME screen-cast stack of scripts/gnome-stack for one test: a session bus, PipeWire,
// WirePlumber and headless Mutter with virtual monitors of 1280x720, all in a private runtime
// directory, stopped again when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>

#include "support/process.h"

namespace tarvine::test {

// Why a stack is not up: `skip` when it cannot run on this machine (a program is missing), which
// a test reports with GTEST_SKIP; otherwise a failure.
struct StackDown {
  bool skip = false;
  std::string why;
};

class GnomeStack {
 public:
  GnomeStack() = default;
  // Stops every peer of the stack that still runs and removes its directory.
  ~GnomeStack();
  GnomeStack(const GnomeStack&) = delete;
  GnomeStack& operator=(const GnomeStack&) = delete;

  // Brings the stack up with `monitors` virtual monitors.
  std::expected<void, StackDown> start(int monitors);
  // Stops Mutter (SIGTERM) if it still runs and starts it again with the same monitors.
  std::expected<void, std::string> restartMutter();
  // Sends `sig` to Mutter and waits (at most 10 s) until it has ended.
  std::expected<void, std::string> killMutter(int sig);

  // The runtime directory, which also holds the bus socket and the peers' logs.
  const std::string& directory() const { return directory_; }
  const std::string& address() const { return address_; }
  // What a program needs to live in the stack: its bus and runtime directory, and no display
  // of the machine's own.
  Env env() const;
  // The pid of the Mutter that runs now.
  pid_t mutterPid() const;
  // Whether PipeWire knows `id` as a node.
  bool isPipeWireNode(uint32_t id) const;

 private:
  std::expected<void, std::string> runScript(const std::vector<std::string>& args);

  std::string directory_;
  std::string address_;
  bool started_ = false;
};

}  // namespace tarvine::test

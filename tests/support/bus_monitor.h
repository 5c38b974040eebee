// A monitor connection on a test's bus (org.freedesktop.DBus.Monitoring.BecomeMonitor), read on the
// test's loop: it sees the messages that its rules select, whoever sends them to whomever, so a
// test can count, say, the questions that a connection puts to the bus daemon.
#pragma once

#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/registration.h"
#include "base/task.h"
#include "bus/connection.h"

namespace tarvine::test {

// A message as the monitor saw it.
struct Seen {
  uint8_t type = 0;  // SD_BUS_MESSAGE_METHOD_CALL, ..._SIGNAL, ...
  std::string sender;
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
  std::string firstString;  // the body's first argument when it is a string
};

class BusMonitor {
 public:
  // Connects to `address` on the current loop and becomes a monitor of the messages that `rules`
  // select (match rules as AddMatch takes them).
  static Result<std::unique_ptr<BusMonitor>> open(const std::string& address,
                                                  std::vector<std::string> rules);
  ~BusMonitor();
  BusMonitor(const BusMonitor&) = delete;
  BusMonitor& operator=(const BusMonitor&) = delete;

  const std::vector<Seen>& seen() const { return seen_; }
  std::size_t count(const std::function<bool(const Seen&)>& matches) const;
  // The method calls of `member` to the bus daemon made by `sender`.
  std::size_t daemonCalls(const std::string& sender, const std::string& member) const;

  // Waits until the monitor has seen every message that the daemon handled before this call:
  // `conn` puts a marked question to the daemon, and the monitor sees it after all of those.
  Task<void> sync(bus::Connection& conn);

 private:
  BusMonitor() = default;
  static int onMessage(sd_bus_message* m, void* self, sd_bus_error* error);

  sd_bus* bus_ = nullptr;
  sd_bus_slot* filter_ = nullptr;
  std::vector<Seen> seen_;
  Hooks arrived_;
  uint64_t marks_ = 0;
};

}  // namespace tarvine::test

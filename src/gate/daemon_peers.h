// daemonPeers: busPeers answered by the bus daemon over the service's own connection.
//
// It neither owns nor closes the connection and keeps nothing between queries; copies share the
// connection. Queries may run from several tasks at once: the connection matches each reply to
// its call.
#pragma once

#include <cstdint>
#include <string>

#include "bus/connection.h"
#include "gate/bus_peers.h"

namespace tarvine {

class daemonPeers final : public busPeers {
 public:
  explicit daemonPeers(bus::Connection& conn) : conn(conn) {}

  // org.freedesktop.DBus.GetNameOwner. Waits as long as it takes: the answer, the daemon's error
  // reply or the end of the connection. Errors of the call are passed on unchanged.
  Task<Result<std::string>> NameOwner(std::string name) override;
  // org.freedesktop.DBus.GetConnectionUnixProcessID, waiting and failing like NameOwner.
  Task<Result<uint32_t>> ProcessID(std::string name) override;

  bus::Connection& conn;
};

}  // namespace tarvine

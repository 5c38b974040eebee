/*
 * Answers the gate's peer queries by calling a method of the bus daemon with the name as the one
 * string argument and decoding the reply through stringReply or uint32Reply. A failed call comes
 * back with its own error, and a reply of the wrong shape with the decoder's error.
 */
#include "gate/daemon_peers.h"

#include <utility>
#include <vector>

#include "gate/daemon_reply.h"

namespace tarvine {

namespace {

bus::Target daemonMethod(std::string member) {
  return bus::Target{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     std::move(member)};
}

}  // namespace

Task<Result<std::string>> daemonPeers::NameOwner(std::string name) {
  std::vector<bus::Value> args{bus::Value::string(std::move(name))};
  auto reply = co_await conn.call(daemonMethod("GetNameOwner"), std::move(args));
  if (!reply) co_return fail(reply.error());
  co_return stringReply("GetNameOwner", *reply);
}

Task<Result<uint32_t>> daemonPeers::ProcessID(std::string name) {
  std::vector<bus::Value> args{bus::Value::string(std::move(name))};
  auto reply = co_await conn.call(daemonMethod("GetConnectionUnixProcessID"), std::move(args));
  if (!reply) co_return fail(reply.error());
  co_return uint32Reply("GetConnectionUnixProcessID", *reply);
}

}  // namespace tarvine

// Entry and lifecycle of the screen-cast portal backend.
#include <cstdint>
#include <memory>

#include "base/cancel.h"
#include "base/log.h"
#include "base/loop.h"
#include "base/stop_signals.h"
#include "base/task.h"
#include "bus/connection.h"
#include "portal/portal.h"

namespace tarvine {
namespace {

constexpr const char* busName = "org.freedesktop.impl.portal.desktop.tarvine";
constexpr uint32_t doNotQueue = 4;
constexpr uint32_t primaryOwner = 1;

const Error errNameOwned("bus name already owned");

// Closes the connection on every way out of run.
struct Closer {
  std::shared_ptr<bus::Connection> conn;
  ~Closer() {
    if (auto s = conn->close(); !s) log::debug("closing session bus", {{"err", s.error()}});
  }
};

Task<Status> run(CancelToken stop) {
  auto conn = bus::Connection::openSession();
  if (!conn) co_return fail(conn.error());
  Closer closer{*conn};

  Portal portal(*conn);
  if (auto exported = portal.Export(); !exported) co_return fail(exported.error());

  auto reply = co_await (*conn)->requestName(busName, doNotQueue);
  if (!reply) co_return fail(reply.error());
  if (*reply != primaryOwner) co_return fail(errNameOwned);
  log::info("portal backend ready", {{"name", busName}, {"allowed", 1}});

  CancelToken closed = (*conn)->closed();
  co_await firstCancelled(stop, closed);
  if (stop.cancelled()) {
    log::info("portal backend stopping");
    co_return Status{};
  }
  co_return fail(closed.error());
}

}  // namespace
}  // namespace tarvine

int main() {
  using namespace tarvine;
  Loop loop;
  CancelToken stop;
  StopSignals signals(stop);
  Status result = runUntilDone(loop, run(stop));
  if (!result) log::error("portal backend", {{"err", result.error()}});
  signals.release();
  return result ? 0 : 1;
}

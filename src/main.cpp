// Entry and lifecycle of the screen-cast portal backend.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/log.h"
#include "base/loop.h"
#include "base/stop_signals.h"
#include "base/task.h"
#include "bus/connection.h"
#include "gate/daemon_peers.h"
#include "gate/gate.h"
#include "mutter/client.h"
#include "portal/admitter.h"
#include "portal/portal.h"
#include "portal/recorder.h"

namespace tarvine {
namespace {

// The name is requested with doNotQueue, so a name already held fails at once instead of queueing
// behind its owner; primaryOwner is the reply code saying this connection now holds the name.
constexpr const char* busName = "org.freedesktop.impl.portal.desktop.tarvine";
constexpr uint32_t doNotQueue = 4;
constexpr uint32_t primaryOwner = 1;

const Error errNameOwned("bus name already owned");

// The gate in the portal's role of admitter.
class GateAdmitter final : public admitter {
 public:
  explicit GateAdmitter(const Gate& gate) : gate(gate) {}
  Task<Admission> Admit(std::string sender, std::string sessionHandle) override {
    return gate.Admit(std::move(sender), std::move(sessionHandle));
  }

 private:
  const Gate& gate;
};

// The Mutter client in the portal's role of recorder.
class MutterRecorder final : public recorder {
 public:
  explicit MutterRecorder(std::shared_ptr<Mutter::Client> client) : client(std::move(client)) {}
  Task<Result<std::vector<std::string>>> ActiveConnectors(CancelToken token) override {
    return client->ActiveConnectors(std::move(token));
  }
  Task<Result<Mutter::Session>> Record(CancelToken token, std::vector<std::string> connectors,
                                       uint32_t cursorMode,
                                       std::function<void()> onClosed) override {
    return client->Record(std::move(token), std::move(connectors), cursorMode, std::move(onClosed));
  }
  Task<void> Stop(std::string path) override { return client->Stop(std::move(path)); }

 private:
  std::shared_ptr<Mutter::Client> client;
};

// Closes the connection on every way out of run.
struct Closer {
  std::shared_ptr<bus::Connection> conn;
  // A failed close is only logged at debug level and does not change the result of run.
  ~Closer() {
    if (auto s = conn->close(); !s) log::debug("closing session bus", {{"err", s.error()}});
  }
};

Task<Status> run(CancelToken stop) {
  auto conn = bus::Connection::openSession();
  if (!conn) co_return fail(conn.error());
  // Locals are destroyed in reverse order, so the connection is closed only after the portal,
  // recorder, admitter, gate, peers and Mutter client declared below are gone.
  Closer closer{*conn};

  // Mutter's signals are subscribed to before anything can record.
  auto client = co_await Mutter::Client::New(*conn);
  if (!client) co_return fail(client.error());

  daemonPeers peers(**conn);
  // GateAdmitter keeps a reference to this gate, so the gate must be declared before the admitter
  // and outlive it.
  const Gate gate{peers, "/proc", allowedIdentities};
  GateAdmitter admitter(gate);
  MutterRecorder recorder(*client);
  Portal portal(*conn, admitter, recorder);
  if (auto exported = portal.Export(); !exported) co_return fail(exported.error());

  // The name is requested only after the objects are exported, so any call reaching the backend
  // through it finds them; with doNotQueue any reply other than primaryOwner means another
  // connection holds the name.
  auto reply = co_await (*conn)->requestName(busName, doNotQueue);
  if (!reply) co_return fail(reply.error());
  if (*reply != primaryOwner) co_return fail(errNameOwned);
  log::info("portal backend ready", {{"name", busName}, {"allowed", allowedIdentities.size()}});

  CancelToken closed = (*conn)->closed();
  co_await firstCancelled(stop, closed);
  // Stop is checked first, so when both tokens are cancelled the run ends cleanly; only a
  // connection that closed on its own is reported as a failure.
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

// A bare application on the session bus: connects, writes "unique=NAME" on standard error and
// stays connected until SIGTERM or SIGINT. Tests copy it wherever an application must appear to
// come from and start it in whatever cgroup it must appear to run in.
#include <cstdio>

#include "base/cancel.h"
#include "base/loop.h"
#include "base/stop_signals.h"
#include "base/task.h"
#include "bus/connection.h"

namespace {

tarvine::Task<void> stayUntil(tarvine::CancelToken stop,
                              std::shared_ptr<tarvine::bus::Connection> conn) {
  tarvine::CancelToken closed = conn->closed();
  co_await tarvine::firstCancelled(stop, closed);
}

}  // namespace

int main() {
  using namespace tarvine;
  Loop loop;
  CancelToken stop;
  StopSignals signals(stop);
  auto conn = bus::Connection::openSession();
  if (!conn) {
    std::fprintf(stderr, "bus: %s\n", conn.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "unique=%s\n", (*conn)->uniqueName().c_str());
  std::fflush(stderr);
  runUntilDone(loop, stayUntil(stop, *conn));
  (void)(*conn)->close();
  return 0;
}

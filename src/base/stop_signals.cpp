/*
 * Turns SIGINT and SIGTERM into cancellation of a token: the constructor blocks both signals so
 * the loop's sd-event signal sources receive them, and release() drops those sources, drains any
 * still pending, then unblocks them.
 */
#include "base/stop_signals.h"

#include <signal.h>
#include <systemd/sd-event.h>

#include <ctime>

#include "base/loop.h"

namespace tarvine {
namespace {
sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

StopSignals::StopSignals(CancelToken stop) : stop_(std::move(stop)) {
  sigset_t set = stopSet();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  sd_event* event = Loop::current().event();
  sd_event_add_signal(event, &sources_[0], SIGINT, &StopSignals::onSignal, this);
  sd_event_add_signal(event, &sources_[1], SIGTERM, &StopSignals::onSignal, this);
  active_ = true;
}

int StopSignals::onSignal(sd_event_source*, const struct signalfd_siginfo*, void* self) {
  static_cast<StopSignals*>(self)->stop_.cancel();
  return 0;
}

void StopSignals::release() {
  if (!active_) return;
  active_ = false;
  for (sd_event_source*& source : sources_) source = sd_event_source_disable_unref(source);
  sigset_t set = stopSet();
  // A zero timeout makes sigtimedwait poll, taking each pending stop signal without waiting, so
  // the loop ends once none is left.
  timespec none{};
  while (sigtimedwait(&set, nullptr, &none) > 0) {
  }
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace tarvine

// StopSignals: SIGINT and SIGTERM cancel a token instead of ending the process, until release().
#pragma once

#include "base/cancel.h"
#include "base/error.h"

typedef struct sd_event_source sd_event_source;
struct signalfd_siginfo;

namespace tarvine {

class StopSignals {
 public:
  // Blocks both signals and watches them on the current loop; the first one cancels `stop`.
  explicit StopSignals(CancelToken stop);
  ~StopSignals() { release(); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Stops watching and restores the default handling. Signals that came after the first and are
  // still pending are discarded, so they cannot end the process now.
  void release();

 private:
  static int onSignal(sd_event_source* s, const struct signalfd_siginfo* info, void* self);

  CancelToken stop_;
  sd_event_source* sources_[2] = {nullptr, nullptr};
  bool active_ = false;
};

}  // namespace tarvine

// recorder: the portal's view of the Mutter client.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/task.h"
#include "mutter/session.h"

namespace tarvine {

class recorder {
 public:
  virtual ~recorder() = default;

  // The connectors of every active monitor; never an empty list without an error. Gives up with
  // the token's error once the token is cancelled.
  virtual Task<Result<std::vector<std::string>>> ActiveConnectors(CancelToken token) = 0;

  // Records every connector, in order, with `cursorMode` in Mutter's numbering. On success the
  // session is started and `onClosed` runs at most once, when Mutter ends it, and never after
  // Stop. On failure no Mutter session of this call is left running.
  virtual Task<Result<Mutter::Session>> Record(CancelToken token,
                                               std::vector<std::string> connectors,
                                               uint32_t cursorMode,
                                               std::function<void()> onClosed) = 0;

  // Drops the session's closed-callback, then asks Mutter to stop it. Failures are only logged.
  virtual Task<void> Stop(std::string path) = 0;
};

}  // namespace tarvine

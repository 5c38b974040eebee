// busPeers: the facts about other connections that only the bus daemon knows, as the gate asks for
// them. Kept this narrow so that tests can steer every answer and every failure.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/task.h"

namespace tarvine {

class busPeers {
 public:
  virtual ~busPeers() = default;

  // The unique name (":1.42") of the connection that is the current primary owner of `name`.
  virtual Task<Result<std::string>> NameOwner(std::string name) = 0;
  // The process id of the connection that owns `name`.
  virtual Task<Result<uint32_t>> ProcessID(std::string name) = 0;
};

}  // namespace tarvine

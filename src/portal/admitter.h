// admitter: the portal's view of the admission gate.
#pragma once

#include <string>

#include "base/task.h"
#include "gate/gate.h"

namespace tarvine {

class admitter {
 public:
  virtual ~admitter() = default;
  // Admitted when the answer holds no error; the executable path comes with some refusals too.
  virtual Task<Admission> Admit(std::string sender, std::string sessionHandle) = 0;
};

}  // namespace tarvine

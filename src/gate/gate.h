// The admission gate: the service's whole access control. It decides whether the application
// behind a new screen-cast session may cast the screen, from what the bus daemon says about the
// caller and the application and from the application's entries in the proc file system.
//
// The gate has no state: its fields are set when it is built and never change, and it caches
// nothing between calls, so concurrent admissions need no locking. It logs nothing; its caller
// logs the refusal together with the executable path and the error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "gate/bus_peers.h"
#include "gate/cgroup.h"

namespace tarvine {

// An application that may cast the screen: the process's exe link must name `executable` and its
// cgroup-v2 line must name `cgroup`, both compared byte for byte.
struct identity {
  std::string executable;
  std::string cgroup;
};

// The built-in identities the service admits; nothing changes them at run time.
extern const std::vector<identity> allowedIdentities;

extern const Error errNotPortal;      // "caller is not xdg-desktop-portal"
extern const Error errSessionHandle;  // "session handle does not name its sender"
extern const Error errLeftBus;        // "application left the bus while it was identified"
extern const Error errNotAllowed;     // "application is not allowed to cast the screen"

// What Admit answers: admitted when `error` is empty. `executable` is the target of the exe link;
// a refusal carries it once the link has been read, "" before that.
struct Admission {
  std::string executable;
  std::optional<Error> error;
};

struct Gate {
  busPeers& bus;
  std::string procRoot;  // one directory per process id: "/proc" in the service
  std::vector<identity> allowed;

  // Admits the application behind `sessionHandle` when `sender` is the portal frontend, the bus
  // daemon names the same process before and after its files are read, and its executable and
  // cgroup match an allowed identity. Refuses at the first check that fails, without any later
  // query or file read.
  Task<Admission> Admit(std::string sender, std::string sessionHandle) const;

  // Whether some identity of `allowed` names exactly `executable` and finds its cgroup in
  // `cgroupText`; an identity's cgroup is looked for only when its executable is the one.
  bool allows(std::string_view executable, std::string_view cgroupText) const;
};

// The unique bus name of the application named by a portal session handle, or errSessionHandle.
Result<std::string> senderFromSessionHandle(std::string_view sessionHandle);

}  // namespace tarvine

// Portal: the object at which the portal frontend reaches the service.
//
// It holds the session table and turns portal calls into recordings. Its state lives on the
// loop, so the session table needs no lock: nothing that reads or changes it suspends midway.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "bus/connection.h"

namespace tarvine {

inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kScreenCastInterface = "org.freedesktop.impl.portal.ScreenCast";

class Portal {
 public:
  explicit Portal(std::shared_ptr<bus::Connection> conn);

  // Puts the portal object on the bus: the portal methods, the property table and the
  // introspection document. Nothing is undone when a later step fails.
  Status Export();

  // Removes an export; a failure is only logged.
  void unexport(const std::string& path, const std::string& interface);

 private:
  std::shared_ptr<bus::Connection> conn_;
};

// The read-only properties of the portal interface: the source types, the cursor modes and the
// interface version offered.
const bus::PropertyInterface& propertyTable();

// The introspection document of the portal object, fixed for the life of the process.
std::string introspectionDocument();

}  // namespace tarvine

#include "portal/portal.h"

#include "base/log.h"

namespace tarvine {

const bus::PropertyInterface& propertyTable() {
  // Monitors only (1); cursor hidden, embedded and as metadata (1 | 2 | 4); interface version 4.
  static const bus::PropertyInterface table{
      kScreenCastInterface,
      {{"AvailableSourceTypes", bus::Value::uint32(1)},
       {"AvailableCursorModes", bus::Value::uint32(7)},
       {"version", bus::Value::uint32(4)}}};
  return table;
}

Portal::Portal(std::shared_ptr<bus::Connection> conn) : conn_(std::move(conn)) {}

Status Portal::Export() {
  auto notYet = [](bus::Call) -> Task<bus::Reply> {
    co_return std::vector{bus::Value::uint32(2), bus::Value::vardict({})};
  };
  if (auto s = conn_->exportMethods(kPortalPath, kScreenCastInterface,
                                    {{"CreateSession", "oosa{sv}", "ua{sv}", notYet},
                                     {"SelectSources", "oosa{sv}", "ua{sv}", notYet},
                                     {"Start", "oossa{sv}", "ua{sv}", notYet}});
      !s)
    return s;
  if (auto s = conn_->exportProperties(kPortalPath, {propertyTable()}); !s) return s;
  auto introspect = [document = introspectionDocument()](bus::Call) -> Task<bus::Reply> {
    co_return std::vector{bus::Value::string(document)};
  };
  return conn_->exportMethods(kPortalPath, "org.freedesktop.DBus.Introspectable",
                              {{"Introspect", "", "s", introspect}});
}

void Portal::unexport(const std::string& path, const std::string& interface) {
  if (auto s = conn_->unexport(path, interface); !s)
    log::debug("unexport", {{"path", path}, {"err", s.error()}});
}

}  // namespace tarvine

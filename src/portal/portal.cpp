/*
 * Puts the Portal on the bus. Export registers the three screen-cast methods with their wire
 * signatures, the read-only property table and an Introspect method. Each serve wrapper unpacks a
 * dispatched call's positional arguments into the matching Portal method and packs the Response it
 * returns as (u, a{sv}). One static property table serves both the export and the introspection
 * document, so the two always describe the same properties.
 */
#include "portal/portal.h"

#include "base/log.h"
#include "portal/stream_results.h"

namespace tarvine {
namespace {

// The text of an object path or string argument; the dispatcher has matched the wire signature.
std::string text(const bus::Value& value) {
  // The object path is tried first because handles arrive as o, while the app id and the parent
  // window arrive as s. Any other value yields an empty string.
  if (const std::string* path = value.objectPath()) return *path;
  if (const std::string* string = value.string()) return *string;
  return {};
}

bus::Reply reply(const Response& response) {
  // The reply order, code and then the results vardict, matches the ua{sv} out-signature given to
  // exportMethods.
  return std::vector{bus::Value::uint32(response.code), bus::Value::vardict(response.results)};
}

}  // namespace

const bus::PropertyInterface& propertyTable() {
  // Monitors only (1); cursor hidden, embedded and as metadata (1 | 2 | 4); interface version 4.
  static const bus::PropertyInterface table{
      kScreenCastInterface,
      {{"AvailableSourceTypes", bus::Value::uint32(kMonitorSourceType)},
       {"AvailableCursorModes", bus::Value::uint32(7)},
       {"version", bus::Value::uint32(4)}}};
  return table;
}

Portal::Portal(std::shared_ptr<bus::Connection> conn, admitter& gate, recorder& mutter)
    : conn(std::move(conn)), gate(gate), mutter(mutter) {}

Status Portal::Export() {
  if (auto s = conn->exportMethods(
          kPortalPath, kScreenCastInterface,
          {{"CreateSession", "oosa{sv}", "ua{sv}",
            [this](bus::Call call) { return serveCreateSession(std::move(call)); }},
           {"SelectSources", "oosa{sv}", "ua{sv}",
            [this](bus::Call call) { return serveSelectSources(std::move(call)); }},
           {"Start", "oossa{sv}", "ua{sv}",
            [this](bus::Call call) { return serveStart(std::move(call)); }}});
      !s)
    return s;
  if (auto s = conn->exportProperties(kPortalPath, {propertyTable()}); !s) return s;
  // The document is built once, here, and held by the lambda, so each Introspect call only returns
  // the stored string.
  auto introspect = [document = introspectionDocument()](bus::Call) -> Task<bus::Reply> {
    co_return std::vector{bus::Value::string(document)};
  };
  return conn->exportMethods(kPortalPath, "org.freedesktop.DBus.Introspectable",
                             {{"Introspect", "", "s", introspect}});
}

Task<bus::Reply> Portal::serveCreateSession(bus::Call call) {
  // The arguments follow the oosa{sv} signature: request handle, session handle, app id, then the
  // options value passed through unconverted.
  co_return reply(co_await CreateSession(std::move(call.sender), text(call.args[0]),
                                         text(call.args[1]), text(call.args[2]), call.args[3]));
}

Task<bus::Reply> Portal::serveSelectSources(bus::Call call) {
  co_return reply(co_await SelectSources(std::move(call.sender), text(call.args[0]),
                                         text(call.args[1]), text(call.args[2]), call.args[3]));
}

Task<bus::Reply> Portal::serveStart(bus::Call call) {
  // Start has one more s than the other two methods, the parent window, so its options vardict is
  // the fifth argument.
  co_return reply(co_await Start(std::move(call.sender), text(call.args[0]), text(call.args[1]),
                                 text(call.args[2]), text(call.args[3]), call.args[4]));
}

void Portal::unexport(const std::string& path, const std::string& interface) {
  if (auto s = conn->unexport(path, interface); !s)
    log::debug("unexport", {{"path", path}, {"err", s.error()}});
}

}  // namespace tarvine

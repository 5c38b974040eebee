/*
 * Lists the connectors of the active monitors by asking Mutter's display configuration for its
 * current state. ActiveConnectors makes the GetCurrentState call and hands the third reply value,
 * the logical monitors, to connectorsFromLogical. That function takes the first string field of
 * each monitor in each logical monitor's sixth member.
 */
#include "mutter/monitors.h"

#include <algorithm>
#include <string>

#include "mutter/client.h"
#include "mutter/names.h"

namespace Mutter {

using tarvine::Error;
using tarvine::Result;
using tarvine::Task;
using tarvine::bus::Target;
using tarvine::bus::Value;

const Error errNoMonitors("no active monitors");

namespace {

// The position of the monitors within a logical monitor (x, y, scale, transform, primary,
// monitors, properties).
constexpr std::size_t kMonitorsMember = 5;

bool isArrayOfStructures(const Value& value) {
  return value.type() == 'a' && value.elementSignature().starts_with('(');
}

}  // namespace

Result<std::vector<std::string>> connectorsFromLogical(const Value& logicalMonitors) {
  if (!isArrayOfStructures(logicalMonitors))
    return tarvine::fail(Error("logical monitors: unexpected " + logicalMonitors.signature()));
  std::vector<std::string> connectors;
  for (const Value& logical : *logicalMonitors.elements()) {
    const std::vector<Value>& members = *logical.elements();
    // A logical monitor with five or fewer members has no monitor list and is skipped, not an
    // error.
    if (members.size() <= kMonitorsMember) continue;
    const Value& monitors = members[kMonitorsMember];
    if (!isArrayOfStructures(monitors)) continue;
    for (const Value& monitor : *monitors.elements()) {
      const std::vector<Value>& fields = *monitor.elements();
      if (fields.empty()) continue;
      const std::string* connector = fields.front().string();
      if (!connector) continue;
      // A connector listed under two logical monitors is kept once, where it was first met.
      if (std::ranges::find(connectors, *connector) != connectors.end()) continue;
      connectors.push_back(*connector);
    }
  }
  return connectors;
}

Task<Result<std::vector<std::string>>> Client::ActiveConnectors(tarvine::CancelToken token) {
  // Holds the client alive while the call is suspended.
  std::shared_ptr<Client> self = shared_from_this();
  // Built outside the co_await: GCC 12 miscompiles braced temporaries inside one.
  Target displayConfig{kDisplayConfigName, kDisplayConfigPath, kDisplayConfigInterface,
                       kGetCurrentState};
  auto reply = co_await conn_->call(std::move(displayConfig), std::vector<Value>(), token);
  if (!reply) co_return tarvine::fail(reply.error());
  // A short reply fails with its count, e.g. "GetCurrentState: 2 values".
  if (reply->size() < 3)
    co_return tarvine::fail(Error("GetCurrentState: " + std::to_string(reply->size()) + " values"));
  auto connectors = connectorsFromLogical((*reply)[2]);
  if (!connectors) co_return tarvine::fail(connectors.error());
  // Callers never receive an empty list as success.
  if (connectors->empty()) co_return tarvine::fail(errNoMonitors);
  co_return std::move(*connectors);
}

}  // namespace Mutter

// The session table: CreateSession and SelectSources, the session object and closeSession.
#include <optional>
#include <string_view>

#include "base/log.h"
#include "base/long_lived.h"
#include "portal/portal.h"
#include "portal/stream_results.h"

namespace tarvine {

const Error errNoSession("no such screen cast session");
const Error errSourceType("source type not offered");

namespace {

constexpr uint32_t hiddenCursor = 1;

// The option's value when it is there and holds an unsigned 32-bit integer. Anything else the
// frontend might send counts as absent, so that odd options get a response code, not an error.
std::optional<uint32_t> uint32Option(const bus::Value& options, std::string_view key) {
  const bus::Value* entry = options.lookup(key);
  const bus::Value* value = entry ? entry->inner() : nullptr;
  const uint32_t* number = value ? value->uint32() : nullptr;
  if (!number) return std::nullopt;
  return *number;
}

}  // namespace

// The object at a session handle, through which the client ends its session.
struct sessionObject {
  Portal& portal;
  std::string handle;

  // No arguments, an empty reply and never an error, whatever the session's state. Another
  // connection's Close finds no session, as closeSession would for a handle not in the table:
  // nothing happens and nothing is logged. Nothing runs between the check and closeSession's own
  // look-up, so the session checked is the session closed.
  Task<bus::Reply> Close(bus::Call call) {
    if (portal.find(handle, call.sender)) co_await portal.closeSession(handle, false);
    co_return std::vector<bus::Value>{};
  }
};

Task<Response> Portal::CreateSession(std::string sender, std::string /*requestHandle*/,
                                     std::string sessionHandle, std::string appId,
                                     bus::Value /*options*/) {
  Admission admission = co_await gate.Admit(sender, sessionHandle);
  if (admission.error) {
    log::warn("screen cast refused", {{"session", sessionHandle},
                                      {"app_id", appId},
                                      {"exe", admission.executable},
                                      {"err", *admission.error}});
    co_return Response{response::failed, {}};
  }

  // What the session keeps is made apart from the memory of the calls in flight. The object goes
  // on the bus before the record enters the table, so a failed export leaves nothing behind.
  Status exported;
  {
    LongLived scope;
    auto object = std::make_shared<sessionObject>(sessionObject{*this, sessionHandle});
    exported = conn->exportMethods(
        sessionHandle, kSessionInterface,
        {{"Close", "", "", [object](bus::Call call) { return object->Close(std::move(call)); }}});
    if (exported) {
      // A handle that is already there gets a fresh record; the old one is dropped, not closed.
      auto record = std::make_shared<session>();
      record->exe = admission.executable;
      record->sender = sender;
      sessions[sessionHandle] = std::move(record);
    }
  }
  if (!exported) {
    log::error("exporting session", {{"session", sessionHandle}, {"err", exported.error()}});
    co_return Response{response::failed, {}};
  }
  log::info("screen cast session created",
            {{"session", sessionHandle}, {"exe", admission.executable}});
  co_return Response{response::success, {}};
}

Task<Response> Portal::SelectSources(std::string sender, std::string /*requestHandle*/,
                                     std::string sessionHandle, std::string /*appId*/,
                                     bus::Value options) {
  const uint32_t types = uint32Option(options, "types").value_or(kMonitorSourceType);
  if (!(types & kMonitorSourceType)) {
    log::warn("screen cast refused",
              {{"session", sessionHandle}, {"types", types}, {"err", errSourceType}});
    co_return Response{response::failed, {}};
  }

  std::shared_ptr<session> record = find(sessionHandle, sender);
  if (!record) {
    log::warn("select sources", {{"session", sessionHandle}, {"err", errNoSession}});
    co_return Response{response::failed, {}};
  }
  // Once started, the recording has its cursor mode; a later choice would only mislead.
  if (!record->started)
    record->cursorMode = uint32Option(options, "cursor_mode").value_or(hiddenCursor);
  co_return Response{response::success, {}};
}

std::shared_ptr<session> Portal::find(const std::string& handle, const std::string& sender) const {
  auto found = sessions.find(handle);
  if (found == sessions.end() || found->second->sender != sender) return nullptr;
  return found->second;
}

Task<void> Portal::closeSession(std::string handle, bool byMutter) {
  auto found = sessions.find(handle);
  if (found == sessions.end()) co_return;  // closed already, by either side
  std::shared_ptr<session> record = std::move(found->second);
  sessions.erase(found);
  record->closed = true;
  const std::string mutterPath = record->mutter;

  // A recording Mutter ended needs no stop; a session the client closed needs no signal.
  if (!byMutter && !mutterPath.empty()) co_await mutter.Stop(mutterPath);
  if (byMutter) {
    if (auto emitted = conn->emitSignal(handle, kSessionInterface, "Closed"); !emitted)
      log::warn("emitting session closed", {{"session", handle}, {"err", emitted.error()}});
  }
  unexport(handle, kSessionInterface);
  log::info("screen cast session closed", {{"session", handle}, {"by_mutter", byMutter}});
}

}  // namespace tarvine

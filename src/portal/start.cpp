// Start: the recording of every active monitor, and the request object that cancels it.
#include <functional>

#include "base/cancel.h"
#include "base/log.h"
#include "base/long_lived.h"
#include "portal/cursor_mode.h"
#include "portal/portal.h"
#include "portal/stream_results.h"

namespace tarvine {
namespace {

// The object at a request handle while its Start runs: the frontend's way to cancel that Start.
struct requestObject {
  std::function<void()> cancel;
  std::string sender;  // the connection whose Start exported it, the only one it obeys

  // No arguments, an empty reply and never an error; after the recording is set up it changes
  // nothing.
  Task<bus::Reply> Close(bus::Call call) {
    if (call.sender == sender) cancel();
    co_return std::vector<bus::Value>{};
  }
};

}  // namespace

Task<Response> Portal::Start(std::string sender, std::string requestHandle,
                             std::string sessionHandle, std::string /*appId*/,
                             std::string /*parentWindow*/, bus::Value /*options*/) {
  CancelToken token;
  std::shared_ptr<session> record = find(sessionHandle, sender);
  if (!record || record->started) {
    // A second Start on a session is refused like an unknown one: its recording is running.
    log::warn("start", {{"session", sessionHandle}, {"err", errNoSession}});
    token.cancel();
    co_return Response{response::failed, {}};
  }
  record->started = true;

  // Without the request object the frontend cannot cancel, but the recording can still be made.
  auto request =
      std::make_shared<requestObject>(requestObject{[token] { token.cancel(); }, sender});
  const bool exported =
      conn->exportMethods(requestHandle, kRequestInterface,
                          {{"Close", "", "",
                            [request](bus::Call call) { return request->Close(std::move(call)); }}})
          .has_value();

  Response answer = co_await recordMonitors(token, sessionHandle, record);

  if (exported) unexport(requestHandle, kRequestInterface);
  token.cancel();
  co_return answer;
}

Task<Response> Portal::recordMonitors(CancelToken token, std::string sessionHandle,
                                      std::shared_ptr<session> record) {
  auto connectors = co_await mutter.ActiveConnectors(token);
  if (!connectors) {
    log::error("listing monitors", {{"session", sessionHandle}, {"err", connectors.error()}});
    co_return Response{response::failed, {}};
  }

  // Read without further care: SelectSources no longer writes it once the session is started.
  const uint32_t cursorMode = mutterCursorMode(record->cursorMode);
  // The closed-callback ends before spawn returns: a close by Mutter has nothing to wait for.
  // It is named, not passed as a temporary: GCC 12 destroys a converted temporary of a co_await
  // expression twice.
  std::function<void()> onClosed;
  {
    LongLived scope;  // kept by the Mutter client for the life of the recording
    onClosed = [this, sessionHandle] { spawn(closeSession(sessionHandle, true)); };
  }
  auto recorded =
      co_await mutter.Record(token, std::move(*connectors), cursorMode, std::move(onClosed));
  if (!recorded) {
    log::error("starting mutter screen cast",
               {{"session", sessionHandle}, {"err", recorded.error()}});
    // Only the request object's Close can have cancelled the token by now.
    co_return Response{token.cancelled() ? response::cancelled : response::failed, {}};
  }

  // Storing the path and reading `closed` together settles the race with closeSession: whichever
  // comes second stops the recording, so a closed session's recording is stopped exactly once.
  {
    LongLived scope;
    record->mutter = recorded->Path;
  }
  if (record->closed) {
    co_await mutter.Stop(recorded->Path);
    co_return Response{response::cancelled, {}};
  }

  Response answer{response::success,
                  {{kStreamsKey, streamsValue(streamResults(recorded->Streams))}}};
  log::info(
      "screen cast started",
      {{"session", sessionHandle}, {"exe", record->exe}, {"streams", recorded->Streams.size()}});
  co_return answer;
}

}  // namespace tarvine

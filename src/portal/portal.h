// Portal: the object at which the portal frontend reaches the service.
//
// It holds the session table and turns portal calls into recordings. A session takes orders
// only from the connection that created it (the portal frontend, as the gate found it):
// SelectSources, Start and the Close of the session and request objects from any other
// connection are answered as for a handle that is not in the table, so that no other process on
// the bus can start, steer, cancel or end an application's screen cast. The names compared are
// the senders of the messages; no bus query is needed.
//
// Its state lives on the loop, so the session table needs no lock: nothing that reads or changes
// the table or a record suspends midway, and every such stretch ends before a call into the gate,
// the recorder or the bus.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/task.h"
#include "bus/connection.h"
#include "portal/admitter.h"
#include "portal/recorder.h"

namespace tarvine {

inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kScreenCastInterface = "org.freedesktop.impl.portal.ScreenCast";
inline constexpr const char* kSessionInterface = "org.freedesktop.impl.portal.Session";
inline constexpr const char* kRequestInterface = "org.freedesktop.impl.portal.Request";

extern const Error errNoSession;   // "no such screen cast session"
extern const Error errSourceType;  // "source type not offered"

// The first result of every portal method.
namespace response {
inline constexpr uint32_t success = 0;
inline constexpr uint32_t cancelled = 1;
inline constexpr uint32_t failed = 2;
}  // namespace response

// What a portal method answers: a response code and the results vardict.
struct Response {
  uint32_t code = response::failed;
  std::vector<std::pair<std::string, bus::Value>> results;
};

// One screen-cast session that the frontend opened with this backend. Held by the table and by a
// Start in progress, which goes on using it after the session has left the table.
struct session {
  std::string exe;          // the admitted application's executable, for log records
  std::string sender;       // the connection whose CreateSession made it, the only one it obeys
  uint32_t cursorMode = 1;  // portal numbering; written by SelectSources until started
  bool started = false;     // set by the first Start, never cleared
  std::string mutter;       // the Mutter session recording it, once Start has one
  bool closed = false;      // set when the session leaves the table
};

class Portal {
 public:
  Portal(std::shared_ptr<bus::Connection> conn, admitter& gate, recorder& mutter);
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  // Puts the portal object on the bus: the portal methods, the property table and the
  // introspection document. Nothing is undone when a later step fails.
  Status Export();

  // Admits the application behind `sessionHandle` through the gate and opens a session for it,
  // with a session object at the handle. Answers success or failure, never cancelled.
  Task<Response> CreateSession(std::string sender, std::string requestHandle,
                               std::string sessionHandle, std::string appId, bus::Value options);
  // Accepts monitors as the source type and keeps the cursor mode until the session starts.
  Task<Response> SelectSources(std::string sender, std::string requestHandle,
                               std::string sessionHandle, std::string appId, bus::Value options);
  // Records every active monitor and answers with the streams. Blocks its own call for the whole
  // recording; the request object at `requestHandle` cancels it meanwhile.
  Task<Response> Start(std::string sender, std::string requestHandle, std::string sessionHandle,
                       std::string appId, std::string parentWindow, bus::Value options);

  // Removes an export; a failure is only logged.
  void unexport(const std::string& path, const std::string& interface);

 private:
  friend struct sessionObject;

  // The session at `handle` if `sender` created it.
  std::shared_ptr<session> find(const std::string& handle, const std::string& sender) const;

  // The only way a session leaves the table. A client's close stops its recording; Mutter's
  // close tells the frontend with the session's Closed signal instead. A close by Mutter never
  // suspends, so it ends within the call that starts it.
  Task<void> closeSession(std::string handle, bool byMutter);

  // Start's work between the export of its request object and its removal.
  Task<Response> recordMonitors(CancelToken token, std::string sessionHandle,
                                std::shared_ptr<session> record);

  Task<bus::Reply> serveCreateSession(bus::Call call);
  Task<bus::Reply> serveSelectSources(bus::Call call);
  Task<bus::Reply> serveStart(bus::Call call);

  std::shared_ptr<bus::Connection> conn;
  admitter& gate;
  recorder& mutter;
  std::unordered_map<std::string, std::shared_ptr<session>> sessions;
};

// The read-only properties of the portal interface: the source types, the cursor modes and the
// interface version offered.
const bus::PropertyInterface& propertyTable();

// The introspection document of the portal object, fixed for the life of the process.
std::string introspectionDocument();

}  // namespace tarvine

// Connection: the service's one connection to the session bus, on the current loop.
//
// Calls to peers are coroutines resumed by their reply. Every incoming method call is dispatched
// from the table of exported objects, each on a task of its own; every incoming signal goes to
// one signal sink. State lives on the loop: no locking.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/memory.h"
#include "base/task.h"
#include "bus/value.h"

typedef struct sd_bus sd_bus;
typedef struct sd_bus_message sd_bus_message;

namespace tarvine::bus {

struct Target {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
};

// An incoming signal.
struct Signal {
  std::string sender;  // empty when the message carries none
  std::string path;
  std::string interface;
  std::string member;
  std::vector<Value> body;
};

// An incoming method call, as its handler sees it.
struct Call {
  std::string sender;
  std::string path;
  std::vector<Value> args;  // exactly the method's wire arguments
};

// A handler's results, or an error that becomes the error reply (the error's name, or
// org.freedesktop.DBus.Error.Failed when it has none; its message as the text when not empty).
using Reply = Result<std::vector<Value>>;
using Handler = std::function<Task<Reply>(Call)>;

struct Method {
  std::string name;
  std::string in;   // wire signature of the arguments, matched exactly
  std::string out;  // wire signature of the results
  Handler handler;
};

// One interface of a read-only property table.
struct PropertyInterface {
  std::string name;
  std::vector<std::pair<std::string, Value>> properties;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // How many calls served at once make a burst whose memory is given back afterwards.
  static constexpr std::size_t kCallBurst = 64;

  // Connects to the session bus the standard way: DBUS_SESSION_BUS_ADDRESS, else the runtime
  // directory's bus socket.
  static Result<std::shared_ptr<Connection>> openSession();
  // Connects to the bus at `address`.
  static Result<std::shared_ptr<Connection>> open(const std::string& address);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::string uniqueName() const;

  // Calls a method and gives the reply's values. No time limit unless `timeout` is given. Under a
  // token the call gives up at once with the token's error when the token is cancelled. An error
  // reply becomes an Error named after it, with its text (or its name when it has none).
  Task<Reply> call(Target target, std::vector<Value> args, std::optional<CancelToken> token = {},
                   std::optional<std::chrono::microseconds> timeout = {});

  // Adds a match rule and waits for the bus daemon's answer.
  Task<Status> addMatch(std::string rule);
  // Requests a well-known name; gives the daemon's raw reply code.
  Task<Result<uint32_t>> requestName(std::string name, uint32_t flags);
  Status emitSignal(const std::string& path, const std::string& interface,
                    const std::string& member, std::span<const Value> args = {});

  // Ends when the connection ends, whatever the cause; its error reads "context canceled".
  CancelToken closed() const { return closed_; }
  // Closes the connection. A second close gives the result of the first.
  Status close();

  // Every incoming signal is handed to `sink` as it is read; the sink must not wait. When the
  // connection ends, `onEnd` runs once instead.
  void setSignalSink(std::function<void(Signal)> sink, std::function<void()> onEnd);

  // Exports `methods` under `interface` at `path`, replacing an earlier export of that interface.
  Status exportMethods(const std::string& path, const std::string& interface,
                       std::vector<Method> methods);
  // Serves org.freedesktop.DBus.Properties at `path` over a fixed, read-only table.
  Status exportProperties(const std::string& path, std::vector<PropertyInterface> table);
  // Removes the export of `interface` at `path`; a path left with no interface is no longer
  // exported. Removing what is not exported changes nothing.
  Status unexport(const std::string& path, const std::string& interface);

  // How many tasks serving incoming calls are running; for tests and benchmarks.
  std::size_t callsInFlight() const { return inFlight_.count(); }

 private:
  struct Object {
    std::map<std::string, std::vector<Method>, std::less<>> interfaces;
  };

  Connection() = default;
  static Result<std::shared_ptr<Connection>> start(sd_bus* bus);
  struct Callbacks;  // sd-bus entry points, beside the implementation
  friend struct Callbacks;
  int onMessage(sd_bus_message* m);
  void onDisconnected();
  void dispatch(sd_bus_message* m);
  std::string introspectUnexported(std::string_view path) const;

  struct PendingCall;

  sd_bus* bus_ = nullptr;
  CancelToken closed_;
  std::optional<Status> closeResult_;
  std::function<void(Signal)> sink_;
  std::function<void()> sinkEnd_;
  std::map<std::string, Object, std::less<>> objects_;
  // Calls being served; the memory of a burst of many at once is given back once all are answered.
  Burst inFlight_{kCallBurst};
  std::map<PendingCall*, bool> pending_;  // calls waiting for a reply, failed by close()
};

}  // namespace tarvine::bus

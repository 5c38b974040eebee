// A fake Mutter for tests: an in-process peer on a connection of its own, on the test's loop,
// owning "org.gnome.Mutter.ScreenCast" and "org.gnome.Mutter.DisplayConfig".
//
// It serves GetCurrentState, CreateSession, a session's RecordMonitor, Start and Stop, and a
// stream's Parameters property, records every call it gets, and announces each stream's node id
// with PipeWireStreamAdded after its session's Start. A test steers its faults: any call can fail
// or be held until released, node ids can be delayed, omitted, reversed or duplicated, Closed can
// be sent at will, and a restart gives it a new unique name as a restarted Mutter would have.
//
// Like the real Mutter, it numbers sessions and streams from u1 again after a restart, answers a
// Stop with Closed before its reply, and refuses calls on a session that was stopped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/registration.h"
#include "base/task.h"
#include "bus/connection.h"
#include "bus/value.h"

namespace tarvine::test {

// One call as the fake got it.
struct MutterCall {
  std::string
      member;  // "GetCurrentState", "CreateSession", "RecordMonitor", "Start", "Stop", "Get"
  std::string path;
  std::vector<bus::Value> args;
  std::string sender;
};

struct FakeStream {
  std::string path;
  std::string session;
  std::string connector;
  uint32_t nodeId = 0;
};

// How the node ids of a session are announced after its Start has been answered.
struct Announcing {
  bool automatic = true;               // false: only announce() sends them
  bool reversed = false;               // the last stream first
  std::set<std::string> omitted;       // connectors whose node id never comes
  bool duplicated = false;             // each one twice, the second time as id + 1000
  std::chrono::microseconds delay{0};  // after the reply to Start
};

class FakeMutter : public std::enable_shared_from_this<FakeMutter> {
 public:
  // Connects to the bus at `address` and claims both names, allowing a later restart to take them
  // over.
  static Task<Result<std::shared_ptr<FakeMutter>>> start(std::string address);
  // Closes its connection (also a kept former one).
  ~FakeMutter();

  std::string uniqueName() const { return conn_->uniqueName(); }
  bus::Connection& connection() { return *conn_; }
  // The connection it had before the last restart(true), still on the bus; null otherwise.
  std::shared_ptr<bus::Connection> former() const { return former_; }

  // --- What it answers ---

  // GetCurrentState's answer, built like Mutter's from logical monitors, each a list of
  // connectors. The default is one logical monitor with "Meta-0".
  void setMonitors(std::vector<std::vector<std::string>> logicalMonitors);
  // GetCurrentState's whole answer as given, also a malformed one.
  void setCurrentState(std::vector<bus::Value> reply);
  // The value inside the Parameters variant of streams of `connector`. The default is position
  // (0, 0), size 1280x720 and the output name.
  void setParameters(const std::string& connector, bus::Value parameters);
  // Every call of `member` fails with `err` (its name becomes the D-Bus error name).
  void fail(const std::string& member, Error err);
  void clearFailures() { failures_.clear(); }
  // Calls of `member` after the first `skip` ones wait for release(member) before they are served.
  void hold(const std::string& member, std::size_t skip = 0);
  void release(const std::string& member);
  // Whether a Stop sends Closed before its reply, as Mutter does.
  bool closedOnStop = true;
  Announcing announcing;

  // --- What it does ---

  // Sends PipeWireStreamAdded from the stream's path with its node id, or with `nodeId`.
  Status announce(const FakeStream& stream);
  Status announce(const std::string& streamPath, uint32_t nodeId);
  // Sends the session's Closed.
  Status sendClosed(const std::string& sessionPath);
  // Sends any signal from its connection.
  Status emit(const std::string& path, const std::string& interface, const std::string& member,
              std::vector<bus::Value> args = {});
  // Leaves the bus and comes back on a new connection: a new unique name, both names claimed
  // again, sessions and streams forgotten and numbered from u1 again, held calls never answered.
  // With `keepFormer`, the old connection stays on the bus without the names (see former()), as a
  // replaced Mutter's would for a moment.
  Task<Status> restart(bool keepFormer = false);

  // --- What it saw ---

  const std::vector<MutterCall>& calls() const { return calls_; }
  std::vector<MutterCall> calls(std::string_view member) const;
  std::size_t count(std::string_view member) const;
  // Suspends until `n` calls of `member` have come in all.
  Task<void> waitForCalls(std::string member, std::size_t n);
  // Every stream recorded since the last restart, in order.
  const std::vector<FakeStream>& streams() const { return streams_; }
  std::vector<FakeStream> streamsOf(const std::string& sessionPath) const;
  // Sessions created since the last restart, in order, and whether each is stopped.
  const std::vector<std::string>& sessions() const { return sessions_; }
  bool stopped(const std::string& sessionPath) const { return stopped_.contains(sessionPath); }

  // Builders of GetCurrentState's parts, for tests that shape their own answer.
  static bus::Value logicalMonitor(int32_t x, int32_t y,
                                   const std::vector<std::string>& connectors);
  static bus::Value parametersOf(int32_t x, int32_t y, int32_t width, int32_t height,
                                 const std::string& connector);

 private:
  FakeMutter() = default;
  Task<Status> connect(std::string address, bool replace);
  Status exportServices();
  // Records the call, then applies a hold and a failure set for its member; an error ends it.
  Task<Status> admit(const std::string& member, const bus::Call& call);
  bus::Handler serve(Task<bus::Reply> (FakeMutter::*method)(bus::Call));

  Task<bus::Reply> getCurrentState(bus::Call call);
  Task<bus::Reply> createSession(bus::Call call);
  Task<bus::Reply> recordMonitor(bus::Call call);
  Task<bus::Reply> startSession(bus::Call call);
  Task<bus::Reply> stopSession(bus::Call call);
  Task<bus::Reply> getProperty(bus::Call call);
  Task<void> announceLater(std::vector<FakeStream> streams, Announcing how);
  const FakeStream* streamAt(const std::string& path) const;

  std::string address_;
  std::shared_ptr<bus::Connection> conn_;
  std::shared_ptr<bus::Connection> former_;
  std::vector<bus::Value> currentState_;
  std::map<std::string, bus::Value> parameters_;
  std::map<std::string, Error> failures_;
  struct Hold {
    std::size_t skip;
    CancelToken released;
  };
  std::map<std::string, Hold> holds_;
  std::vector<MutterCall> calls_;
  Hooks callArrived_;
  std::vector<std::string> sessions_;
  std::set<std::string> stopped_;
  std::set<std::string> started_;
  std::vector<FakeStream> streams_;
  uint32_t nextNode_ = 40;
};

}  // namespace tarvine::test

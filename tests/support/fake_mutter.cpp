/*
 * Implements the fake Mutter's bus side. Each exported method is wrapped by serve(), which holds
 * the fake only weakly and runs a member coroutine that first passes admit(), where the call is
 * recorded, waiting tests are woken and any hold or failure for that member is applied. Sessions
 * and streams are exported on demand under paths numbered from the sizes of sessions_ and
 * streams_, and Start spawns announceLater to emit node ids. restart() clears sessions, streams,
 * start and stop marks and holds, but keeps recorded calls, failures, parameters, announcing
 * settings and the node counter.
 */
#include "support/fake_mutter.h"

#include <algorithm>
#include <utility>

#include "base/channel.h"
#include "base/timer.h"

namespace tarvine::test {
namespace {

using bus::Call;
using bus::Reply;
using bus::Value;

constexpr const char* kScreenCastName = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kDisplayConfigName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
constexpr const char* kSessionInterface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kStreamInterface = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// RequestName flags and answers.
constexpr uint32_t kAllowReplacement = 1;
constexpr uint32_t kReplaceExisting = 2;
constexpr uint32_t kDoNotQueue = 4;
constexpr uint32_t kPrimaryOwner = 1;

// What Mutter answers for a call on a session or stream it no longer has.
Error gone(const std::string& path) {
  // Used for Start, Stop or RecordMonitor on a stopped session and for Get on a stream not in
  // streams_.
  return Error("Object does not exist at path \"" + path + "\"",
               "org.freedesktop.DBus.Error.UnknownMethod");
}

// One monitor entry, (ssss)a(siiddada{sv})a{sv}: connector, vendor, product and a serial from
// `serial` (1 gives "0x01"), a single current 1280x720 mode, and a display-name property.
Value monitor(const std::string& connector, std::size_t serial) {
  Value info = Value::structure({Value::string(connector), Value::string("MetaVendor"),
                                 Value::string("MetaVirtualMonitor"),
                                 Value::string("0x0" + std::to_string(serial))});
  Value mode =
      Value::structure({Value::string("1280x720@60.000"), Value::int32(1280), Value::int32(720),
                        Value::dbl(60), Value::dbl(1), Value::array("d", {Value::dbl(1)}),
                        Value::vardict({{"is-current", Value::boolean(true)}})});
  return Value::structure({info, Value::array(mode.signature(), {mode}),
                           Value::vardict({{"display-name", Value::string("MetaVendor")}})});
}

std::vector<Value> stateOf(const std::vector<std::vector<std::string>>& logicalMonitors) {
  std::vector<Value> monitors;
  std::vector<Value> logical;
  std::vector<std::string> seen;
  int32_t x = 0;
  for (const std::vector<std::string>& connectors : logicalMonitors) {
    for (const std::string& connector : connectors) {
      // A connector listed in several logical monitors gets one monitor entry, numbered by first
      // appearance. For {{"A"}, {"B", "A"}}: A gets 0x00, B 0x01, and the logical monitors sit at
      // x 0 and x 1280.
      if (std::ranges::find(seen, connector) != seen.end()) continue;
      seen.push_back(connector);
      monitors.push_back(monitor(connector, seen.size() - 1));
    }
    logical.push_back(FakeMutter::logicalMonitor(x, 0, connectors));
    x += 1280;
  }
  const std::string monitorSignature = "((ssss)a(siiddada{sv})a{sv})";
  const std::string logicalSignature = "(iiduba(ssss)a{sv})";
  return {Value::uint32(1), Value::array(monitorSignature, std::move(monitors)),
          Value::array(logicalSignature, std::move(logical)),
          Value::vardict({{"layout-mode", Value::uint32(2)}})};
}

}  // namespace

Value FakeMutter::logicalMonitor(int32_t x, int32_t y, const std::vector<std::string>& connectors) {
  std::vector<Value> monitors;
  // Serials here count from 0 within this one list of connectors.
  for (std::size_t i = 0; i < connectors.size(); ++i)
    monitors.push_back(Value::structure({Value::string(connectors[i]), Value::string("MetaVendor"),
                                         Value::string("MetaVirtualMonitor"),
                                         Value::string("0x0" + std::to_string(i))}));
  // Scale 1 and transform 0; only the logical monitor at (0, 0) is marked primary.
  return Value::structure({Value::int32(x), Value::int32(y), Value::dbl(1), Value::uint32(0),
                           Value::boolean(x == 0 && y == 0),
                           Value::array("(ssss)", std::move(monitors)), Value::vardict({})});
}

Value FakeMutter::parametersOf(int32_t x, int32_t y, int32_t width, int32_t height,
                               const std::string& connector) {
  return Value::vardict({{"position", Value::structure({Value::int32(x), Value::int32(y)})},
                         {"size", Value::structure({Value::int32(width), Value::int32(height)})},
                         {"output-name", Value::string(connector)}});
}

Task<Result<std::shared_ptr<FakeMutter>>> FakeMutter::start(std::string address) {
  // std::make_shared cannot reach the private constructor, hence new.
  std::shared_ptr<FakeMutter> fake(new FakeMutter());
  fake->setMonitors({{"Meta-0"}});
  if (Status connected = co_await fake->connect(std::move(address), false); !connected)
    co_return tarvine::fail(connected.error());
  co_return fake;
}

FakeMutter::~FakeMutter() {
  if (conn_) (void)conn_->close();
  if (former_) (void)former_->close();
}

Task<Status> FakeMutter::connect(std::string address, bool replace) {
  auto opened = bus::Connection::open(address);
  if (!opened) co_return tarvine::fail(opened.error());
  // Kept so that restart() can reconnect to the same bus.
  address_ = std::move(address);
  conn_ = *opened;
  // Methods are exported before the names are claimed, so a call arriving as soon as a name is
  // owned finds its handler.
  if (Status exported = exportServices(); !exported) co_return exported;
  // A first start asks with 1|4 = 5, allowing a later owner to take over and never queueing; a
  // restart that keeps its former connection adds 2 for 7, taking the names from it.
  const uint32_t flags = kAllowReplacement | kDoNotQueue | (replace ? kReplaceExisting : 0);
  for (const char* name : {kScreenCastName, kDisplayConfigName}) {
    auto reply = co_await conn_->requestName(name, flags);
    if (!reply) co_return tarvine::fail(reply.error());
    // With kDoNotQueue, any answer other than primary owner means the name is not ours.
    if (*reply != kPrimaryOwner)
      co_return tarvine::fail(Error(std::string("fake mutter could not own ") + name));
  }
  co_return Status{};
}

Task<Status> FakeMutter::restart(bool keepFormer) {
  // Keeps the fake alive across the co_await below, which resumes on this object.
  std::shared_ptr<FakeMutter> self = shared_from_this();
  // Only one former connection is kept; an older one is closed here.
  if (former_) (void)former_->close();
  former_ = nullptr;
  if (keepFormer) {
    former_ = conn_;
  } else {
    (void)conn_->close();
  }
  sessions_.clear();
  stopped_.clear();
  started_.clear();
  // Clearing these makes the next paths count from u1 again; calls_, failures_, parameters_ and
  // nextNode_ stay, so counts and node ids carry on across a restart.
  streams_.clear();
  // Calls held by the former connection are never answered, and the new one holds nothing.
  holds_.clear();
  co_return co_await connect(address_, keepFormer);
}

bus::Handler FakeMutter::serve(Task<Reply> (FakeMutter::*method)(Call)) {
  // Weak, so that the exports of its own connection do not keep the fake alive; a call being
  // served keeps it alive until it is answered.
  return [weak = weak_from_this(), method](Call call) -> Task<Reply> {
    // A failed lock means the fake was destroyed while its exports remained on a connection.
    std::shared_ptr<FakeMutter> self = weak.lock();
    if (!self) co_return tarvine::fail(Error("fake mutter is gone"));
    co_return co_await ((*self).*method)(std::move(call));
  };
}

Status FakeMutter::exportServices() {
  // Both services go on conn_; the first failure is returned and the second export is not tried.
  if (Status s = conn_->exportMethods(
          kDisplayConfigPath, kDisplayConfigName,
          {{"GetCurrentState", "", "ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv}",
            serve(&FakeMutter::getCurrentState)}});
      !s)
    return s;
  return conn_->exportMethods(kScreenCastPath, kScreenCastName,
                              {{"CreateSession", "a{sv}", "o", serve(&FakeMutter::createSession)}});
}

void FakeMutter::setMonitors(std::vector<std::vector<std::string>> logicalMonitors) {
  currentState_ = stateOf(logicalMonitors);
}

void FakeMutter::setCurrentState(std::vector<Value> reply) {
  currentState_ = std::move(reply);
}

void FakeMutter::setParameters(const std::string& connector, Value parameters) {
  parameters_.insert_or_assign(connector, std::move(parameters));
}

void FakeMutter::fail(const std::string& member, Error err) {
  failures_.insert_or_assign(member, std::move(err));
}

void FakeMutter::hold(const std::string& member, std::size_t skip) {
  // A new hold replaces any earlier one for the member, with a fresh token.
  holds_.insert_or_assign(member, Hold{skip, CancelToken()});
}

void FakeMutter::release(const std::string& member) {
  auto found = holds_.find(member);
  if (found == holds_.end()) return;
  // The token is copied before the erase destroys the Hold; cancelling it wakes every call waiting
  // on it, and later calls are no longer held.
  CancelToken released = found->second.released;
  holds_.erase(found);
  released.cancel();
}

Task<Status> FakeMutter::admit(const std::string& member, const Call& call) {
  // Recording comes first, so count() includes this call when the hold is checked and when
  // waitForCalls wakes.
  calls_.push_back(MutterCall{member, call.path, call.args, call.sender});
  callArrived_.fire();
  // Held only past the first `skip` calls: with skip 2, the calls counted 1 and 2 pass and the
  // third waits.
  if (auto held = holds_.find(member); held != holds_.end() && count(member) > held->second.skip) {
    // Waits on a copy, since release() or restart() erases the map entry.
    CancelToken released = held->second.released;
    co_await released.wait();
  }
  // Checked after the hold, so a failure set while a call waits still applies once it is released.
  if (auto failure = failures_.find(member); failure != failures_.end())
    co_return tarvine::fail(failure->second);
  co_return Status{};
}

Task<Reply> FakeMutter::getCurrentState(Call call) {
  if (Status admitted = co_await admit("GetCurrentState", call); !admitted)
    co_return tarvine::fail(admitted.error());
  co_return currentState_;
}

Task<Reply> FakeMutter::createSession(Call call) {
  if (Status admitted = co_await admit("CreateSession", call); !admitted)
    co_return tarvine::fail(admitted.error());
  std::string path =
      std::string(kScreenCastPath) + "/Session/u" + std::to_string(sessions_.size() + 1);
  Status exported =
      conn_->exportMethods(path, kSessionInterface,
                           {{"RecordMonitor", "sa{sv}", "o", serve(&FakeMutter::recordMonitor)},
                            {"Start", "", "", serve(&FakeMutter::startSession)},
                            {"Stop", "", "", serve(&FakeMutter::stopSession)}});
  if (!exported) co_return tarvine::fail(exported.error());
  // Recorded only after a successful export, so a failed one does not use up a number.
  sessions_.push_back(path);
  co_return std::vector{Value::objectPath(path)};
}

Task<Reply> FakeMutter::recordMonitor(Call call) {
  if (Status admitted = co_await admit("RecordMonitor", call); !admitted)
    co_return tarvine::fail(admitted.error());
  if (stopped_.contains(call.path)) co_return tarvine::fail(gone(call.path));
  std::string path =
      std::string(kScreenCastPath) + "/Stream/u" + std::to_string(streams_.size() + 1);
  Status exported = conn_->exportMethods(path, kProperties,
                                         {{"Get", "ss", "v", serve(&FakeMutter::getProperty)}});
  if (!exported) co_return tarvine::fail(exported.error());
  // RecordMonitor arrives on the session's path, which becomes the stream's session, and its first
  // argument is the connector. Node ids start at 40 and rise by one per stream, also across
  // restarts.
  streams_.push_back(FakeStream{path, call.path, *call.args[0].string(), nextNode_++});
  co_return std::vector{Value::objectPath(path)};
}

Task<Reply> FakeMutter::getProperty(Call call) {
  if (Status admitted = co_await admit("Get", call); !admitted)
    co_return tarvine::fail(admitted.error());
  const FakeStream* stream = streamAt(call.path);
  // Streams are forgotten on restart, so a Get on an earlier stream path fails like one on a
  // vanished object.
  if (!stream) co_return tarvine::fail(gone(call.path));
  if (*call.args[0].string() != kStreamInterface || *call.args[1].string() != "Parameters")
    co_return tarvine::fail(Error("No such property", "org.freedesktop.DBus.Error.InvalidArgs"));
  auto configured = parameters_.find(stream->connector);
  // Without setParameters for this connector: position (0, 0), size 1280x720 and the connector as
  // output name.
  Value parameters = configured != parameters_.end()
                         ? configured->second
                         : parametersOf(0, 0, 1280, 720, stream->connector);
  co_return std::vector{Value::variant(parameters)};
}

Task<Reply> FakeMutter::startSession(Call call) {
  if (Status admitted = co_await admit("Start", call); !admitted)
    co_return tarvine::fail(admitted.error());
  if (stopped_.contains(call.path)) co_return tarvine::fail(gone(call.path));
  // announceLater gets copies of this session's current streams and of announcing, so later
  // changes to either do not alter this announcement.
  started_.insert(call.path);
  // Mutter answers Start first and announces the node ids afterwards.
  if (announcing.automatic) spawn(announceLater(streamsOf(call.path), announcing));
  co_return std::vector<Value>{};
}

Task<Reply> FakeMutter::stopSession(Call call) {
  if (Status admitted = co_await admit("Stop", call); !admitted)
    co_return tarvine::fail(admitted.error());
  // A second Stop of the same session fails as on a vanished object.
  if (stopped_.contains(call.path)) co_return tarvine::fail(gone(call.path));
  stopped_.insert(call.path);
  if (closedOnStop) {
    // Closed goes out before the reply is returned; if sending it fails, the Stop fails as well.
    if (Status sent = sendClosed(call.path); !sent) co_return tarvine::fail(sent.error());
  }
  co_return std::vector<Value>{};
}

Task<void> FakeMutter::announceLater(std::vector<FakeStream> streams, Announcing how) {
  // Keeps the fake alive through the sleep.
  std::shared_ptr<FakeMutter> self = shared_from_this();
  co_await sleep(how.delay);
  // Reverses its own copy, leaving streams_ in order.
  if (how.reversed) std::ranges::reverse(streams);
  for (const FakeStream& stream : streams) {
    if (how.omitted.contains(stream.connector)) continue;
    (void)announce(stream);
    // With duplication, node 40 is announced as 40 and then as 1040; send errors are ignored.
    if (how.duplicated) (void)announce(stream.path, stream.nodeId + 1000);
  }
}

Status FakeMutter::announce(const FakeStream& stream) {
  return announce(stream.path, stream.nodeId);
}

Status FakeMutter::announce(const std::string& streamPath, uint32_t nodeId) {
  return emit(streamPath, kStreamInterface, "PipeWireStreamAdded", {Value::uint32(nodeId)});
}

Status FakeMutter::sendClosed(const std::string& sessionPath) {
  return emit(sessionPath, kSessionInterface, "Closed");
}

Status FakeMutter::emit(const std::string& path, const std::string& interface,
                        const std::string& member, std::vector<Value> args) {
  // Sent on conn_, the current connection, never on former_.
  return conn_->emitSignal(path, interface, member, args);
}

std::vector<MutterCall> FakeMutter::calls(std::string_view member) const {
  std::vector<MutterCall> matching;
  for (const MutterCall& call : calls_)
    if (call.member == member) matching.push_back(call);
  return matching;
}

std::size_t FakeMutter::count(std::string_view member) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(calls_, [&](const MutterCall& call) { return call.member == member; }));
}

Task<void> FakeMutter::waitForCalls(std::string member, std::size_t n) {
  // The hook fires on every call of any member, so the count is checked again after each wake; `n`
  // counts every call since start, including those before a restart.
  std::shared_ptr<FakeMutter> self = shared_from_this();
  while (count(member) < n) co_await HookWaiter{callArrived_};
}

std::vector<FakeStream> FakeMutter::streamsOf(const std::string& sessionPath) const {
  std::vector<FakeStream> found;
  for (const FakeStream& stream : streams_)
    if (stream.session == sessionPath) found.push_back(stream);
  return found;
}

const FakeStream* FakeMutter::streamAt(const std::string& path) const {
  for (const FakeStream& stream : streams_)
    if (stream.path == path) return &stream;
  return nullptr;
}

}  // namespace tarvine::test

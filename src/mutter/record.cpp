#include "mutter/record.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/log.h"
#include "base/long_lived.h"
#include "base/race.h"
#include "base/timer.h"
#include "mutter/client.h"
#include "mutter/names.h"

namespace Mutter {

using tarvine::Channel;
using tarvine::Error;
using tarvine::Result;
using tarvine::Status;
using tarvine::Task;
using tarvine::Winner;
using tarvine::bus::Target;
using tarvine::bus::Value;
namespace log = tarvine::log;

const Error errNoNode("mutter announced no pipewire node in time");
const Error errMutterLeft("mutter left the bus");

namespace {

Target screenCast(std::string path, const char* interface, const char* member) {
  return Target{kScreenCastName, std::move(path), interface, member};
}

std::string signatureOf(const std::vector<Value>& values) {
  std::string signature;
  for (const Value& value : values) signature += value.signature();
  return signature;
}

// The one object path a reply of `member` must hold.
Result<std::string> onePath(const char* member, const Result<std::vector<Value>>& reply) {
  if (!reply) return tarvine::fail(reply.error());
  if (reply->size() != 1 || !(*reply)[0].objectPath())
    return tarvine::fail(
        Error(std::string(member) + ": unexpected reply \"" + signatureOf(*reply) + "\""));
  return *(*reply)[0].objectPath();
}

std::vector<Value> recordMonitorArgs(const std::string& connector, uint32_t cursorMode) {
  return {Value::string(connector), Value::vardict({{kCursorMode, Value::uint32(cursorMode)}})};
}

// Removes the node-id queues of one recording from the client on every way out of it.
struct Forget {
  Client& client;
  std::vector<std::string> paths;
  ~Forget() {
    for (const std::string& path : paths) client.forget(path);
  }
};

// Runs `undo` on every way out of a scope.
template <class F>
struct Deferred {
  F undo;
  ~Deferred() { undo(); }
};
template <class F>
Deferred(F) -> Deferred<F>;

}  // namespace

std::pair<Pair, bool> pairOf(const Value* variant) {
  const Value* held = variant ? variant->inner() : nullptr;
  if (!held || held->type() != '(') return {Pair{}, false};
  const std::vector<Value>& members = *held->elements();
  if (members.size() != 2 || !members[0].int32() || !members[1].int32()) return {Pair{}, false};
  return {Pair{*members[0].int32(), *members[1].int32()}, true};
}

Status readParameters(const std::vector<Value>& reply, Stream& stream) {
  if (reply.size() != 1 || !reply[0].inner())
    return tarvine::fail(Error("Get: unexpected reply \"" + signatureOf(reply) + "\""));
  const Value& parameters = *reply[0].inner();
  if (parameters.signature() != "a{sv}")
    return tarvine::fail(Error("stream parameters: unexpected " + parameters.signature()));
  std::tie(stream.Position, stream.HasPosition) = pairOf(parameters.lookup(kPosition));
  stream.Size = pairOf(parameters.lookup(kSize)).first;
  return Status{};
}

Task<Status> Client::parameters(std::string streamPath, Stream& stream) {
  std::shared_ptr<Client> self = shared_from_this();
  // Built outside the co_await: GCC 12 miscompiles braced temporaries inside one.
  Target property{kScreenCastName, streamPath, kPropertiesInterface, kGet};
  std::vector<Value> args{Value::string(kStreamInterface), Value::string(kParameters)};
  auto reply = co_await conn_->call(std::move(property), std::move(args));
  if (!reply) co_return tarvine::fail(reply.error());
  co_return readParameters(*reply, stream);
}

Task<Result<Session>> Client::Record(tarvine::CancelToken token,
                                     std::vector<std::string> connectors, uint32_t cursorMode,
                                     std::function<void()> onClosed) {
  std::shared_ptr<Client> self = shared_from_this();
  Session session;
  std::vector<Value> noOptions{Value::vardict({})};
  Result<std::string> created = onePath(
      kCreateSession,
      co_await conn_->call(screenCast(kScreenCastPath, kScreenCastInterface, kCreateSession),
                           std::move(noOptions), token));
  if (!created) co_return tarvine::fail(created.error());
  session.Path = *created;

  Forget forget{*this, {}};
  std::vector<std::shared_ptr<Channel<uint32_t>>> queues;
  for (const std::string& connector : connectors) {
    std::vector<Value> args = recordMonitorArgs(connector, cursorMode);
    Result<std::string> streamPath =
        onePath(kRecordMonitor,
                co_await conn_->call(screenCast(session.Path, kSessionInterface, kRecordMonitor),
                                     std::move(args), token));
    if (!streamPath) {
      co_await stop(session.Path);
      co_return tarvine::fail(streamPath.error());
    }
    // In place before Start, after which alone Mutter announces node ids: none is missed.
    auto queue = std::make_shared<Channel<uint32_t>>(1);
    added_[*streamPath] = queue;
    forget.paths.push_back(*streamPath);
    queues.push_back(queue);

    Stream stream;
    stream.Connector = connector;
    if (Status read = co_await parameters(*streamPath, stream); !read) {
      co_await stop(session.Path);
      co_return tarvine::fail(read.error());
    }
    session.Streams.push_back(std::move(stream));
  }

  // The session belongs to the owner that will answer Start. Had the name changed hands since
  // CreateSession, the new owner would refuse to start a session it does not have, so the owner
  // asked for now is the right one whenever Start succeeds.
  Result<std::string> owner = co_await nameOwner();
  const std::string recordedBy = owner ? *owner : std::string();
  const tarvine::CancelToken left;
  auto waiting = waiting_.emplace(recordedBy, left);
  Deferred unlist{[this, waiting] { waiting_.erase(waiting); }};
  {
    tarvine::LongLived scope;  // kept for the life of the recording
    onClosed_[session.Path] = Watch{std::move(onClosed), recordedBy};
  }

  // Once its Mutter has left, its sessions are gone, and the name may have a new owner whose
  // sessions bear the same paths: nothing is stopped, and only this session's callback goes.
  auto forsake = [this, &session, &recordedBy] {
    auto found = onClosed_.find(session.Path);
    if (found != onClosed_.end() && found->second.owner == recordedBy) onClosed_.erase(found);
  };

  auto started = co_await conn_->call(screenCast(session.Path, kSessionInterface, kStart),
                                      std::vector<Value>(), token);
  if (!started) {
    if (left.cancelled()) {
      forsake();
    } else {
      co_await Stop(session.Path);
    }
    co_return tarvine::fail(started.error());
  }

  // The wait ends early for the caller's token or for the owner leaving.
  const tarvine::CancelToken interrupted;
  tarvine::Registration byCaller = token.onCancel([interrupted] { interrupted.cancel(); });
  tarvine::Registration byLeaving = left.onCancel([interrupted] { interrupted.cancel(); });
  if (token.cancelled() || left.cancelled()) interrupted.cancel();

  // A node id that came before its stream's turn waits in its queue, so the order in which Mutter
  // announces the streams does not matter.
  tarvine::Timer deadline(nodeDeadline);
  for (std::size_t i = 0; i < queues.size(); ++i) {
    auto waited = co_await tarvine::race(interrupted, deadline, *queues[i]);
    if (waited.winner == Winner::channel && waited.value) {
      session.Streams[i].NodeID = *waited.value;
      continue;
    }
    if (left.cancelled()) {
      forsake();
      co_return tarvine::fail(errMutterLeft);
    }
    co_await Stop(session.Path);
    co_return tarvine::fail(token.cancelled() ? token.error() : errNoNode);
  }

  log::info("mutter screen cast started",
            {{"session", session.Path}, {"streams", session.Streams.size()}});
  co_return session;
}

}  // namespace Mutter

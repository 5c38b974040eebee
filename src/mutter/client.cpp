#include "mutter/client.h"

#include <optional>
#include <utility>

#include "base/log.h"
#include "mutter/names.h"

namespace Mutter {

using tarvine::Channel;
using tarvine::Result;
using tarvine::Status;
using tarvine::Task;
using tarvine::bus::Signal;
using tarvine::bus::Target;
using tarvine::bus::Value;
namespace log = tarvine::log;

namespace {

// Signals of Mutter's screen-cast name only, keyed by type, sender, interface and member.
std::string matchRule(const char* interface, const char* member) {
  return std::string("type='signal',sender='") + kScreenCastName + "',interface='" + interface +
         "',member='" + member + "'";
}

std::string fullName(const Signal& signal) {
  return signal.interface + "." + signal.member;
}

const std::string kClosedName = std::string(kSessionInterface) + "." + kClosed;
const std::string kStreamAddedName = std::string(kStreamInterface) + "." + kStreamAdded;

// Hands a signal to the routing task. The connection must never wait for room in the queue: a
// full queue would otherwise hold up the reply to the routing task's own question to the daemon.
void deliver(const std::shared_ptr<Channel<Signal>>& queue, Signal signal) {
  if (queue->size() < queue->capacity()) {
    queue->trySend(std::move(signal));
    return;
  }
  auto wait = [](std::shared_ptr<Channel<Signal>> queue, Signal signal) -> Task<void> {
    co_await queue->send(std::move(signal));
  };
  tarvine::spawn(wait(queue, std::move(signal)));
}

}  // namespace

Task<Result<std::shared_ptr<Client>>> Client::New(std::shared_ptr<tarvine::bus::Connection> conn) {
  std::shared_ptr<Client> client(new Client(conn));
  if (Status added = co_await conn->addMatch(matchRule(kStreamInterface, kStreamAdded)); !added)
    co_return tarvine::fail(added.error());
  if (Status added = co_await conn->addMatch(matchRule(kSessionInterface, kClosed)); !added)
    co_return tarvine::fail(added.error());

  auto queue = std::make_shared<Channel<Signal>>(kSignalQueueCapacity);
  conn->setSignalSink([queue](Signal signal) { deliver(queue, std::move(signal)); },
                      [queue] { queue->close(); });
  tarvine::spawn(client->route(queue));
  co_return client;
}

Task<void> Client::route(std::shared_ptr<Channel<Signal>> queue) {
  std::shared_ptr<Client> self = shared_from_this();
  while (std::optional<Signal> signal = co_await queue->receive()) {
    const std::string name = fullName(*signal);
    if (!co_await fromMutter(signal->sender)) {
      log::warn("signal not from mutter dropped", {{"sender", signal->sender}, {"name", name}});
      continue;
    }
    if (name == kClosedName) {
      auto found = onClosed_.find(signal->path);
      if (found == onClosed_.end()) continue;
      std::function<void()> callback = std::move(found->second);
      onClosed_.erase(found);
      callback();
    } else if (name == kStreamAddedName && signal->body.size() == 1 && signal->body[0].uint32()) {
      auto found = added_.find(signal->path);
      if (found == added_.end()) continue;
      // A node id that finds the queue full is dropped: the first one stands.
      found->second->trySend(*signal->body[0].uint32());
    }
  }
}

Task<bool> Client::fromMutter(std::string sender) {
  std::shared_ptr<Client> self = shared_from_this();
  if (!sender.empty() && sender == owner_) co_return true;
  // Built outside the co_await: GCC 12 miscompiles braced temporaries inside one.
  Target daemon{kDaemonName, kDaemonPath, kDaemonInterface, kGetNameOwner};
  std::vector<Value> args{Value::string(kScreenCastName)};
  auto reply = co_await conn_->call(std::move(daemon), std::move(args));
  if (!reply || reply->size() != 1 || !(*reply)[0].string()) co_return false;
  owner_ = *(*reply)[0].string();
  co_return sender == owner_;
}

Task<void> Client::stop(std::string path) {
  std::shared_ptr<Client> self = shared_from_this();
  Target session{kScreenCastName, path, kSessionInterface, kStop};
  auto reply = co_await conn_->call(std::move(session), std::vector<Value>());
  if (!reply) log::debug("mutter session stop", {{"session", path}, {"err", reply.error()}});
}

Task<void> Client::Stop(std::string path) {
  std::shared_ptr<Client> self = shared_from_this();
  onClosed_.erase(path);
  co_await stop(std::move(path));
}

void Client::forget(const std::string& path) {
  added_.erase(path);
}

}  // namespace Mutter

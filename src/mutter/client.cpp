#include "mutter/client.h"

#include <optional>
#include <utility>

#include "base/log.h"
#include "mutter/names.h"

namespace Mutter {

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

// The daemon's notices of a new owner of Mutter's screen-cast name; arg0 is the name.
std::string ownerRule() {
  return std::string("type='signal',sender='") + kDaemonName + "',interface='" + kDaemonInterface +
         "',member='" + kNameOwnerChanged + "',arg0='" + kScreenCastName + "'";
}

// Whether `signal` is the bus daemon's notice that Mutter's screen-cast name changed hands. The
// daemon stamps the sender of every message it passes on and owns its own name, so no other peer
// can send a signal from "org.freedesktop.DBus".
bool isOwnerChange(const Signal& signal) {
  return signal.sender == kDaemonName && signal.interface == kDaemonInterface &&
         signal.member == kNameOwnerChanged && signal.body.size() == 3 && signal.body[0].string() &&
         signal.body[1].string() && signal.body[2].string() &&
         *signal.body[0].string() == kScreenCastName;
}

std::string fullName(const Signal& signal) {
  return signal.interface + "." + signal.member;
}

const std::string kClosedName = std::string(kSessionInterface) + "." + kClosed;
const std::string kStreamAddedName = std::string(kStreamInterface) + "." + kStreamAdded;

}  // namespace

Task<Result<std::shared_ptr<Client>>> Client::New(std::shared_ptr<tarvine::bus::Connection> conn) {
  std::shared_ptr<Client> client(new Client(conn));
  if (Status added = co_await conn->addMatch(matchRule(kStreamInterface, kStreamAdded)); !added)
    co_return tarvine::fail(added.error());
  if (Status added = co_await conn->addMatch(matchRule(kSessionInterface, kClosed)); !added)
    co_return tarvine::fail(added.error());
  if (Status added = co_await conn->addMatch(ownerRule()); !added)
    co_return tarvine::fail(added.error());

  // The connection never waits for room in the queue: a full queue would otherwise hold up the
  // reply to the routing task's own question to the daemon. The routing task keeps the client
  // alive until the queue is closed, so the weak reference holds as long as anything is routed.
  auto queue = std::make_shared<SignalQueue>();
  conn->setSignalSink(
      [weak = std::weak_ptr<const Client>(client), queue](Signal signal) {
        if (auto self = weak.lock()) self->deliver(*queue, std::move(signal));
      },
      [queue] { queue->close(); });
  tarvine::spawn(client->route(queue));
  co_return client;
}

void SignalQueue::push(Signal signal, bool urgent) {
  if (channel_.closed()) return;
  if (urgent_.empty() && rest_.empty() && channel_.size() < channel_.capacity()) {
    channel_.trySend(std::move(signal));
    return;
  }
  (urgent ? urgent_ : rest_).push_back(std::move(signal));
  backlog_.begin();
}

Task<std::optional<Signal>> SignalQueue::receive() {
  std::optional<Signal> signal = co_await channel_.receive();
  // Room was made: the first signal waiting for it moves up.
  while (!channel_.closed() && channel_.size() < channel_.capacity() && waiting() > 0) {
    std::deque<Signal>& from = urgent_.empty() ? rest_ : urgent_;
    channel_.trySend(std::move(from.front()));
    from.pop_front();
    backlog_.end();
  }
  co_return signal;
}

void SignalQueue::close() {
  channel_.close();
  urgent_.clear();
  rest_.clear();
}

void Client::deliver(SignalQueue& queue, Signal signal) const {
  const bool urgent =
      signal.sender == kDaemonName || (!signal.sender.empty() && signal.sender == owner_);
  queue.push(std::move(signal), urgent);
}

Task<void> Client::route(std::shared_ptr<SignalQueue> queue) {
  std::shared_ptr<Client> self = shared_from_this();
  while (std::optional<Signal> signal = co_await queue->receive()) {
    // Not from Mutter, yet trusted: the daemon alone can send it (see isOwnerChange). Every other
    // signal of the daemon is foreign like any other.
    if (isOwnerChange(*signal)) {
      ownerChanged(*signal->body[1].string(), *signal->body[2].string());
      continue;
    }
    const std::string name = fullName(*signal);
    if (!co_await fromMutter(signal->sender)) {
      log::warn("signal not from mutter dropped", {{"sender", signal->sender}, {"name", name}});
      continue;
    }
    if (name == kClosedName) {
      // A restarted Mutter numbers its sessions from the start again: the path names a session
      // only together with the owner that recorded it.
      auto found = onClosed_.find(signal->path);
      if (found == onClosed_.end() || found->second.owner != signal->sender) continue;
      std::function<void()> callback = std::move(found->second.callback);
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

void Client::ownerChanged(const std::string& former, const std::string& current) {
  owner_ = current;
  if (former.empty()) return;
  // Everything of the former owner is taken out before any callback runs, since a callback may
  // come back into the client.
  std::vector<std::function<void()>> callbacks;
  for (auto it = onClosed_.begin(); it != onClosed_.end();) {
    if (it->second.owner != former) {
      ++it;
      continue;
    }
    callbacks.push_back(std::move(it->second.callback));
    it = onClosed_.erase(it);
  }
  std::vector<tarvine::CancelToken> left;
  for (auto [it, end] = waiting_.equal_range(former); it != end; ++it) left.push_back(it->second);
  for (const tarvine::CancelToken& token : left) token.cancel();
  for (const std::function<void()>& callback : callbacks) callback();
}

Task<Result<std::string>> Client::nameOwner() {
  std::shared_ptr<Client> self = shared_from_this();
  // Built outside the co_await: GCC 12 miscompiles braced temporaries inside one.
  Target daemon{kDaemonName, kDaemonPath, kDaemonInterface, kGetNameOwner};
  std::vector<Value> args{Value::string(kScreenCastName)};
  auto reply = co_await conn_->call(std::move(daemon), std::move(args));
  if (!reply) co_return tarvine::fail(reply.error());
  if (reply->size() != 1 || !(*reply)[0].string())
    co_return tarvine::fail(tarvine::Error("GetNameOwner: unexpected reply"));
  co_return *(*reply)[0].string();
}

Task<bool> Client::fromMutter(std::string sender) {
  std::shared_ptr<Client> self = shared_from_this();
  if (!sender.empty() && sender == owner_) co_return true;
  Result<std::string> owner = co_await nameOwner();
  if (!owner) co_return false;
  owner_ = *owner;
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

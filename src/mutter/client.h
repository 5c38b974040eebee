// Client: the service's one link to Mutter's screen-cast and display-configuration services.
//
// It subscribes to Mutter's two screen-cast signals, checks that each signal really comes from the
// current owner of Mutter's screen-cast name, and routes them on one task of its own: a session's
// Closed runs the callback its recording left, a stream's node id goes to the recording waiting
// for it. Listing monitors and recording are further operations of the same client.
//
// It also follows the owner of Mutter's screen-cast name through the bus daemon's notices. A
// Mutter that leaves the bus takes its sessions along without a word, so when the owner that
// recorded a session goes, the session's callback runs as if Mutter had sent Closed, and a
// recording of that owner still waiting for node ids ends at once.
//
// State lives on the loop. The tables and the cached owner are only read or changed between two
// suspension points, never across a bus call, a queue operation or a callback, so a callback may
// call back into the client (Stop) without harm.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/memory.h"
#include "base/task.h"
#include "bus/connection.h"
#include "mutter/session.h"

namespace Mutter {

// How many signals wait in the routing task's queue; more wait behind it for room.
inline constexpr std::size_t kSignalQueueCapacity = 32;
// How many signals waiting behind the queue make a burst whose memory is given back once they are
// all routed.
inline constexpr std::size_t kSignalBurst = 1024;

// The one deadline of a recording for all node ids, counted from Mutter's answer to Start.
inline constexpr std::chrono::microseconds kNodeDeadline = std::chrono::seconds(10);

// The routing task's queue: a channel of fixed capacity and, behind it, the signals waiting for
// room. Pushing never waits and never drops a signal, so the connection can hand over every signal
// as it reads it. Those pushed as urgent go ahead of the others waiting, in the order they came.
// State lives on the loop.
class SignalQueue {
 public:
  explicit SignalQueue(std::size_t capacity = kSignalQueueCapacity) : channel_(capacity) {}

  void push(tarvine::bus::Signal signal, bool urgent);
  // The next signal; nullopt once the queue is closed and empty.
  tarvine::Task<std::optional<tarvine::bus::Signal>> receive();
  // Nothing more is accepted; what waits behind the channel is dropped.
  void close();
  // How many signals wait behind the channel.
  std::size_t waiting() const { return urgent_.size() + rest_.size(); }

 private:
  tarvine::Channel<tarvine::bus::Signal> channel_;
  std::deque<tarvine::bus::Signal> urgent_, rest_;
  tarvine::Burst backlog_{kSignalBurst};
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Subscribes to Mutter's signals and to the daemon's notices of a new owner of Mutter's
  // screen-cast name, each rule waiting for the bus daemon's answer, and starts the routing task.
  // The first failing rule ends it with that error, and then nothing is routed.
  // The client never closes `conn`.
  static tarvine::Task<tarvine::Result<std::shared_ptr<Client>>> New(
      std::shared_ptr<tarvine::bus::Connection> conn);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The connectors of every active monitor, each once, in the order Mutter's display
  // configuration lists them; errNoMonitors instead of an empty list.
  tarvine::Task<tarvine::Result<std::vector<std::string>>> ActiveConnectors(
      tarvine::CancelToken token);

  // Has Mutter record every connector, in order, with `cursorMode` passed on unchecked, and waits
  // for each stream's node id. On success the session is started and `onClosed` runs once on the
  // routing task when Mutter ends it or leaves the bus, unless Stop comes first. On failure nothing
  // is left behind: a session that was created has been asked to stop, unless its Mutter left the
  // bus (errMutterLeft), and no callback or node-id queue remains.
  tarvine::Task<tarvine::Result<Session>> Record(tarvine::CancelToken token,
                                                 std::vector<std::string> connectors,
                                                 uint32_t cursorMode,
                                                 std::function<void()> onClosed);

  // Drops the session's callback, then asks Mutter to stop it; a session stopped here never calls
  // back, even when Mutter reports it closed afterwards.
  tarvine::Task<void> Stop(std::string path);

  // Asks Mutter to stop the session and leaves its callback alone. A failure is logged at DEBUG.
  tarvine::Task<void> stop(std::string path);

  // Removes a stream's node-id queue.
  void forget(const std::string& path);

  // Whether `sender` owns Mutter's screen-cast name. A sender equal to the cached owner costs
  // nothing; any other sender costs one question to the bus daemon, whose answer, when there is
  // one, becomes the cached owner.
  tarvine::Task<bool> fromMutter(std::string sender);

  // The routing task: takes signals from `queue` one at a time until it is closed.
  tarvine::Task<void> route(std::shared_ptr<SignalQueue> queue);

  // Hands a signal that reached the connection to the routing task's queue. Signals of the cached
  // owner of Mutter's name and of the bus daemon are urgent: a flood of foreign signals, each of
  // which costs the routing task a question to the daemon, cannot hold them back past a
  // recording's deadline.
  void deliver(SignalQueue& queue, tarvine::bus::Signal signal) const;

  // Reads one stream's parameters into `stream`: its position, whether Mutter gave one, its size.
  tarvine::Task<tarvine::Status> parameters(std::string streamPath, Stream& stream);

  // The wait of Record for node ids. Only tests shorten it.
  std::chrono::microseconds nodeDeadline = kNodeDeadline;

  // The number of node-id queues and of closed-callbacks held; for tests, which check that no
  // recording leaves anything behind.
  std::size_t addedCount() const { return added_.size(); }
  std::size_t onClosedCount() const { return onClosed_.size(); }

 private:
  // A session's closed-callback and the owner of Mutter's name that recorded the session, whose
  // leaving ends it.
  struct Watch {
    std::function<void()> callback;
    std::string owner;
  };

  explicit Client(std::shared_ptr<tarvine::bus::Connection> conn) : conn_(std::move(conn)) {}

  // The current owner of Mutter's screen-cast name, asked of the bus daemon.
  tarvine::Task<tarvine::Result<std::string>> nameOwner();
  // Handles the daemon's notice that Mutter's screen-cast name changed hands.
  void ownerChanged(const std::string& former, const std::string& current);

  std::shared_ptr<tarvine::bus::Connection> conn_;
  // Stream path -> the queue of the recording waiting for that stream's node id.
  std::map<std::string, std::shared_ptr<tarvine::Channel<uint32_t>>> added_;
  // Session path -> what to run when Mutter ends that session.
  std::map<std::string, Watch> onClosed_;
  // Owner -> a token for each recording of that owner waiting for node ids, cancelled when the
  // owner leaves.
  std::multimap<std::string, tarvine::CancelToken> waiting_;
  // The unique name last learned as owner of Mutter's screen-cast name; empty until then, and
  // again while nobody owns it.
  std::string owner_;
};

}  // namespace Mutter

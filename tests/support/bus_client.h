// A raw sd-bus peer for tests: it calls, serves and listens like any other connection on the bus
// and knows nothing of the service under test. Everything is pumped on the calling thread, so one
// test can drive several clients (say a fake frontend and a fake Mutter) at once with processUntil;
// every wait has a deadline.
#pragma once

#include <gtest/gtest-printers.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <type_traits>

namespace tarvine::test {

using Timeout = std::chrono::milliseconds;
inline constexpr Timeout kCallTimeout{5000};

// Appends a message's arguments; an empty Builder appends none.
using Builder = std::function<void(sd_bus_message*)>;

// One reference to an sd-bus message.
class Message {
 public:
  Message() = default;
  // Takes a reference of its own to `m`.
  explicit Message(sd_bus_message* m);
  Message(const Message& other) : Message(other.m_) {}
  Message(Message&& other) noexcept;
  Message& operator=(Message other) noexcept;
  ~Message();

  sd_bus_message* get() const { return m_; }
  explicit operator bool() const { return m_ != nullptr; }

  uint8_t type() const;  // SD_BUS_MESSAGE_METHOD_CALL, ..._SIGNAL, ...
  std::string path() const;
  std::string interface() const;
  std::string member() const;
  std::string sender() const;
  std::string destination() const;
  std::string signature() const;  // of the body
  bool expectReply() const;
  bool isSignal(const char* interface, const char* member) const;
  bool isMethodCall(const char* interface, const char* member) const;

 private:
  sd_bus_message* m_ = nullptr;
};
std::ostream& operator<<(std::ostream& out, const Message& message);

// An error reply (name and text), or a local failure to send (an sd-bus errno name).
struct CallError {
  std::string name;
  std::string message;
};
std::ostream& operator<<(std::ostream& out, const CallError& error);

using Reply = std::expected<Message, CallError>;
using Sent = std::expected<void, CallError>;

// Lets gtest print results of this kind readably, e.g. in EXPECT_EQ(client.requestName(n), 1u).
template <class T>
void PrintTo(const std::expected<T, CallError>& result, std::ostream* out) {
  if (!result) {
    *out << "error " << result.error();
  } else if constexpr (std::is_void_v<T>) {
    *out << "success";
  } else {
    *out << ::testing::PrintToString(*result);
  }
}

// A call whose reply is still to come; it completes while its client is pumped.
class PendingCall {
 public:
  PendingCall();
  PendingCall(PendingCall&&) noexcept;
  PendingCall& operator=(PendingCall&&) noexcept;
  ~PendingCall();  // forgets the call; a later reply is dropped

  bool done() const;
  // The reply or error; only valid once done().
  const Reply& result() const;

 private:
  friend class BusClient;
  struct State;
  std::unique_ptr<State> state_;
};

class BusClient {
 public:
  // Handles a method call at an exported path. Returns false to leave the call to sd-bus, which
  // answers it as it would for a path without methods (UnknownMethod, built-in Introspect).
  // Returning true without replying keeps the call unanswered (a peer that hangs); keep the
  // Message to reply later.
  using Handler = std::function<bool(const Message& call)>;
  using MessagePredicate = std::function<bool(const Message&)>;

  // Connects to `address` and waits (at most 5 seconds) for the daemon's Hello reply.
  // Throws std::runtime_error when that fails.
  explicit BusClient(const std::string& address);
  ~BusClient();
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  sd_bus* bus() const { return bus_.get(); }
  std::string uniqueName() const;
  // Leaves the bus; every later call fails.
  void close();

  // A blocking call; the client's own exports are served while it waits.
  Reply call(const std::string& destination, const std::string& path, const std::string& interface,
             const std::string& member, const Builder& args = {}, Timeout timeout = kCallTimeout);
  PendingCall callAsync(const std::string& destination, const std::string& path,
                        const std::string& interface, const std::string& member,
                        const Builder& args = {}, Timeout timeout = kCallTimeout);
  // Sends a call flagged as expecting no reply, then makes a Ping round trip to the same
  // destination. The destination handles messages from one sender in order, so a reply it sent
  // while handling the call has arrived before the Ping's. Fails if one did or the Ping failed.
  Sent callNoReply(const std::string& destination, const std::string& path,
                   const std::string& interface, const std::string& member,
                   const Builder& args = {}, Timeout timeout = kCallTimeout);

  // The daemon's raw reply code: 1 primary owner, 2 queued, 3 exists, 4 already owner.
  std::expected<uint32_t, CallError> requestName(const std::string& name, uint32_t flags = 0);
  // Asks the daemon for the signals `rule` names and waits for its answer.
  Sent addMatch(const std::string& rule);
  Sent emitSignal(const std::string& path, const std::string& interface, const std::string& member,
                  const Builder& args = {});

  // Every signal that reaches the connection (the daemon's own, unicast ones and the synthetic
  // org.freedesktop.DBus.Local.Disconnected included) is kept until a wait takes it. Returns and
  // removes the oldest kept signal that matches, waiting for one until the deadline.
  std::optional<Message> waitSignal(const MessagePredicate& matches, Timeout timeout);

  // Serves method calls to exactly `path` with `handler`, replacing an earlier handler there.
  void exportHandler(const std::string& path, Handler handler);
  void unexport(const std::string& path);

  // Pumps the connection for the whole of `timeout`.
  void process(Timeout timeout);
  // Pumps the connection until `done` holds or the deadline passes; returns `done()`.
  bool processUntil(const std::function<bool()>& done, Timeout timeout);

 private:
  struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
  };
  struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
  };
  using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;
  struct Export {
    Handler handler;
    SlotPtr slot;
  };

  static int onMessage(sd_bus_message* m, void* self, sd_bus_error* error);
  static int onCall(sd_bus_message* m, void* exported, sd_bus_error* error);

  std::unique_ptr<sd_bus, BusUnref> bus_;
  SlotPtr filter_;
  std::map<std::string, std::unique_ptr<Export>> exports_;
  std::deque<Message> signals_;
  std::map<uint64_t, Message> strayReplies_;  // by cookie of the no-reply call they answer
  std::set<uint64_t> noReplyCookies_;
};

// Replies to `call` with the arguments `args` appends. Like any well-behaved peer, sends nothing
// when the call expects no reply.
Sent reply(const Message& call, const Builder& args = {});
Sent replyError(const Message& call, const std::string& name, const std::string& text);

// Pumps all `clients` until `done` holds or the deadline passes; returns `done()`.
bool processUntil(std::initializer_list<BusClient*> clients, const std::function<bool()>& done,
                  Timeout timeout);

}  // namespace tarvine::test

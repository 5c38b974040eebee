/*
 * Implements the test bus peer: a BusClient owns one sd-bus connection, a filter that keeps every
 * signal and any reply to a no-reply call, and a map of exported paths whose handlers run from
 * sd-bus's object callback. Calls are built by newCall and sent asynchronously with a PendingCall,
 * whose heap State receives the reply in onReply; the blocking call pumps until that State is
 * filled. Nothing runs on its own: messages, replies and export handlers are dispatched only
 * inside processUntil, which loops sd_bus_process over the given clients and sleeps in ppoll until
 * the nearest bus timeout or the deadline. Message wraps a reference-counted sd_bus_message, and
 * the free reply helpers answer a call through the bus it arrived on.
 */
#include "support/bus_client.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tarvine::test {
namespace {

using Clock = std::chrono::steady_clock;

// Lets MessagePtr drop the reference a new-message call returns, on every return path.
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

uint64_t usec(Timeout timeout) {
  // sd-bus takes timeouts in microseconds: 5000ms becomes 5000000.
  return std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
}

std::string text(const char* s) {
  // sd-bus getters return null for absent fields; mapping null to "" avoids building a std::string
  // from a null pointer.
  return s != nullptr ? s : "";
}

// Turns a negative errno return into an sd-bus error name and text; both are copied before the
// sd_bus_error is freed.
CallError errnoError(int r) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_error_set_errno(&error, r);
  CallError out{text(error.name), text(error.message)};
  sd_bus_error_free(&error);
  return out;
}

// Serves both method returns and error replies; only an error becomes unexpected, and Message(m)
// takes its own reference so the reply outlives the callback.
Reply fromReply(sd_bus_message* m) {
  if (sd_bus_message_is_method_error(m, nullptr)) {
    const sd_bus_error* error = sd_bus_message_get_error(m);
    return std::unexpected(CallError{text(error->name), text(error->message)});
  }
  return Message(m);
}

const char* orNull(const std::string& s) {
  // sd-bus treats a null destination or interface as absent, so an empty string leaves the field
  // out instead of sending "".
  return s.empty() ? nullptr : s.c_str();
}

// A new method call with its arguments, or the reason there is none.
std::expected<MessagePtr, CallError> newCall(sd_bus* bus, const std::string& destination,
                                             const std::string& path, const std::string& interface,
                                             const std::string& member, const Builder& args) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, orNull(destination), path.c_str(),
                                         orNull(interface), member.c_str());
  if (r < 0) return std::unexpected(errnoError(r));
  // Wrapped before the builder runs, so the message is released even if the builder throws.
  MessagePtr call(m);
  if (args) args(m);
  return call;
}

Sent sendAndFlush(sd_bus* bus, sd_bus_message* m, uint64_t* cookie = nullptr) {
  // `cookie`, when given, receives the serial number that any reply will carry; that is how
  // callNoReply recognises a reply to its call.
  int r = sd_bus_send(bus, m, cookie);
  // The flush writes the message out now instead of leaving it queued until the next round of
  // processing.
  if (r >= 0) r = sd_bus_flush(bus);
  if (r < 0) return std::unexpected(errnoError(r));
  return {};
}

}  // namespace

// ---- Message

Message::Message(sd_bus_message* m) : m_(m != nullptr ? sd_bus_message_ref(m) : nullptr) {}
// A moved-from Message holds null, which every accessor below treats as empty.
Message::Message(Message&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
// Taking the argument by value serves both copy and move assignment; the old pointer leaves with
// `other`.
Message& Message::operator=(Message other) noexcept {
  std::swap(m_, other.m_);
  return *this;
}
Message::~Message() {
  sd_bus_message_unref(m_);
}

uint8_t Message::type() const {
  uint8_t type = 0;
  // Stays 0 for an empty Message, which operator<< prints as "invalid".
  if (m_ != nullptr) sd_bus_message_get_type(m_, &type);
  return type;
}
std::string Message::path() const {
  return m_ ? text(sd_bus_message_get_path(m_)) : "";
}
std::string Message::interface() const {
  return m_ ? text(sd_bus_message_get_interface(m_)) : "";
}
std::string Message::member() const {
  return m_ ? text(sd_bus_message_get_member(m_)) : "";
}
std::string Message::sender() const {
  return m_ ? text(sd_bus_message_get_sender(m_)) : "";
}
std::string Message::destination() const {
  return m_ ? text(sd_bus_message_get_destination(m_)) : "";
}
std::string Message::signature() const {
  // The second argument asks for the signature of the whole body, not just from the current read
  // position.
  return m_ ? text(sd_bus_message_get_signature(m_, 1)) : "";
}
bool Message::expectReply() const {
  return m_ && sd_bus_message_get_expect_reply(m_) > 0;
}
bool Message::isSignal(const char* interface, const char* member) const {
  return m_ && sd_bus_message_is_signal(m_, interface, member) > 0;
}
bool Message::isMethodCall(const char* interface, const char* member) const {
  return m_ && sd_bus_message_is_method_call(m_, interface, member) > 0;
}

std::ostream& operator<<(std::ostream& out, const Message& message) {
  // Indexed by the message type value; any type past the table's five entries prints "unknown".
  static constexpr const char* kTypes[] = {"invalid", "method call", "method return", "error",
                                           "signal"};
  uint8_t type = message.type();
  out << (type < std::size(kTypes) ? kTypes[type] : "unknown") << " sender=" << message.sender()
      << " destination=" << message.destination() << " path=" << message.path()
      << " interface=" << message.interface() << " member=" << message.member()
      << " signature=" << message.signature();
  // Only error replies have an error name to show.
  if (type == SD_BUS_MESSAGE_METHOD_ERROR) {
    out << " error=" << text(sd_bus_message_get_error(message.get())->name);
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const CallError& error) {
  return out << error.name << ": " << error.message;
}

// ---- PendingCall

struct PendingCall::State {
  // Empty until onReply or a local failure fills it; done() tests exactly this.
  std::optional<Reply> result;
  // Destroying the slot removes the reply callback, so a PendingCall dropped early gets no
  // callback into its freed State.
  std::unique_ptr<sd_bus_slot, decltype(&sd_bus_slot_unref)> slot{nullptr, &sd_bus_slot_unref};

  static int onReply(sd_bus_message* m, void* state, sd_bus_error*) {
    static_cast<State*>(state)->result = fromReply(m);
    // Returning 1 tells sd-bus the reply has been handled.
    return 1;
  }
};

// State lives on the heap so its address, given to sd-bus as callback data, stays fixed when the
// PendingCall is moved.
PendingCall::PendingCall() : state_(std::make_unique<State>()) {}
PendingCall::PendingCall(PendingCall&&) noexcept = default;
PendingCall& PendingCall::operator=(PendingCall&&) noexcept = default;
PendingCall::~PendingCall() = default;

bool PendingCall::done() const {
  return state_ && state_->result.has_value();
}
const Reply& PendingCall::result() const {
  // Dereferences without a check; call it only after done().
  return *state_->result;
}

// ---- BusClient

BusClient::BusClient(const std::string& address) {
  auto check = [](int r, const char* what) {
    // sd-bus returns negative errno values, hence strerror(-r).
    if (r < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(-r));
  };
  sd_bus* bus = nullptr;
  check(sd_bus_new(&bus), "sd_bus_new");
  // Owned before any further check, so a throw from a later step still frees the connection.
  bus_.reset(bus);
  check(sd_bus_set_address(bus, address.c_str()), "sd_bus_set_address");
  check(sd_bus_set_bus_client(bus, 1), "sd_bus_set_bus_client");
  // Bounds the few calls sd-bus makes on its own.
  check(sd_bus_set_method_call_timeout(bus, usec(kCallTimeout)), "sd_bus_set_method_call_timeout");
  sd_bus_slot* filter = nullptr;
  check(sd_bus_add_filter(bus, &filter, &BusClient::onMessage, this), "sd_bus_add_filter");
  filter_.reset(filter);
  check(sd_bus_start(bus), ("connect to " + address).c_str());
  // sd_bus_start sends Hello; pumping waits for the daemon's reply and stops early if the
  // connection closes.
  processUntil([bus] { return sd_bus_is_ready(bus) > 0 || sd_bus_is_open(bus) <= 0; },
               std::chrono::seconds(5));
  if (sd_bus_is_ready(bus) <= 0) {
    throw std::runtime_error("no Hello reply from the bus at " + address + " within 5 seconds");
  }
}

BusClient::~BusClient() = default;

std::string BusClient::uniqueName() const {
  const char* name = nullptr;
  // Returns "" until Hello has completed, because no unique name has been assigned before then.
  if (sd_bus_is_ready(bus_.get()) <= 0 || sd_bus_get_unique_name(bus_.get(), &name) < 0) return "";
  return name;
}

void BusClient::close() {
  // Flushes first so messages still queued are written before the connection closes.
  sd_bus_flush(bus_.get());
  sd_bus_close(bus_.get());
}

int BusClient::onMessage(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* client = static_cast<BusClient*>(self);
  Message message(m);
  uint8_t type = message.type();
  uint64_t cookie = 0;
  if (type == SD_BUS_MESSAGE_SIGNAL) {
    // Signals are kept whether or not anyone waits; waitSignal later removes the ones it matches.
    client->signals_.push_back(std::move(message));
  } else if ((type == SD_BUS_MESSAGE_METHOD_RETURN || type == SD_BUS_MESSAGE_METHOD_ERROR) &&
             sd_bus_message_get_reply_cookie(m, &cookie) >= 0 &&
             client->noReplyCookies_.contains(cookie)) {
    client->strayReplies_.emplace(cookie, std::move(message));
  }
  // Returning 0 never consumes the message, so reply callbacks and exported handlers still receive
  // it.
  return 0;
}

int BusClient::onCall(sd_bus_message* m, void* exported, sd_bus_error*) {
  // A handler returning false gives 0, letting sd-bus answer as it would for a path without
  // methods.
  return static_cast<Export*>(exported)->handler(Message(m)) ? 1 : 0;
}

PendingCall BusClient::callAsync(const std::string& destination, const std::string& path,
                                 const std::string& interface, const std::string& member,
                                 const Builder& args, Timeout timeout) {
  PendingCall pending;
  auto call = newCall(bus_.get(), destination, path, interface, member, args);
  if (!call) {
    // A call that cannot even be built returns already done, so call() returns its error without
    // pumping.
    pending.state_->result = std::unexpected(call.error());
    return pending;
  }
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_call_async(bus_.get(), &slot, call->get(), &PendingCall::State::onReply,
                            pending.state_.get(), usec(timeout));
  if (r >= 0) {
    pending.state_->slot.reset(slot);
    r = sd_bus_flush(bus_.get());
  }
  // A result already set is kept; otherwise a failure to queue or flush becomes the call's error.
  if (r < 0 && !pending.done()) pending.state_->result = std::unexpected(errnoError(r));
  return pending;
}

Reply BusClient::call(const std::string& destination, const std::string& path,
                      const std::string& interface, const std::string& member, const Builder& args,
                      Timeout timeout) {
  PendingCall pending = callAsync(destination, path, interface, member, args, timeout);
  // sd-bus answers a call that timed out itself; the margin only guards against a stuck loop.
  if (!processUntil([&] { return pending.done(); }, timeout + std::chrono::seconds(1))) {
    // Reached only when pumping ran past sd-bus's own timeout; the name is empty because no error
    // reply exists.
    return std::unexpected(CallError{"", "no answer to " + member + " in time"});
  }
  return pending.result();
}

Sent BusClient::callNoReply(const std::string& destination, const std::string& path,
                            const std::string& interface, const std::string& member,
                            const Builder& args, Timeout timeout) {
  auto message = newCall(bus_.get(), destination, path, interface, member, args);
  if (!message) return std::unexpected(message.error());
  // Sets the no-reply flag, so a peer that honours it sends nothing back.
  int r = sd_bus_message_set_expect_reply(message->get(), 0);
  if (r < 0) return std::unexpected(errnoError(r));
  uint64_t cookie = 0;
  if (auto sent = sendAndFlush(bus_.get(), message->get(), &cookie); !sent) return sent;
  // Recorded right after the send and before any pumping, so the filter keeps every reply bearing
  // this cookie in strayReplies_.
  noReplyCookies_.insert(cookie);

  // Pumping for this Ping also lets the filter collect any reply that the earlier call provoked.
  auto ping = call(destination, "/", "org.freedesktop.DBus.Peer", "Ping", {}, timeout);
  if (!ping) {
    return std::unexpected(
        CallError{ping.error().name, "Ping after " + member + " failed: " + ping.error().message});
  }
  // Checked only after the Ping's reply, since any stray reply came before it.
  if (auto stray = strayReplies_.find(cookie); stray != strayReplies_.end()) {
    std::ostringstream what;
    what << "a reply came to " << member << ", which expected none: " << stray->second;
    return std::unexpected(CallError{"", what.str()});
  }
  return {};
}

std::expected<uint32_t, CallError> BusClient::requestName(const std::string& name, uint32_t flags) {
  auto reply =
      call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
           [&](sd_bus_message* m) { sd_bus_message_append(m, "su", name.c_str(), flags); });
  if (!reply) return std::unexpected(reply.error());
  uint32_t code = 0;
  // RequestName answers with a single uint32.
  int r = sd_bus_message_read(reply->get(), "u", &code);
  if (r < 0) return std::unexpected(errnoError(r));
  return code;
}

Sent BusClient::addMatch(const std::string& rule) {
  // Every signal that arrives is kept by the filter, so the daemon's side of the rule is all
  // there is to it.
  auto reply =
      call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
           [&](sd_bus_message* m) { sd_bus_message_append(m, "s", rule.c_str()); });
  if (!reply) return std::unexpected(reply.error());
  return {};
}

Sent BusClient::emitSignal(const std::string& path, const std::string& interface,
                           const std::string& member, const Builder& args) {
  sd_bus_message* m = nullptr;
  int r =
      sd_bus_message_new_signal(bus_.get(), &m, path.c_str(), interface.c_str(), member.c_str());
  if (r < 0) return std::unexpected(errnoError(r));
  MessagePtr signal(m);
  if (args) args(m);
  return sendAndFlush(bus_.get(), m);
}

std::optional<Message> BusClient::waitSignal(const MessagePredicate& matches, Timeout timeout) {
  std::optional<Message> found;
  size_t checked = 0;  // signals already looked at and left for others
  processUntil(
      [&] {
        // `checked` persists across rounds, so each kept signal is tested once per wait; signals
        // that arrive later are appended and examined in the next round.
        for (; checked < signals_.size(); ++checked) {
          if (matches(signals_[checked])) {
            found = std::move(signals_[checked]);
            // Erasing the match keeps the remaining signals in arrival order for later waits.
            signals_.erase(signals_.begin() + checked);
            return true;
          }
        }
        return false;
      },
      timeout);
  // Empty when the deadline passed without a match; unmatched signals stay kept.
  return found;
}

void BusClient::exportHandler(const std::string& path, Handler handler) {
  // Dropping the old Export first releases its slot, so only the new handler stays registered at
  // this path.
  unexport(path);
  auto exported = std::make_unique<Export>();
  exported->handler = std::move(handler);
  sd_bus_slot* slot = nullptr;
  // The Export's address goes to sd-bus as callback data; it lives in a unique_ptr, so changes to
  // the map never move it.
  int r = sd_bus_add_object(bus_.get(), &slot, path.c_str(), &BusClient::onCall, exported.get());
  if (r < 0) throw std::runtime_error("cannot export " + path + ": " + std::strerror(-r));
  exported->slot.reset(slot);
  // The slot inside Export ties the sd-bus registration to this map entry; unexport erases both
  // together.
  exports_[path] = std::move(exported);
}

void BusClient::unexport(const std::string& path) {
  exports_.erase(path);
}

void BusClient::process(Timeout timeout) {
  // The condition never holds, so this pumps until the deadline.
  processUntil([] { return false; }, timeout);
}

bool BusClient::processUntil(const std::function<bool()>& done, Timeout timeout) {
  return test::processUntil({this}, done, timeout);
}

// ---- free functions

Sent reply(const Message& call, const Builder& args) {
  // Replying to a call that expects no reply counts as success without sending anything.
  if (!call.expectReply()) return {};
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_return(call.get(), &m);
  if (r < 0) return std::unexpected(errnoError(r));
  MessagePtr answer(m);
  if (args) args(m);
  // Sent on the bus the call arrived on, which belongs to the client that received it.
  return sendAndFlush(sd_bus_message_get_bus(call.get()), m);
}

Sent replyError(const Message& call, const std::string& name, const std::string& text) {
  // The "%s" format keeps a '%' in the text from being read as a conversion.
  int r = sd_bus_reply_method_errorf(call.get(), name.c_str(), "%s", text.c_str());
  if (r >= 0) r = sd_bus_flush(sd_bus_message_get_bus(call.get()));
  if (r < 0) return std::unexpected(errnoError(r));
  return {};
}

bool processUntil(std::initializer_list<BusClient*> clients, const std::function<bool()>& done,
                  Timeout timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    // Dispatch everything already buffered before sleeping.
    for (bool progressed = true; progressed;) {
      progressed = false;
      for (BusClient* client : clients) {
        // Each client gets one sd_bus_process per round, and rounds repeat while any client made
        // progress; done is checked after every step, so the caller returns as soon as its
        // condition holds.
        if (sd_bus_process(client->bus(), nullptr) > 0) progressed = true;
        if (done()) return true;
      }
    }
    // Also covers an empty client list, for which the loop above never calls done.
    if (done()) return true;
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;

    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // sd_bus_get_timeout reports an absolute CLOCK_MONOTONIC time in microseconds, so the deadline
    // is put on that scale: 2s left at now 10000000 gives wakeUsec 12000000.
    uint64_t nowUsec = now.tv_sec * 1000000ULL + now.tv_nsec / 1000;
    uint64_t wakeUsec =
        nowUsec + std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    std::vector<pollfd> fds;
    for (BusClient* client : clients) {
      sd_bus* bus = client->bus();
      // Closed connections are skipped; with none left, ppoll only sleeps until the wake time.
      if (sd_bus_is_open(bus) <= 0) continue;
      int fd = sd_bus_get_fd(bus);
      int events = sd_bus_get_events(bus);
      if (fd < 0 || events < 0) continue;
      fds.push_back({fd, static_cast<short>(events), 0});
      uint64_t until = 0;
      // UINT64_MAX means the bus has no timeout pending.
      if (sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX) {
        wakeUsec = std::min(wakeUsec, until);
      }
    }
    // A bus timeout already past gives a zero wait, so ppoll only checks readiness and processing
    // resumes at once.
    uint64_t waitUsec = wakeUsec > nowUsec ? wakeUsec - nowUsec : 0;
    timespec wait{static_cast<time_t>(waitUsec / 1000000),
                  static_cast<long>(waitUsec % 1000000 * 1000)};
    // The result is ignored: readiness, timeout and interruption all lead back to processing and a
    // fresh deadline check.
    ppoll(fds.data(), fds.size(), &wait, nullptr);
  }
}

}  // namespace tarvine::test

/*
 * Implements Connection over sd-bus. openSession or open builds the sd_bus, and start attaches it
 * to the current loop and installs one filter, onMessage, that sees every incoming message. Method
 * calls go to dispatch, which answers Peer and default introspection itself and otherwise spawns
 * serve to run the exported handler and send its answer; signals go to the sink; other messages
 * are left to sd-bus. An outgoing call parks a PendingCall in the caller's coroutine frame, listed
 * in pending_, until onReply, a cancel token or close() finishes it. close() caches its result and
 * the destructor runs it, so pending calls and the signal sink are ended there too.
 */
#include "bus/connection.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>

#include <cstring>
#include <set>
#include <utility>

#include "base/loop.h"
#include "bus/message.h"

namespace tarvine::bus {
namespace {

// Standard D-Bus interface and error names used in replies; the Peer interface is answered for any
// path, exported or not.
constexpr const char* kPeer = "org.freedesktop.DBus.Peer";
constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char* kUnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";

// Addresses a method of the bus daemon itself, as used by addMatch and requestName.
Target daemon(std::string member) {
  return {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          std::move(member)};
}

// sd-bus returns failures as negative errno values, so the sign is flipped before the lookup:
// -EINVAL gives "Invalid argument".
Error systemError(int negativeErrno) {
  return Error(std::strerror(-negativeErrno));
}

// Owns one reference to a message and drops it on destruction; a moved-from wrapper holds null.
// Callers that create a message wrap it and then drop the creation reference, so the wrapper ends
// up holding the only one.
struct MessageRef {
  sd_bus_message* m;
  explicit MessageRef(sd_bus_message* msg) : m(sd_bus_message_ref(msg)) {}
  MessageRef(MessageRef&& o) noexcept : m(std::exchange(o.m, nullptr)) {}
  MessageRef(const MessageRef&) = delete;
  ~MessageRef() { sd_bus_message_unref(m); }
};

// Turns a possibly null C string from sd-bus into a string, null becoming empty.
std::string text(const char* s) {
  return s ? s : "";
}

std::string unknownMethod(std::string_view member) {
  return "Unknown / invalid method '" + std::string(member) + "'";
}

// Does nothing when the caller flagged the call as needing no reply. An empty message is passed as
// null, so the error reply then carries only its name.
void sendError(sd_bus_message* call, const std::string& name, const std::string& message) {
  if (!sd_bus_message_get_expect_reply(call)) return;
  sd_bus_error e =
      SD_BUS_ERROR_MAKE_CONST(name.c_str(), message.empty() ? nullptr : message.c_str());
  sd_bus_reply_method_error(call, &e);
}

// Builds a method return from `values`. If appending fails, the half-built reply is dropped and a
// Failed error with the append error's text is sent instead, so the caller still gets an answer. A
// null bus in sd_bus_send sends on the reply's own bus.
void sendValues(sd_bus_message* call, std::span<const Value> values) {
  if (!sd_bus_message_get_expect_reply(call)) return;
  sd_bus_message* reply = nullptr;
  if (sd_bus_message_new_method_return(call, &reply) < 0) return;
  if (auto appended = append(reply, values); !appended) {
    sd_bus_message_unref(reply);
    sendError(call, kFailed, appended.error().message());
    return;
  }
  sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
}

// Converts an error reply into an Error named after it; the text falls back to the name when the
// reply has no message, and both are empty when the reply carries no error at all.
Error replyError(sd_bus_message* reply) {
  const sd_bus_error* e = sd_bus_message_get_error(reply);
  std::string name = text(e ? e->name : nullptr);
  std::string message = text(e ? e->message : nullptr);
  return Error(message.empty() ? name : message, name);
}

// Runs one incoming call's handler and answers it, on a task of its own.
Task<void> serve(MessageRef call, Handler handler, Call args, std::shared_ptr<Connection> conn,
                 Burst& inFlight) {
  // begin and end bracket only the handler's run, so callsInFlight counts tasks still waiting on
  // their handler, not ones sending their answer.
  inFlight.begin();
  Reply reply = co_await handler(std::move(args));
  inFlight.end();
  if (reply) {
    sendValues(call.m, *reply);
  } else {
    const Error& err = reply.error();
    sendError(call.m, err.name().empty() ? kFailed : err.name(), err.message());
  }
  (void)conn;  // keeps the connection, and so `inFlight`, alive until the answer is sent
}

}  // namespace

// A method call waiting for its reply in the frame of Connection::call.
struct Connection::PendingCall {
  // Its address is both the userdata of the sd-bus slot and the key in pending_, so the object
  // must stay where it is, in the coroutine frame, while either refers to it.
  explicit PendingCall(Connection* c) : conn(c) {}
  Connection* conn;
  sd_bus_slot* slot = nullptr;
  std::optional<Reply> result;
  std::coroutine_handle<> waiter;
  Registration cancel;

  // Unrefs the slot, which cancels the outstanding call if no reply came, and removes itself from
  // pending_ so that close() never finishes a call whose frame is already gone.
  ~PendingCall() {
    sd_bus_slot_unref(slot);
    conn->pending_.erase(this);
  }
  // The reply, the cancel token and close() all end the call here, and each step disables another
  // source: dropping the slot keeps a later reply away, resetting the registration stops a later
  // cancel, and erasing from pending_ lets close()'s loop advance. The waiter is posted to the
  // loop, not resumed inline, so the coroutine does not run inside the sd-bus callback or close();
  // when nobody has suspended yet, await_ready sees the result instead.
  void finish(Reply r) {
    result = std::move(r);
    slot = sd_bus_slot_unref(slot);
    cancel.reset();
    conn->pending_.erase(this);
    if (waiter) Loop::current().post(waiter);
  }
  // An error reply becomes a failed Reply through replyError; otherwise every body value is read.
  // Returning 1 tells sd-bus the message was handled.
  static int onReply(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* p = static_cast<PendingCall*>(self);
    if (sd_bus_message_is_method_error(m, nullptr)) {
      p->finish(fail(replyError(m)));
    } else {
      p->finish(readAll(m));
    }
    return 1;
  }
  // Awaiting suspends only while no result is stored; the handle kept here is what finish posts.
  bool await_ready() const noexcept { return result.has_value(); }
  void await_suspend(std::coroutine_handle<> h) noexcept { waiter = h; }
  Reply await_resume() { return std::move(*result); }
};

struct Connection::Callbacks {
  // Static trampoline for sd_bus_add_filter; the userdata is the raw Connection pointer registered
  // in start.
  static int onMessage(sd_bus_message* m, void* self, sd_bus_error*) {
    return static_cast<Connection*>(self)->onMessage(m);
  }
};

Result<std::shared_ptr<Connection>> Connection::openSession() {
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_user(&bus); r < 0) return fail(systemError(r));
  // Hands its bus reference to start, which owns it from then on, on failure as well.
  return start(bus);
}

Result<std::shared_ptr<Connection>> Connection::open(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  // Each step runs only if the previous one succeeded; the first negative result is kept, the
  // unfinished bus is released and its errno is reported.
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    sd_bus_unref(bus);
    return fail(systemError(r));
  }
  return start(bus);
}

Result<std::shared_ptr<Connection>> Connection::start(sd_bus* bus) {
  // Built with new because the constructor is private. Once bus_ is set, an early return below
  // destroys conn, whose destructor closes and releases the bus.
  std::shared_ptr<Connection> conn(new Connection());
  conn->bus_ = bus;
  // Waits for authentication and the daemon's Hello, so that a bus that cannot be used fails here.
  const char* unique = nullptr;
  int r = sd_bus_get_unique_name(bus, &unique);
  // Attaches the bus to the current loop, so incoming calls, replies and signals are processed
  // there, then installs onMessage as a filter over every incoming message.
  if (r >= 0) r = sd_bus_attach_event(bus, Loop::current().event(), 0);
  if (r >= 0) r = sd_bus_add_filter(bus, nullptr, &Connection::Callbacks::onMessage, conn.get());
  if (r < 0) return fail(systemError(r));
  return conn;
}

// close() finishes pending calls and ends the signal sink before the bus is detached and released;
// its status is discarded here.
Connection::~Connection() {
  (void)close();
  sd_bus_detach_event(bus_);
  sd_bus_unref(bus_);
}

// Gives an empty string when sd-bus cannot report the unique name.
std::string Connection::uniqueName() const {
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(bus_, &unique) < 0) return {};
  return text(unique);
}

Task<Reply> Connection::call(Target target, std::vector<Value> args,
                             std::optional<CancelToken> token,
                             std::optional<std::chrono::microseconds> timeout) {
  // Fails at once, sending nothing, when the token is already cancelled.
  if (token && token->cancelled()) co_return fail(token->error());
  PendingCall pending(this);
  {
    // The message is dropped once sent: only its reply is waited for.
    sd_bus_message* m = nullptr;
    // An empty destination or interface is passed as null, meaning the call names none.
    auto orNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    int r =
        sd_bus_message_new_method_call(bus_, &m, orNull(target.destination), target.path.c_str(),
                                       orNull(target.interface), target.member.c_str());
    if (r < 0) co_return fail(systemError(r));
    // The wrapper takes its own reference and the creation reference is dropped at once, so the
    // message is released on every exit from this block, the append failure included.
    MessageRef message(m);
    sd_bus_message_unref(m);
    if (auto appended = append(message.m, args); !appended) co_return fail(appended.error());
    // Without a timeout the largest uint64_t is passed; with one, two seconds for example become
    // 2000000 microseconds.
    uint64_t usec = timeout ? static_cast<uint64_t>(timeout->count()) : UINT64_MAX;
    // Both the slot and the userdata point at `pending`, so onReply writes straight into this
    // frame.
    r = sd_bus_call_async(bus_, &pending.slot, message.m, &PendingCall::onReply, &pending, usec);
    if (r < 0) co_return fail(systemError(r));
  }
  // Listed only after the call is queued, so close() never finishes a call that was never sent.
  pending_.emplace(&pending, true);
  if (token) {
    PendingCall* p = &pending;
    // The token's error is captured now; a cancel finishes the call with it, and dropping the slot
    // keeps a later reply from arriving.
    pending.cancel = token->onCancel([p, err = token->error()] { p->finish(fail(err)); });
  }
  // Gives whichever of reply, cancel or close finished the call first.
  co_return co_await pending;
}

Task<Status> Connection::addMatch(std::string rule) {
  std::vector<Value> args{Value::string(std::move(rule))};
  Reply reply = co_await call(daemon("AddMatch"), std::move(args));
  // The daemon's reply values are ignored; only success or failure is reported.
  if (!reply) co_return fail(reply.error());
  co_return Status{};
}

Task<Result<uint32_t>> Connection::requestName(std::string name, uint32_t flags) {
  std::vector<Value> args{Value::string(std::move(name)), Value::uint32(flags)};
  Reply reply = co_await call(daemon("RequestName"), std::move(args));
  if (!reply) co_return fail(reply.error());
  // The reply must be exactly one uint32; an empty body or a string, for example, is an error.
  if (reply->size() != 1 || !(*reply)[0].uint32())
    co_return fail(Error("RequestName: unexpected reply"));
  co_return *(*reply)[0].uint32();
}

Status Connection::emitSignal(const std::string& path, const std::string& interface,
                              const std::string& member, std::span<const Value> args) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_signal(bus_, &m, path.c_str(), interface.c_str(), member.c_str());
  if (r < 0) return fail(systemError(r));
  MessageRef message(m);
  sd_bus_message_unref(m);
  // On an append failure the wrapper drops the half-built signal and the append error is returned
  // as it is.
  if (auto appended = append(message.m, args); !appended) return appended;
  if (r = sd_bus_send(bus_, message.m, nullptr); r < 0) return fail(systemError(r));
  return {};
}

Status Connection::close() {
  // A second close returns the cached first result without touching the bus again.
  if (closeResult_) return *closeResult_;
  // Queued output is flushed before closing; only the flush's error is kept.
  int r = sd_bus_flush(bus_);
  sd_bus_close(bus_);
  closeResult_ = r < 0 ? Status(fail(systemError(r))) : Status{};
  // The library forgets calls it can no longer answer; end them here so nobody waits forever.
  while (!pending_.empty()) pending_.begin()->first->finish(fail(Error("connection closed")));
  // Cancels closed_ and ends the sink even when no Disconnected message ever arrives.
  onDisconnected();
  return *closeResult_;
}

void Connection::onDisconnected() {
  // Runs at most once: the closed_ token doubles as the flag, whether reached from close() or from
  // the bus's Disconnected message.
  if (closed_.cancelled()) return;
  closed_.cancel();
  // The end callback is taken out before it runs, so it cannot run twice, and the sink is dropped
  // afterwards, so no later signal reaches it.
  if (auto end = std::exchange(sinkEnd_, nullptr)) end();
  sink_ = nullptr;
}

void Connection::setSignalSink(std::function<void(Signal)> sink, std::function<void()> onEnd) {
  // After the connection has ended no sink is stored and onEnd runs at once, so a late caller
  // still gets its end notice.
  if (closed_.cancelled()) {
    if (onEnd) onEnd();
    return;
  }
  sink_ = std::move(sink);
  sinkEnd_ = std::move(onEnd);
}

int Connection::onMessage(sd_bus_message* m) {
  Connection* conn = this;
  uint8_t type = 0;
  sd_bus_message_get_type(m, &type);
  // Every method call is consumed here and answered by dispatch, whether or not anything is
  // exported at its path.
  if (type == SD_BUS_MESSAGE_METHOD_CALL) {
    conn->dispatch(m);
    return 1;
  }
  // Method returns and errors fall through with 0, leaving sd-bus to hand them to the slots of
  // pending calls.
  if (type != SD_BUS_MESSAGE_SIGNAL) return 0;
  // Only sd-bus's local Disconnected signal on the local path marks the end; a signal of that name
  // on another path goes to the sink.
  if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected") &&
      text(sd_bus_message_get_path(m)) == "/org/freedesktop/DBus/Local") {
    conn->onDisconnected();
    return 1;
  }
  // A signal whose body cannot be read is still delivered, with an empty body. Signals return 0 so
  // sd-bus goes on processing them.
  if (conn->sink_) {
    Signal signal{text(sd_bus_message_get_sender(m)),
                  text(sd_bus_message_get_path(m)),
                  text(sd_bus_message_get_interface(m)),
                  text(sd_bus_message_get_member(m)),
                  {}};
    if (auto body = readAll(m)) signal.body = std::move(*body);
    conn->sink_(std::move(signal));
  }
  return 0;
}

void Connection::dispatch(sd_bus_message* m) {
  const char* interface = sd_bus_message_get_interface(m);
  std::string member = text(sd_bus_message_get_member(m));
  std::string path = text(sd_bus_message_get_path(m));

  // Peer is answered before the exported table is consulted, and only when the message names that
  // interface.
  if (interface && std::strcmp(interface, kPeer) == 0) {
    if (member == "Ping") return sendValues(m, {});
    if (member == "GetMachineId") {
      // The machine id is written as text into a buffer sized by sd-bus's own constant.
      sd_id128_t id;
      char hex[SD_ID128_STRING_MAX];
      if (int r = sd_id128_get_machine(&id); r < 0)
        return sendError(m, kFailed, systemError(r).message());
      return sendValues(m, std::vector{Value::string(sd_id128_to_string(id, hex))});
    }
    return sendError(m, kUnknownMethod, unknownMethod(member));
  }

  auto object = objects_.find(path);
  if (object == objects_.end()) {
    // An unexported path has only the default introspection, listing the exported paths below it.
    if (interface && std::strcmp(interface, kIntrospectable) != 0)
      return sendError(m, kUnknownInterface,
                       std::string("Object does not implement the interface '") + interface + "'");
    if (member != "Introspect") return sendError(m, kUnknownMethod, unknownMethod(member));
    // Introspect takes no arguments; any body is rejected.
    if (!sd_bus_message_has_signature(m, ""))
      return sendError(m, kInvalidArgs, "Invalid type / number of args");
    return sendValues(m, std::vector{Value::string(introspectUnexported(path))});
  }

  const Method* method = nullptr;
  // With an interface, the last method of that name in its list wins; without one, interfaces are
  // searched in name order and the first match is kept, since later matches are skipped once
  // `method` is set.
  if (interface) {
    auto found = object->second.interfaces.find(std::string_view(interface));
    if (found == object->second.interfaces.end())
      return sendError(m, kUnknownInterface,
                       std::string("Object does not implement the interface '") + interface + "'");
    for (const Method& candidate : found->second)
      if (candidate.name == member) method = &candidate;
  } else {
    for (const auto& [name, methods] : object->second.interfaces)
      for (const Method& candidate : methods)
        if (!method && candidate.name == member) method = &candidate;
  }
  if (!method) return sendError(m, kUnknownMethod, unknownMethod(member));

  // The signature must equal the method's `in` exactly, so handlers can index `args` without
  // checking; a body that still fails to read is reported the same way.
  if (!sd_bus_message_has_signature(m, method->in.c_str()))
    return sendError(m, kInvalidArgs, "Invalid type / number of args");
  auto args = readAll(m);
  if (!args) return sendError(m, kInvalidArgs, "Invalid type / number of args");

  // The handler runs on a task of its own, so dispatch returns before the answer is sent;
  // shared_from_this keeps the connection and inFlight_ alive until then.
  spawn(serve(MessageRef(m), method->handler,
              Call{text(sd_bus_message_get_sender(m)), std::move(path), std::move(*args)},
              shared_from_this(), inFlight_));
}

std::string Connection::introspectUnexported(std::string_view path) const {
  std::string prefix(path);
  // For /a the prefix is /a/, so /a/b/c gives the child b and /ab is skipped; the root keeps its
  // single slash, so /x/y gives x.
  if (prefix != "/") prefix += '/';
  std::set<std::string_view> children;
  for (const auto& [exported, object] : objects_) {
    std::string_view p = exported;
    // The path itself and paths that share only a leading name are skipped; the std::set drops
    // duplicate children and sorts them.
    if (p.size() <= prefix.size() || !p.starts_with(prefix)) continue;
    std::string_view rest = p.substr(prefix.size());
    children.insert(rest.substr(0, rest.find('/')));
  }
  // Children are listed as bare named nodes with no interfaces.
  std::string doc = "<node>";
  for (std::string_view child : children) {
    doc += "\n\t<node name=\"";
    doc += child;
    doc += "\"/>";
  }
  doc += "\n</node>";
  return doc;
}

Status Connection::exportMethods(const std::string& path, const std::string& interface,
                                 std::vector<Method> methods) {
  // Path and interface names go through sd-bus's validators; if either is invalid, the system text
  // for EINVAL is returned and nothing changes.
  if (!sd_bus_object_path_is_valid(path.c_str()) ||
      !sd_bus_interface_name_is_valid(interface.c_str()))
    return fail(systemError(-EINVAL));
  // operator[] creates the object entry on the first export; an interface already exported at that
  // path has its method list replaced whole.
  objects_[path].interfaces[interface] = std::move(methods);
  return {};
}

Status Connection::unexport(const std::string& path, const std::string& interface) {
  // Only the path is validated; an interface that is not exported is absent from the map, so
  // erasing it changes nothing.
  if (!sd_bus_object_path_is_valid(path.c_str())) return fail(systemError(-EINVAL));
  auto object = objects_.find(path);
  if (object == objects_.end()) return {};
  object->second.interfaces.erase(interface);
  if (object->second.interfaces.empty()) objects_.erase(object);
  return {};
}

Status Connection::exportProperties(const std::string& path, std::vector<PropertyInterface> table) {
  // The table is shared by the three handlers through findInterface's capture, so it lives as long
  // as the export does.
  auto shared = std::make_shared<const std::vector<PropertyInterface>>(std::move(table));
  auto findInterface = [shared](const Value& name) -> const PropertyInterface* {
    for (const PropertyInterface& i : *shared)
      if (i.name == *name.string()) return &i;
    return nullptr;
  };
  auto findProperty = [](const PropertyInterface& i, const Value& name) -> const Value* {
    for (const auto& [property, value] : i.properties)
      if (property == *name.string()) return &value;
    return nullptr;
  };
  // These errors have empty text, so their replies carry only the Properties error name.
  const Error interfaceNotFound("", "org.freedesktop.DBus.Properties.Error.InterfaceNotFound");
  const Error propertyNotFound("", "org.freedesktop.DBus.Properties.Error.PropertyNotFound");
  const Error readOnly("", "org.freedesktop.DBus.Properties.Error.ReadOnly");

  auto get = [=](Call call) -> Task<Reply> {
    // args[0] and args[1] are strings because dispatch matched the signatures ss, s and ssv before
    // calling, so string() returns non-null here.
    const PropertyInterface* i = findInterface(call.args[0]);
    if (!i) co_return fail(interfaceNotFound);
    const Value* value = findProperty(*i, call.args[1]);
    if (!value) co_return fail(propertyNotFound);
    // Get wraps the stored value in a variant, as the v out signature says.
    co_return std::vector{Value::variant(*value)};
  };
  auto getAll = [=](Call call) -> Task<Reply> {
    const PropertyInterface* i = findInterface(call.args[0]);
    if (!i) co_return fail(interfaceNotFound);
    co_return std::vector{Value::vardict(i->properties)};
  };
  // Set never changes anything: it reports InterfaceNotFound or PropertyNotFound first, and
  // ReadOnly for a property that exists.
  auto set = [=](Call call) -> Task<Reply> {
    const PropertyInterface* i = findInterface(call.args[0]);
    if (!i) co_return fail(interfaceNotFound);
    if (!findProperty(*i, call.args[1])) co_return fail(propertyNotFound);
    co_return fail(readOnly);
  };
  return exportMethods(
      path, kProperties,
      {{"Get", "ss", "v", get}, {"GetAll", "s", "a{sv}", getAll}, {"Set", "ssv", "", set}});
}

}  // namespace tarvine::bus

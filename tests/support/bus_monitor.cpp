/*
 * Records the traffic on a bus through a monitor connection: open sends BecomeMonitor with the
 * caller's match rules plus one for NameHasOwner calls, then attaches the connection to the
 * current Loop. From then on onMessage turns each message into a Seen entry, appends it to seen_
 * and fires arrived_. count and daemonCalls only scan seen_. sync makes the given connection send
 * a uniquely marked NameHasOwner call and waits until the monitor has recorded it, which orders
 * the monitor's record against what that connection sent before.
 */
#include "support/bus_monitor.h"

#include <cstring>
#include <utility>

#include "base/channel.h"
#include "base/loop.h"

namespace tarvine::test {
namespace {

constexpr const char* kMarkPrefix = "org.tarvine.test.MonitorMark";
// The extra rule makes the monitor see sync's marked calls, whatever rules the caller passed.
constexpr const char* kMarkRule =
    "type='method_call',interface='org.freedesktop.DBus',member='NameHasOwner'";

std::string text(const char* s) {
  return s ? s : "";
}

Error systemError(const char* what, int negativeErrno) {
  return Error(std::string(what) + ": " + std::strerror(-negativeErrno));
}

}  // namespace

Result<std::unique_ptr<BusMonitor>> BusMonitor::open(const std::string& address,
                                                     std::vector<std::string> rules) {
  // The monitor holds the bus from here on, so its destructor frees the connection when a later
  // step fails.
  std::unique_ptr<BusMonitor> monitor(new BusMonitor());
  rules.push_back(kMarkRule);
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) return fail(systemError("sd_bus_new", r));
  monitor->bus_ = bus;
  // Each step runs only while every earlier one succeeded; the first failure's errno is the one
  // reported.
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_set_monitor(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) return fail(systemError("connecting the monitor", r));

  sd_bus_message* call = nullptr;
  r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus.Monitoring", "BecomeMonitor");
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "s");
  for (const std::string& rule : rules)
    if (r >= 0) r = sd_bus_message_append(call, "s", rule.c_str());
  if (r >= 0) r = sd_bus_message_close_container(call);
  // The trailing uint32 is passed as 0.
  if (r >= 0) r = sd_bus_message_append(call, "u", 0u);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // Blocks for one round trip to the daemon; the loop is not running anything of this monitor yet.
  if (r >= 0) r = sd_bus_call(bus, call, 0, &error, nullptr);
  sd_bus_message_unref(call);
  if (r < 0) {
    // Prefers the daemon's error text and name when there are any, and the errno text otherwise.
    Error err(error.message ? error.message : std::strerror(-r), text(error.name));
    sd_bus_error_free(&error);
    return fail(err);
  }
  // The filter is added only after BecomeMonitor succeeded, and it receives the monitor itself as
  // callback data.
  r = sd_bus_add_filter(bus, &monitor->filter_, &BusMonitor::onMessage, monitor.get());
  if (r >= 0) r = sd_bus_attach_event(bus, Loop::current().event(), 0);
  if (r < 0) return fail(systemError("attaching the monitor", r));
  return monitor;
}

BusMonitor::~BusMonitor() {
  sd_bus_slot_unref(filter_);
  sd_bus_detach_event(bus_);
  sd_bus_flush_close_unref(bus_);
}

int BusMonitor::onMessage(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* monitor = static_cast<BusMonitor*>(self);
  Seen seen;
  sd_bus_message_get_type(m, &seen.type);
  seen.sender = text(sd_bus_message_get_sender(m));
  seen.destination = text(sd_bus_message_get_destination(m));
  seen.path = text(sd_bus_message_get_path(m));
  seen.interface = text(sd_bus_message_get_interface(m));
  seen.member = text(sd_bus_message_get_member(m));
  const char* first = nullptr;
  // Peeking with null outputs only asks whether the body has any argument; a first argument is
  // read only when it is a string, such as the name in a NameHasOwner call.
  if (sd_bus_message_peek_type(m, nullptr, nullptr) > 0) {
    char type = 0;
    if (sd_bus_message_peek_type(m, &type, nullptr) > 0 && type == 's' &&
        sd_bus_message_read_basic(m, 's', &first) > 0)
      seen.firstString = text(first);
  }
  monitor->seen_.push_back(std::move(seen));
  monitor->arrived_.fire();
  return 1;  // a monitor answers nothing
}

std::size_t BusMonitor::count(const std::function<bool(const Seen&)>& matches) const {
  std::size_t n = 0;
  for (const Seen& seen : seen_)
    if (matches(seen)) ++n;
  return n;
}

std::size_t BusMonitor::daemonCalls(const std::string& sender, const std::string& member) const {
  return count([&](const Seen& seen) {
    return seen.type == SD_BUS_MESSAGE_METHOD_CALL && seen.sender == sender &&
           seen.destination == "org.freedesktop.DBus" && seen.member == member;
  });
}

Task<void> BusMonitor::sync(bus::Connection& conn) {
  // The counter makes each mark unique, so the record of an earlier sync cannot satisfy a later
  // one.
  const std::string mark = std::string(kMarkPrefix) + std::to_string(++marks_);
  // Built outside the co_await: GCC 12 miscompiles braced temporaries inside one.
  bus::Target daemon{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "NameHasOwner"};
  std::vector<bus::Value> args{bus::Value::string(mark)};
  (void)co_await conn.call(std::move(daemon), std::move(args));
  auto marked = [&] {
    return count([&](const Seen& seen) { return seen.firstString == mark; }) > 0;
  };
  while (!marked()) co_await HookWaiter{arrived_};
}

}  // namespace tarvine::test

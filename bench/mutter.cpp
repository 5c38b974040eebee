// A Mutter for benchmarks that answers at once: a lean sd-bus peer owning Mutter's screen-cast
// and display-configuration names, with N monitors. It serves GetCurrentState, CreateSession,
// RecordMonitor, Start, Stop and the streams' Parameters; after answering Start it announces each
// stream's node id, and before answering Stop it sends the session's Closed, as Mutter does.
//
// Both signals go to the peer that called Start or Stop rather than to everyone, so that a client
// that times the same calls directly (the floor) and the service never see each other's signals.
//
// Node ids: the stream of monitor i in session s has 100 * s + i. Monitor 0 is 1920x1080 at (0, 0),
// every further monitor 1280x1024 to the right of the ones before it.
//
// At /org/tarvine/BenchMutter, interface org.tarvine.BenchMutter: Sessions() -> (created, running),
// Hold(b) keeps node ids back until Release() announces all those held.
//
// Usage: bench_mutter [MONITORS]
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kScreenCastName = "org.gnome.Mutter.ScreenCast";
constexpr const char* kDisplayConfigName = "org.gnome.Mutter.DisplayConfig";
// Session paths end in "u" and the session number, so the "u" belongs to the prefix that numberIn
// strips: ".../Session/u12" parses to 12.
constexpr std::string_view kSessionPrefix = "/org/gnome/Mutter/ScreenCast/Session/u";
constexpr std::string_view kStreamPrefix = "/org/gnome/Mutter/ScreenCast/Stream/u";
constexpr const char* kStreamInterface = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kSessionInterface = "org.gnome.Mutter.ScreenCast.Session";

// Entries in streams are indices into the global streams vector. A stopped session stays in the
// vector, so session numbers are never reused.
struct Session {
  std::vector<int> streams;  // stream numbers, in the order recorded
  bool started = false, stopped = false;
};
struct Stream {
  int session = 0;
  int monitor = 0;
};

int monitors = 1;
// Entry 0 is a placeholder, so a session's number equals its index and sessions.size() - 1 is the
// count created. onMessage only accepts n > 0, so the placeholder is never addressed.
std::vector<Session> sessions{Session{}};  // numbered from 1
std::vector<Stream> streams{Stream{}};     // numbered from 1
// While true, Start queues its node ids in held instead of sending them. Setting it back to false
// does not flush the queue; only Release does.
bool holding = false;
struct Held {
  int stream;
  // The unique name of the peer that called Start, so Release sends each queued announcement to
  // that peer.
  std::string to;
};
std::vector<Held> held;
// Sessions started and not yet stopped. Start raises it and Stop lowers it only if the session had
// started.
uint32_t running = 0;

int32_t widthOf(int monitor) {
  return monitor == 0 ? 1920 : 1280;
}
int32_t heightOf(int monitor) {
  return monitor == 0 ? 1080 : 1024;
}
int32_t xOf(int monitor) {
  // Monitors sit side by side. For example, monitor 2 starts at 1920 + 1280 = 3200.
  return monitor == 0 ? 0 : 1920 + 1280 * (monitor - 1);
}
std::string connector(int monitor) {
  return "Meta-" + std::to_string(monitor);
}

// The number at the end of `path` after `prefix`; 0 when the path is not of that form.
int numberIn(std::string_view path, std::string_view prefix) {
  // A bare prefix with no digits also gives 0, which callers treat as "no object".
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return 0;
  int n = 0;
  for (char c : path.substr(prefix.size())) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

int fail(sd_bus_message* m, const char* name, const std::string& text) {
  return sd_bus_reply_method_errorf(m, name, "%s", text.c_str());
}

// Setting a destination sends the signal to that one peer only. A null node sends it with no body,
// as Closed is sent. Failures are dropped silently, so a lost signal never fails the method call.
void signal(sd_bus* bus, const std::string& path, const char* interface, const char* member,
            const std::string& to, const uint32_t* node) {
  sd_bus_message* s = nullptr;
  if (sd_bus_message_new_signal(bus, &s, path.c_str(), interface, member) < 0) return;
  sd_bus_message_set_destination(s, to.c_str());
  if (node) sd_bus_message_append(s, "u", *node);
  sd_bus_send(bus, s, nullptr);
  sd_bus_message_unref(s);
}

void announce(sd_bus* bus, int stream, const std::string& to) {
  const Stream& st = streams[static_cast<std::size_t>(stream)];
  // Session 3, monitor 1 gives 301. main caps monitors at 99, so monitor indices stay below 100
  // and ids from different sessions cannot collide.
  const uint32_t node =
      100u * static_cast<uint32_t>(st.session) + static_cast<uint32_t>(st.monitor);
  signal(bus, std::string(kStreamPrefix) + std::to_string(stream), kStreamInterface,
         "PipeWireStreamAdded", to, &node);
}

// The reply is built in order: a serial, one entry per monitor with a single current 60 Hz mode,
// one logical monitor per monitor at (xOf(i), 0) with scale 1 and only monitor 0 primary, then a
// properties dictionary.
int currentState(sd_bus_message* m) {
  sd_bus_message* r = nullptr;
  sd_bus_message_new_method_return(m, &r);
  sd_bus_message_append(r, "u", 1u);
  sd_bus_message_open_container(r, 'a', "((ssss)a(siiddada{sv})a{sv})");
  for (int i = 0; i < monitors; ++i) {
    std::string name = connector(i), serial = "0x0" + std::to_string(i);
    std::string mode = std::to_string(widthOf(i)) + "x" + std::to_string(heightOf(i)) + "@60.000";
    sd_bus_message_append(r, "((ssss)a(siiddada{sv})a{sv})", name.c_str(), "MetaVendor",
                          "MetaVirtualMonitor", serial.c_str(), 1, mode.c_str(), widthOf(i),
                          heightOf(i), 60.0, 1.0, 1, 1.0, 1, "is-current", "b", 1, 1,
                          "display-name", "s", "MetaVendor");
  }
  sd_bus_message_close_container(r);
  sd_bus_message_open_container(r, 'a', "(iiduba(ssss)a{sv})");
  for (int i = 0; i < monitors; ++i) {
    std::string name = connector(i), serial = "0x0" + std::to_string(i);
    sd_bus_message_append(r, "(iiduba(ssss)a{sv})", xOf(i), 0, 1.0, 0u, i == 0, 1, name.c_str(),
                          "MetaVendor", "MetaVirtualMonitor", serial.c_str(), 0);
  }
  sd_bus_message_close_container(r);
  sd_bus_message_append(r, "a{sv}", 1, "layout-mode", "u", 2u);
  // A null bus sends the reply on the connection the call arrived on.
  int ret = sd_bus_send(nullptr, r, nullptr);
  sd_bus_message_unref(r);
  return ret;
}

int createSession(sd_bus_message* m) {
  // The new session's number is its index, so the first session created gets ".../Session/u1". The
  // call's options are not read.
  sessions.push_back(Session{});
  std::string path = std::string(kSessionPrefix) + std::to_string(sessions.size() - 1);
  return sd_bus_reply_method_return(m, "o", path.c_str());
}

int sessionCall(sd_bus* bus, sd_bus_message* m, int number, const char* member) {
  Session& session = sessions[static_cast<std::size_t>(number)];
  // After Stop, every call on the session fails as if its object no longer existed, and that
  // includes a second Stop.
  if (session.stopped) {
    return fail(
        m, "org.freedesktop.DBus.Error.UnknownMethod",
        std::string("Object does not exist at path \"") + sd_bus_message_get_path(m) + "\"");
  }
  // The caller is read before branching because Start and Stop address their signals to it.
  const std::string sender = sd_bus_message_get_sender(m);
  if (std::strcmp(member, "RecordMonitor") == 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) < 0) return -EINVAL;
    int monitor = -1;
    // A monitor is chosen by its connector name, "Meta-0" for monitor 0. Any other name fails, and
    // the options argument is not read.
    for (int i = 0; i < monitors; ++i)
      if (connector(i) == name) monitor = i;
    if (monitor < 0) return fail(m, "org.freedesktop.DBus.Error.Failed", "Unknown monitor");
    streams.push_back(Stream{number, monitor});
    // The session records the stream's number, and Start later walks this list to announce each
    // stream.
    session.streams.push_back(static_cast<int>(streams.size() - 1));
    std::string path = std::string(kStreamPrefix) + std::to_string(streams.size() - 1);
    return sd_bus_reply_method_return(m, "o", path.c_str());
  }
  if (std::strcmp(member, "Start") == 0) {
    if (session.started) return fail(m, "org.freedesktop.DBus.Error.Failed", "Already started");
    session.started = true;
    ++running;
    // The reply is queued before any announcement, so the caller gets Start's return before the
    // first PipeWireStreamAdded.
    int r = sd_bus_reply_method_return(m, "");
    for (int stream : session.streams) {
      if (holding) {
        held.push_back(Held{stream, sender});
      } else {
        announce(bus, stream, sender);
      }
    }
    return r;
  }
  if (std::strcmp(member, "Stop") == 0) {
    session.stopped = true;
    // Checking started keeps running correct when a session that never started is stopped.
    if (session.started) --running;
    signal(bus, sd_bus_message_get_path(m), kSessionInterface, "Closed", sender, nullptr);
    return sd_bus_reply_method_return(m, "");
  }
  return fail(m, "org.freedesktop.DBus.Error.UnknownMethod", "Unknown method");
}

// Only Properties.Get reaches here, and only the Parameters property is served. It reports the
// same position, size and connector that GetCurrentState gives for that monitor.
int parameters(sd_bus_message* m, int number) {
  const char* interface = nullptr;
  const char* property = nullptr;
  if (sd_bus_message_read(m, "ss", &interface, &property) < 0) return -EINVAL;
  if (std::strcmp(interface, kStreamInterface) != 0 || std::strcmp(property, "Parameters") != 0)
    return fail(m, "org.freedesktop.DBus.Error.InvalidArgs", "No such property");
  const int monitor = streams[static_cast<std::size_t>(number)].monitor;
  std::string name = connector(monitor);
  return sd_bus_reply_method_return(m, "v", "a{sv}", 3, "position", "(ii)", xOf(monitor), 0, "size",
                                    "(ii)", widthOf(monitor), heightOf(monitor), "output-name", "s",
                                    name.c_str());
}

int control(sd_bus* bus, sd_bus_message* m, const char* member) {
  if (std::strcmp(member, "Sessions") == 0) {
    // The minus one leaves out the placeholder entry, so the first value counts the sessions
    // created.
    return sd_bus_reply_method_return(m, "uu", static_cast<uint32_t>(sessions.size() - 1), running);
  }
  if (std::strcmp(member, "Hold") == 0) {
    int hold = 0;
    if (sd_bus_message_read(m, "b", &hold) < 0) return -EINVAL;
    holding = hold;
    return sd_bus_reply_method_return(m, "");
  }
  if (std::strcmp(member, "Release") == 0) {
    // Each held id goes to the peer that started its session. The reply carries how many were
    // sent, and the queue is then emptied.
    for (const Held& h : held) announce(bus, h.stream, h.to);
    const auto n = static_cast<uint32_t>(held.size());
    held.clear();
    return sd_bus_reply_method_return(m, "u", n);
  }
  return fail(m, "org.freedesktop.DBus.Error.UnknownMethod", "Unknown method");
}

// Registered as a filter, this sees every message on the connection. Returning 0 for anything that
// is not a method call lets sd-bus go on handling replies and signals. Every method call gets an
// answer, an error if nothing here matches it.
int onMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* bus = static_cast<sd_bus*>(userdata);
  if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
  const std::string_view path = sd_bus_message_get_path(m);
  const char* member = sd_bus_message_get_member(m);
  if (path == "/org/gnome/Mutter/DisplayConfig" && std::strcmp(member, "GetCurrentState") == 0)
    return currentState(m);
  if (path == "/org/gnome/Mutter/ScreenCast" && std::strcmp(member, "CreateSession") == 0)
    return createSession(m);
  // The range check accepts only sessions that were actually created. Stopped ones are still
  // routed, so sessionCall can answer them as gone.
  if (int n = numberIn(path, kSessionPrefix);
      n > 0 && static_cast<std::size_t>(n) < sessions.size())
    return sessionCall(bus, m, n, member);
  // Stream objects answer only the Get member, whatever the interface named in the call.
  if (int n = numberIn(path, kStreamPrefix);
      n > 0 && static_cast<std::size_t>(n) < streams.size() && std::strcmp(member, "Get") == 0)
    return parameters(m, n);
  if (path == "/org/tarvine/BenchMutter") return control(bus, m, member);
  return fail(m, "org.freedesktop.DBus.Error.UnknownMethod", "Unknown method");
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument makes atoi return 0, which the range check then rejects.
  if (argc > 1) monitors = std::atoi(argv[1]);
  if (monitors < 1 || monitors > 99) {
    std::fprintf(stderr, "usage: bench_mutter [MONITORS 1..99]\n");
    return 2;
  }
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0 || sd_bus_add_filter(bus, nullptr, onMessage, bus) < 0 ||
      sd_bus_request_name(bus, kScreenCastName, 0) < 0 ||
      sd_bus_request_name(bus, kDisplayConfigName, 0) < 0) {
    std::fprintf(stderr, "bench mutter: cannot start\n");
    return 1;
  }
  std::fprintf(stderr, "bench mutter ready\n");
  for (;;) {
    // A positive result means a message was handled, so processing loops again at once. A result
    // of 0 means nothing was pending, so the loop waits with no timeout. Any error ends the
    // program with 1.
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return 1;
    if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
  }
}

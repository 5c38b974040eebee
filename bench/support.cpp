/*
 * Helpers for the bus benchmarks: timing and medians, the memory of a process read from /proc, and
 * a Bus over sd-bus whose call, callAsync and processUntil send portal-style method calls and
 * dispatch their replies. The argument builders produce what Create, SelectSources and Start
 * receive, and readAnswer, helped by readStream, turns a reply into an Answer that expectedStreams
 * compares with the bench Mutter's numbering. Most sd-bus failures go through check, which ends
 * the process through die. Bus::call can instead hand back an error name, and readAnswer reports
 * errors in its Answer.
 */
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace bench {

void die(const std::string& why) {
  std::fprintf(stderr, "bench: %s\n", why.c_str());
  std::exit(1);
}

double micros(Clock::time_point from, Clock::time_point to) {
  // A fractional count of microseconds, so sub-microsecond differences survive.
  return std::chrono::duration<double, std::micro>(to - from).count();
}

// Takes the vector by value because nth_element reorders it. It picks index size/2, so {5, 1, 4,
// 2} gives 4, the upper of the two middle values, since even counts are not averaged. An empty set
// gives 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

namespace {

// The value in KiB of every line of `file` that starts with one of `keys`, summed.
long kib(const std::string& file, std::initializer_list<const char*> keys) {
  std::ifstream in(file);
  long sum = 0;
  for (std::string line; std::getline(in, line);) {
    for (const char* key : keys) {
      // atol skips the blanks after the key and stops at the unit, so "VmRSS:     1234 kB" adds
      // 1234. A file that cannot be opened yields no lines and a sum of 0.
      if (line.starts_with(key)) sum += std::atol(line.c_str() + std::strlen(key));
    }
  }
  return sum;
}

}  // namespace

void check(int r, const std::string& what) {
  // sd-bus reports failures as negative errno values, so -r is the errno whose text is printed;
  // zero and positive results pass.
  if (r < 0) die(what + ": " + std::strerror(-r));
}

Memory memoryOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  // status and smaps_rollup are each read twice, once per field. USS is the sum of the two Private
  // lines of smaps_rollup.
  return Memory{kib(dir + "/status", {"VmRSS:"}), kib(dir + "/status", {"VmHWM:"}),
                kib(dir + "/smaps_rollup", {"Pss:"}),
                kib(dir + "/smaps_rollup", {"Private_Clean:", "Private_Dirty:"})};
}

Bus::Bus() {
  // A failed open ends the benchmark, so every Bus that exists holds a connection.
  check(sd_bus_open_user(&bus_), "connecting to the session bus");
}

Bus::~Bus() {
  // Flushes queued outgoing messages before closing, so calls already sent with callAsync are
  // written out.
  sd_bus_flush_close_unref(bus_);
}

std::string Bus::uniqueName() const {
  const char* unique = nullptr;
  check(sd_bus_get_unique_name(bus_, &unique), "unique name");
  // The name belongs to the connection and is copied into the returned string.
  return unique;
}

namespace {

Message newCall(sd_bus* bus, const char* destination, const char* path, const char* interface,
                const char* member, const Args& args) {
  Message m;
  // The member name is the context that check prints if the message cannot be built.
  check(sd_bus_message_new_method_call(bus, m.out(), destination, path, interface, member), member);
  // An empty Args appends nothing, for methods without arguments.
  if (args) args(m.get());
  return m;
}

}  // namespace

Message Bus::call(const char* destination, const char* path, const char* interface,
                  const char* member, const Args& args, std::string* error) {
  Message m = newCall(bus_, destination, path, interface, member, args);
  Message reply;
  sd_bus_error e = SD_BUS_ERROR_NULL;
  int r = sd_bus_call(bus_, m.get(), UINT64_MAX, &e, reply.out());
  if (r < 0) {
    // The D-Bus error name is preferred, and the errno text is used when there is none. Both are
    // copied before sd_bus_error_free releases the error.
    std::string name = e.name ? e.name : std::strerror(-r);
    std::string text = e.message ? e.message : "";
    sd_bus_error_free(&e);
    // Without an error slot the failure ends the benchmark. With one, only the name is stored and
    // the empty reply is returned, so callers must check *error before reading the reply.
    if (!error) die(std::string(member) + " at " + path + ": " + name + " " + text);
    *error = name;
  }
  return reply;
}

void Bus::callAsync(const char* destination, const char* path, const char* interface,
                    const char* member, const Args& args,
                    std::function<void(sd_bus_message*)> done) {
  Message m = newCall(bus_, destination, path, interface, member, args);
  // The callback is put on the heap because sd-bus carries only a void pointer; onReply deletes it
  // after running it once.
  auto* held = new std::function<void(sd_bus_message*)>(std::move(done));
  // A captureless lambda converts to the plain function pointer that sd-bus expects. It also
  // receives error replies, so done must handle both kinds.
  auto onReply = [](sd_bus_message* reply, void* userdata, sd_bus_error*) -> int {
    auto* fn = static_cast<std::function<void(sd_bus_message*)>*>(userdata);
    (*fn)(reply);
    delete fn;
    return 1;
  };
  // The callback runs from a later sd_bus_process, such as the one in processUntil.
  check(sd_bus_call_async(bus_, nullptr, m.get(), onReply, held, UINT64_MAX), member);
}

void Bus::processUntil(const std::function<bool()>& until, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!until()) {
    // A positive result means something was dispatched, so the loop goes round again without
    // waiting. The deadline is checked only when nothing was pending.
    int r = sd_bus_process(bus_, nullptr);
    check(r, "processing the bus");
    if (r > 0) continue;
    // With seconds = 60, a service that stops answering is given up on about a minute after the
    // start. The check is made each time the bus falls idle.
    if (Clock::now() > deadline) die("no progress within the time allowed");
    // Waits at most 100000 microseconds (0.1 s), so until() and the deadline are checked again
    // even when nothing arrives.
    check(sd_bus_wait(bus_, 100000), "waiting on the bus");
  }
}

void Bus::requestName(const char* name) {
  check(sd_bus_request_name(bus_, name, 0), name);
}

pid_t Bus::pidOf(const char* name) {
  // Asks the bus daemon rather than /proc which process owns the name; the daemon answers with a
  // uint32.
  Message reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetConnectionUnixProcessID",
                       [name](sd_bus_message* m) { sd_bus_message_append(m, "s", name); });
  uint32_t pid = 0;
  check(sd_bus_message_read(reply.get(), "u", &pid), "process id");
  return static_cast<pid_t>(pid);
}

std::string sessionHandle(const std::string& app, int n) {
  // Drops the leading ':' of a unique name and turns dots into underscores. For example, app
  // ":1.42" with n = 3 gives .../session/1_42/s3.
  std::string sender = app.substr(1);
  std::replace(sender.begin(), sender.end(), '.', '_');
  return "/org/freedesktop/portal/desktop/session/" + sender + "/s" + std::to_string(n);
}

std::string requestHandle(int n) {
  // The sender part stays fixed at 1_1 whatever the caller; only the counter varies.
  return "/org/freedesktop/portal/desktop/request/1_1/r" + std::to_string(n);
}

Args createArgs(const std::string& request, const std::string& session) {
  return [=](sd_bus_message* m) {
    // The request handle, the session handle, an empty string, and an options dict with one entry
    // that sets session_handle_token to "s1".
    sd_bus_message_append(m, "oosa{sv}", request.c_str(), session.c_str(), "", 1,
                          "session_handle_token", "s", "s1");
  };
}

Args selectArgs(const std::string& request, const std::string& session) {
  return [=](sd_bus_message* m) {
    // Three options, types, multiple and cursor_mode, each a variant, so a type letter comes
    // before every value.
    sd_bus_message_append(m, "oosa{sv}", request.c_str(), session.c_str(), "", 3, "types", "u", 1,
                          "multiple", "b", 1, "cursor_mode", "u", 2);
  };
}

Args startArgs(const std::string& request, const std::string& session) {
  return [=](sd_bus_message* m) {
    // Two empty strings follow the handles, then an options dict with zero entries.
    sd_bus_message_append(m, "oossa{sv}", request.c_str(), session.c_str(), "", "", 0);
  };
}

namespace {

// One stream's properties: "size", "position", and "source_type", which must be 1.
bool readStream(sd_bus_message* m, StreamResult& stream) {
  // Returns 0 at the end of the array, so the caller's loop stops there as well as on a malformed
  // entry.
  if (sd_bus_message_enter_container(m, 'r', "ua{sv}") <= 0) return false;
  if (sd_bus_message_read(m, "u", &stream.node) < 0) return false;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return false;
  bool sourceType = false;
  // Unknown keys are skipped whole. Each of the three known keys reads its variant with a fixed
  // inner signature.
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) return false;
    std::string k = key;
    if (k == "size" && sd_bus_message_read(m, "v", "(ii)", &stream.width, &stream.height) < 0)
      return false;
    if (k == "position") {
      if (sd_bus_message_read(m, "v", "(ii)", &stream.x, &stream.y) < 0) return false;
      stream.hasPosition = true;
    }
    if (k == "source_type") {
      uint32_t type = 0;
      if (sd_bus_message_read(m, "v", "u", &type) < 0) return false;
      sourceType = type == 1;
    }
    if (k != "size" && k != "position" && k != "source_type" && sd_bus_message_skip(m, "v") < 0)
      return false;
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  sd_bus_message_exit_container(m);
  // A stream counts only when source_type was present and equal to 1. Otherwise false comes back
  // and the caller stops reading further streams.
  return sourceType;
}

}  // namespace

Answer readAnswer(sd_bus_message* reply) {
  Answer answer;
  // An error reply has no body to parse; code stays 99 and the error's name is reported.
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    answer.error = sd_bus_message_get_error(reply)->name;
    return answer;
  }
  uint32_t code = 0;
  if (sd_bus_message_read(reply, "u", &code) < 0 ||
      sd_bus_message_enter_container(reply, 'a', "{sv}") < 0) {
    answer.error = "malformed reply";
    return answer;
  }
  // Every key of the results must be "streams". An empty results dict skips this loop and gives
  // only the code.
  while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(reply, "s", &key);
    if (std::strcmp(key, "streams") != 0 ||
        sd_bus_message_enter_container(reply, 'v', "a(ua{sv})") <= 0 ||
        sd_bus_message_enter_container(reply, 'a', "(ua{sv})") < 0) {
      answer.error = "unexpected result";
      return answer;
    }
    for (;;) {
      StreamResult stream;
      if (!readStream(reply, stream)) break;
      answer.streams.push_back(stream);
    }
    // Leaves the stream array, the variant and the dict entry, in the reverse of the order they
    // were entered.
    sd_bus_message_exit_container(reply);
    sd_bus_message_exit_container(reply);
    sd_bus_message_exit_container(reply);
  }
  // The code is set only once the whole reply has been read, so every failure path above leaves
  // 99.
  answer.code = code;
  return answer;
}

bool expectedStreams(const std::vector<StreamResult>& streams, int monitors, uint32_t* session) {
  // An empty list, or one whose length differs from monitors, fails at once.
  if (streams.size() != static_cast<std::size_t>(monitors) || streams.empty()) return false;
  // The session number comes from the first node: node 301 gives session 3.
  const uint32_t s = streams[0].node / 100;
  int32_t x = 0;
  for (int i = 0; i < monitors; ++i) {
    const StreamResult& got = streams[static_cast<std::size_t>(i)];
    // With monitors = 2 in session 3, stream 0 must be node 300, 1920x1080 at (0, 0). Stream 1
    // must be node 301, 1280x1024 at (1920, 0), because x grows by each width.
    const int32_t width = i == 0 ? 1920 : 1280, height = i == 0 ? 1080 : 1024;
    if (got.node != 100 * s + static_cast<uint32_t>(i) || got.width != width ||
        got.height != height || !got.hasPosition || got.x != x || got.y != 0)
      return false;
    x += width;
  }
  // session is written only on success and may be null.
  if (session) *session = s;
  return true;
}

std::string objectPathOf(sd_bus_message* reply, const char* what) {
  const char* path = nullptr;
  // The path points into the reply, so it is copied into the returned string while the reply is
  // alive.
  check(sd_bus_message_read(reply, "o", &path), what);
  return path;
}

std::vector<std::string> logicalConnectors(sd_bus_message* m) {
  std::vector<std::string> found;
  // Skips the leading serial and the array of physical monitors to reach the logical monitors.
  check(sd_bus_message_skip(m, "ua((ssss)a(siiddada{sv})a{sv})"), "GetCurrentState");
  check(sd_bus_message_enter_container(m, 'a', "(iiduba(ssss)a{sv})"), "logical monitors");
  while (sd_bus_message_enter_container(m, 'r', "iiduba(ssss)a{sv}") > 0) {
    // Skips x, y, scale, transform and primary before the list of monitors.
    check(sd_bus_message_skip(m, "iidub"), "logical monitor");
    check(sd_bus_message_enter_container(m, 'a', "(ssss)"), "logical monitor");
    const char* name = nullptr;
    // Only the first string of each (ssss) is kept. The read returns 0 at the end of the array,
    // which ends the loop.
    while (sd_bus_message_read(m, "(ssss)", &name, nullptr, nullptr, nullptr) > 0)
      found.emplace_back(name);
    sd_bus_message_exit_container(m);
    check(sd_bus_message_skip(m, "a{sv}"), "logical monitor");
    sd_bus_message_exit_container(m);
  }
  return found;
}

std::vector<std::string> childrenOf(Bus& bus, const char* path) {
  Message reply = bus.call(kService, path, "org.freedesktop.DBus.Introspectable", "Introspect");
  const char* doc = nullptr;
  check(sd_bus_message_read(reply.get(), "s", &doc), "introspection");
  std::vector<std::string> children;
  std::string text = doc;
  const std::string open = "<node name=\"";
  // A plain text scan, not an XML parse: the name after each `<node name="` runs up to the next
  // quote, so `<node name="s1"/>` yields s1. The search resumes after the opening, so each match
  // is taken once.
  for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    at += open.size();
    children.push_back(text.substr(at, text.find('"', at) - at));
  }
  return children;
}

std::pair<uint32_t, uint32_t> mutterSessions(Bus& bus) {
  // The bench Mutter's control interface answers with two uint32 counts.
  Message reply = bus.call(kMutterName, kMutterControlPath, kMutterControl, "Sessions");
  uint32_t created = 0, running = 0;
  check(sd_bus_message_read(reply.get(), "uu", &created, &running), "bench mutter sessions");
  return {created, running};
}

}  // namespace bench

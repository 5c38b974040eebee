// A flood of malformed calls and foreign signals while Starts wait for their node ids.
//
//   bench_flood APP STARTS MONITORS CALLS SIGNALS ROUNDS SERVICE_LOG
//
// Each round: the frontend (this client, owning org.freedesktop.portal.Desktop) creates STARTS
// sessions. Another connection sends SIGNALS signals straight to the service, each of which costs
// the service's routing task a question to the daemon, so they pile up: node ids for the streams
// that the Starts will record, Closed for their Mutter sessions, and noise. The frontend then
// starts the sessions, and the bench Mutter holds their node ids back. While the Starts wait, the
// other connection sends CALLS malformed calls (random paths, interfaces, members, signatures, a
// quarter without a reply expected). Then Mutter announces the real node ids behind the signals
// still waiting.
//
// Checked: every call is answered, while the Starts wait, as the dispatch rules say (error name and
// text, or the method's answer; nothing for a call that expects no reply); every Start completes
// with its own streams; every foreign signal is dropped with its record in SERVICE_LOG; afterwards
// the sessions close and nothing is left exported or recording. Printed: the times, how many
// foreign signals still waited when the node ids came, and the service's resident memory before,
// at its peak and after each round, which shows whether the memory stays bounded.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "support.h"

namespace bench {
namespace {

constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char* kPeer = "org.freedesktop.DBus.Peer";
constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char* kUnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kInterfaceNotFound =
    "org.freedesktop.DBus.Properties.Error.InterfaceNotFound";

// What a call must get back.
struct Expected {
  enum Kind { nothing, empty, oneString, failedCode, error } kind = nothing;
  std::string name, text;  // of an error
};

struct Method {
  const char* interface;
  const char* member;
  const char* in;
};

// What the service exports while the Starts wait, by path.
struct Exports {
  std::string portal = kPortalPath;
  std::set<std::string> sessions, requests;

  std::vector<Method> at(const std::string& path) const {
    if (path == portal)
      return {{kScreenCast, "CreateSession", "oosa{sv}"},
              {kScreenCast, "SelectSources", "oosa{sv}"},
              {kScreenCast, "Start", "oossa{sv}"},
              {kProperties, "Get", "ss"},
              {kProperties, "GetAll", "s"},
              {kProperties, "Set", "ssv"},
              {kIntrospectable, "Introspect", ""}};
    if (sessions.contains(path)) return {{kSessionInterface, "Close", ""}};
    if (requests.contains(path)) return {{kRequestInterface, "Close", ""}};
    return {};
  }
};

Expected outcome(Expected::Kind kind) {
  return Expected{kind, "", ""};
}

Expected failure(const char* name, const std::string& text) {
  return Expected{Expected::error, name, text};
}

// The dispatch rules of the service, for a call from a connection that is not the frontend and
// whose string arguments are all "x".
Expected expect(const Exports& exports, const std::string& path, const std::string& interface,
                const std::string& member, const std::string& signature) {
  const std::string unknownMethod = "Unknown / invalid method '" + member + "'";
  if (interface == kPeer) {
    if (member == "Ping") return outcome(Expected::empty);
    if (member == "GetMachineId") return outcome(Expected::oneString);
    return failure(kUnknownMethod, unknownMethod);
  }
  const std::vector<Method> methods = exports.at(path);
  const std::string noInterface = "Object does not implement the interface '" + interface + "'";
  if (methods.empty()) {
    if (!interface.empty() && interface != kIntrospectable)
      return failure(kUnknownInterface, noInterface);
    if (member != "Introspect") return failure(kUnknownMethod, unknownMethod);
    if (!signature.empty()) return failure(kInvalidArgs, "Invalid type / number of args");
    return outcome(Expected::oneString);
  }
  const Method* found = nullptr;
  bool hasInterface = interface.empty();
  for (const Method& m : methods) {
    if (!interface.empty() && interface != m.interface) continue;
    hasInterface = true;
    if (member == m.member) found = &m;
  }
  if (!hasInterface) return failure(kUnknownInterface, noInterface);
  if (!found) return failure(kUnknownMethod, unknownMethod);
  if (signature != found->in) return failure(kInvalidArgs, "Invalid type / number of args");
  const std::string name = found->member;
  if (found->interface == std::string(kProperties)) return failure(kInterfaceNotFound, "");
  if (name == "Introspect") return outcome(Expected::oneString);
  if (name == "Close") return outcome(Expected::empty);
  return outcome(Expected::failedCode);  // a portal method: refused, with response code 2
}

// Whether `reply` is what was expected; `why` says what it was otherwise.
bool matches(sd_bus_message* reply, const Expected& e, std::string& why) {
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    const sd_bus_error* err = sd_bus_message_get_error(reply);
    const std::string text = err->message ? err->message : "";
    why = std::string(err->name) + " \"" + text + "\"";
    return e.kind == Expected::error && e.name == err->name && e.text == text;
  }
  const std::string signature = sd_bus_message_get_signature(reply, true);
  why = "a reply of signature \"" + signature + "\"";
  switch (e.kind) {
    case Expected::empty:
      return signature.empty();
    case Expected::oneString:
      return signature == "s";
    case Expected::failedCode: {
      uint32_t code = 0;
      if (signature != "ua{sv}" || sd_bus_message_read(reply, "u", &code) < 0) return false;
      why += " with code " + std::to_string(code);
      return code == 2;
    }
    default:
      return false;
  }
}

void appendArgs(sd_bus_message* m, const std::string& signature) {
  for (std::size_t i = 0; i < signature.size(); ++i) {
    switch (signature[i]) {
      case 's':
        sd_bus_message_append(m, "s", "x");
        break;
      case 'o':
        sd_bus_message_append(m, "o", "/x");
        break;
      case 'u':
        sd_bus_message_append(m, "u", 7u);
        break;
      case 'x':
        sd_bus_message_append(m, "x", int64_t{-1});
        break;
      case 'v':
        sd_bus_message_append(m, "v", "u", 4u);
        break;
      case 'a':  // a{sv} or av, empty
        sd_bus_message_append(m, signature.substr(i, 2) == "a{" ? "a{sv}" : "av", 0);
        i += signature.substr(i, 2) == "a{" ? 4 : 1;
        break;
      case '(':
        sd_bus_message_append(m, "(ii)", 1, 2);
        i += 3;
        break;
    }
  }
}

struct Round {
  double floodSeconds = 0, drainedSeconds = 0, startsSeconds = 0;
  std::size_t waitingAtRelease = 0;  // foreign signals not yet dropped when the node ids came
  Memory before, after, closed;
  long peak = 0;
};

class Flood {
 public:
  Flood(std::string app, int monitors, std::string log)
      : app_(std::move(app)), monitors_(monitors), log_(std::move(log)) {
    frontend_.requestName(kFrontendName);
    service_ = frontend_.pidOf(kService);
    serviceUnique_ = serviceUniqueName();
    auto onReply = [](sd_bus_message* m, void* self, sd_bus_error*) -> int {
      auto* flood = static_cast<Flood*>(self);
      uint64_t cookie = 0;
      if (sd_bus_message_get_reply_cookie(m, &cookie) >= 0 && flood->noReply_.contains(cookie))
        ++flood->strayReplies_;
      return 0;
    };
    if (sd_bus_add_filter(foreign_.get(), nullptr, onReply, this) < 0) die("adding a filter");
  }

  Round round(int starts, int calls, int signals) {
    Round r;
    const int first = next_ + 1, last = next_ + starts;
    next_ = last;
    Exports exports;
    for (int n = first; n <= last; ++n) {
      const std::string handle = sessionHandle(app_, n), request = requestHandle(n);
      Answer created = readAnswer(frontend_
                                      .call(kService, kPortalPath, kScreenCast, "CreateSession",
                                            createArgs(request, handle))
                                      .get());
      Answer selected = readAnswer(frontend_
                                       .call(kService, kPortalPath, kScreenCast, "SelectSources",
                                             selectArgs(request, handle))
                                       .get());
      if (created.code != 0 || selected.code != 0) die("a session could not be created");
      exports.sessions.insert(handle);
      exports.requests.insert(request);
    }
    hold(true);
    const uint32_t before = mutterSessions(frontend_).first;
    const uint32_t firstSession = before + 1, lastSession = before + static_cast<uint32_t>(starts);
    r.before = memoryOf(service_);
    resetPeak();
    const std::size_t droppedBefore = dropped();

    // The signals, each of which will cost the service a question to the daemon, pile up.
    auto t0 = Clock::now();
    sendSignals(signals, firstSession, lastSession);
    r.floodSeconds = micros(t0, Clock::now()) / 1e6;

    int waiting = starts;
    for (int n = first; n <= last; ++n) {
      frontend_.callAsync(kService, kPortalPath, kScreenCast, "Start",
                          startArgs(requestHandle(n), sessionHandle(app_, n)),
                          [this, &waiting](sd_bus_message* m) {
                            Answer started = readAnswer(m);
                            uint32_t session = 0;
                            if (started.code != 0)
                              die("a waiting Start answered " + std::to_string(started.code) + " " +
                                  started.error + ": a node id was lost");
                            if (!expectedStreams(started.streams, monitors_, &session) ||
                                !mutterSessions_.insert(session).second)
                              die("a waiting Start got the wrong streams");
                            --waiting;
                          });
    }
    // Every Start has reached Mutter and now waits for its node ids.
    frontend_.processUntil([&] {
      auto [created, running] = mutterSessions(frontend_);
      return created == lastSession && running == static_cast<uint32_t>(starts);
    });

    // Every call is answered while the Starts wait.
    int answered = 0, wrong = 0;
    sendCalls(exports, calls, answered, wrong);
    foreign_.processUntil([&] { return answered == expectedReplies_; }, 120);
    if (wrong > 0) die(std::to_string(wrong) + " calls were answered wrongly");
    if (strayReplies_ > 0)
      die(std::to_string(strayReplies_) + " calls that expected no reply got one");

    // Mutter announces the real node ids, which must get past the signals still waiting.
    r.waitingAtRelease = droppedBefore + static_cast<std::size_t>(signals) - dropped();
    auto t1 = Clock::now();
    release();
    frontend_.processUntil([&] { return waiting == 0; }, 120);
    r.startsSeconds = micros(t1, Clock::now()) / 1e6;

    // Every foreign signal is dropped with its record.
    const auto expected = droppedBefore + static_cast<std::size_t>(signals);
    for (int i = 0; dropped() < expected; ++i) {
      if (i == 1200) die("the foreign signals were not all dropped within 10 minutes");
      usleep(500000);
    }
    r.drainedSeconds = micros(t0, Clock::now()) / 1e6;
    if (dropped() != expected)
      die("dropped " + std::to_string(dropped() - droppedBefore) + " foreign signals, not " +
          std::to_string(signals));
    r.after = memoryOf(service_);
    r.peak = r.after.hwm;

    int open = starts;
    for (int n = first; n <= last; ++n) {
      frontend_.callAsync(kService, sessionHandle(app_, n).c_str(), kSessionInterface, "Close", {},
                          [&open](sd_bus_message*) { --open; });
    }
    frontend_.processUntil([&] { return open == 0; });
    for (const char* below :
         {"/org/freedesktop/portal/desktop/session", "/org/freedesktop/portal/desktop/request"}) {
      if (!childrenOf(frontend_, below).empty()) die(std::string("objects left below ") + below);
    }
    if (mutterSessions(frontend_).second != 0) die("Mutter sessions left running");
    r.closed = memoryOf(service_);
    return r;
  }

 private:
  std::string serviceUniqueName() {
    Message reply = frontend_.call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        [](sd_bus_message* m) { sd_bus_message_append(m, "s", kService); });
    const char* name = nullptr;
    sd_bus_message_read(reply.get(), "s", &name);
    return name;
  }

  // Starts the service's peak resident memory (VmHWM) afresh.
  void resetPeak() {
    std::ofstream out("/proc/" + std::to_string(service_) + "/clear_refs");
    out << "5" << std::flush;
    if (!out) die("cannot reset the peak resident memory (needs root)");
  }

  void hold(bool on) {
    frontend_.call(kMutterName, kMutterControlPath, kMutterControl, "Hold",
                   [on](sd_bus_message* m) { sd_bus_message_append(m, "b", on); });
  }
  void release() {
    hold(false);
    frontend_.call(kMutterName, kMutterControlPath, kMutterControl, "Release");
  }

  // The service's records of dropped signals from the foreign connection.
  std::size_t dropped() {
    std::ifstream in(log_);
    const std::string sender = "sender=" + foreign_.uniqueName() + " ";
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
      n += line.find("\"signal not from mutter dropped\"") != std::string::npos &&
           line.find(sender) != std::string::npos;
    return n;
  }

  void signal(const std::string& path, const char* interface, const char* member,
              const std::function<void(sd_bus_message*)>& body) {
    sd_bus_message* s = nullptr;
    if (sd_bus_message_new_signal(foreign_.get(), &s, path.c_str(), interface, member) < 0)
      die("making a signal");
    sd_bus_message_set_destination(s, serviceUnique_.c_str());
    if (body) body(s);
    if (sd_bus_send(foreign_.get(), s, nullptr) < 0) die("sending a signal");
    sd_bus_message_unref(s);
  }

  // Signals straight to the service from the foreign connection: node ids for the streams of the
  // Mutter sessions [firstSession, lastSession], Closed for those sessions, and noise.
  void sendSignals(int signals, uint32_t firstSession, uint32_t lastSession) {
    const uint32_t sessions = lastSession - firstSession + 1;
    const std::string sessionPrefix = "/org/gnome/Mutter/ScreenCast/Session/u";
    const std::string streamPrefix = "/org/gnome/Mutter/ScreenCast/Stream/u";
    for (int i = 0; i < signals; ++i) {
      const uint32_t session = firstSession + static_cast<uint32_t>(random_() % sessions);
      const uint32_t stream = (session - 1) * static_cast<uint32_t>(monitors_) + 1 +
                              static_cast<uint32_t>(random_() % static_cast<uint32_t>(monitors_));
      switch (i % 3) {
        case 0: {
          const uint32_t bogus = 7000000 + static_cast<uint32_t>(i);
          signal(streamPrefix + std::to_string(stream), kMutterStream, "PipeWireStreamAdded",
                 [bogus](sd_bus_message* s) { sd_bus_message_append(s, "u", bogus); });
          break;
        }
        case 1:
          signal(sessionPrefix + std::to_string(session), kMutterSession, "Closed", {});
          break;
        default:
          signal("/org/example/Flood", "org.example.Flood", "Noise",
                 [](sd_bus_message* s) { sd_bus_message_append(s, "su", "noise", 1u); });
          break;
      }
      if (i % 256 == 255) sd_bus_flush(foreign_.get());
    }
    sd_bus_flush(foreign_.get());
  }

  // Random calls from the foreign connection, a quarter of them expecting no reply; each answer is
  // checked as it comes.
  void sendCalls(const Exports& exports, int calls, int& answered, int& wrong) {
    static const std::vector<std::string> interfaces{
        "",    kScreenCast,       kProperties,       kIntrospectable,
        kPeer, kSessionInterface, kRequestInterface, "org.example.X"};
    static const std::vector<std::string> members{
        "Get",  "GetAll",        "Set",           "Introspect", "Ping", "GetMachineId",
        "Nope", "CreateSession", "SelectSources", "Start",      "Close"};
    static const std::vector<std::string> signatures{
        "", "s", "ss", "ssv", "u", "oosa{sv}", "oossa{sv}", "(ii)", "av", "x", "o"};
    std::vector<std::string> paths{kPortalPath, "/", "/org/freedesktop/portal", "/a/b/c",
                                   "/org/freedesktop/portal/desktop/session/1_999/gone"};
    paths.insert(paths.end(), exports.sessions.begin(), exports.sessions.end());
    paths.insert(paths.end(), exports.requests.begin(), exports.requests.end());
    expectedReplies_ = 0;
    for (int i = 0; i < calls; ++i) {
      const std::string& path = paths[random_() % paths.size()];
      const std::string& interface = interfaces[random_() % interfaces.size()];
      const std::string& member = members[random_() % members.size()];
      const std::string& signature = signatures[random_() % signatures.size()];
      sd_bus_message* m = nullptr;
      if (sd_bus_message_new_method_call(foreign_.get(), &m, kService, path.c_str(),
                                         interface.empty() ? nullptr : interface.c_str(),
                                         member.c_str()) < 0)
        die("making a call");
      appendArgs(m, signature);
      if (i % 4 == 0) {
        sd_bus_message_set_expect_reply(m, 0);
        uint64_t cookie = 0;
        if (sd_bus_send(foreign_.get(), m, &cookie) < 0) die("sending a call");
        noReply_.insert(cookie);
      } else {
        ++expectedReplies_;
        Expected e = expect(exports, path, interface, member, signature);
        const std::string what = path + " " + interface + "." + member + "(" + signature + ")";
        auto* check = new std::function<void(sd_bus_message*)>(
            [e, what, &answered, &wrong](sd_bus_message* reply) {
              std::string why;
              if (!matches(reply, e, why) && ++wrong <= 10)
                std::fprintf(stderr, "wrong answer to %s: %s\n", what.c_str(), why.c_str());
              ++answered;
            });
        auto onReply = [](sd_bus_message* reply, void* userdata, sd_bus_error*) -> int {
          auto* fn = static_cast<std::function<void(sd_bus_message*)>*>(userdata);
          (*fn)(reply);
          delete fn;
          return 1;
        };
        if (sd_bus_call_async(foreign_.get(), nullptr, m, onReply, check, UINT64_MAX) < 0)
          die("sending a call");
      }
      sd_bus_message_unref(m);
      // Keeps the outgoing queue short; answers are taken as they come.
      if (i % 64 == 63) {
        while (sd_bus_process(foreign_.get(), nullptr) > 0) {
        }
        sd_bus_flush(foreign_.get());
      }
    }
    sd_bus_flush(foreign_.get());
  }

  Bus frontend_, foreign_;
  std::string app_;
  int monitors_;
  std::string log_;
  pid_t service_ = 0;
  std::string serviceUnique_;
  int next_ = 0;
  std::mt19937 random_{20240607};
  std::set<uint64_t> noReply_;
  int strayReplies_ = 0;
  int expectedReplies_ = 0;
  std::set<uint32_t> mutterSessions_;
};

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  if (argc != 8) {
    std::fprintf(stderr,
                 "usage: bench_flood APP STARTS MONITORS CALLS SIGNALS ROUNDS SERVICE_LOG\n");
    return 2;
  }
  const int starts = std::atoi(argv[2]), calls = std::atoi(argv[4]), signals = std::atoi(argv[5]),
            rounds = std::atoi(argv[6]);
  Flood flood(argv[1], std::atoi(argv[3]), argv[7]);
  std::printf(
      "| round | calls / signals | signals sent (s) | signals waiting when the node ids came | "
      "Starts done after them (s) | all signals dropped (s) | RSS before (KiB) | peak | after | "
      "after close |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (int round = 1; round <= rounds; ++round) {
    Round r = flood.round(starts, calls, signals);
    std::printf("| %d | %d / %d | %.2f | %zu | %.2f | %.2f | %ld | %ld | %ld | %ld |\n", round,
                calls, signals, r.floodSeconds, r.waitingAtRelease, r.startsSeconds,
                r.drainedSeconds, r.before.rss, r.peak, r.after.rss, r.closed.rss);
  }
  std::printf(
      "\nevery call answered as the dispatch rules say; %d Starts per round completed "
      "with their own streams; every foreign signal dropped with its record\n",
      starts);
  return 0;
}

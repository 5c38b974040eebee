// Times portal calls through the service against the floor of the same bus round trips made by
// the client itself, in one run, interleaved (the order swapped every round), and prints medians.
//
//   bench_latency create APP ROUNDS MONITORS
//     an admitted CreateSession, against one echo call plus the three daemon queries the gate
//     makes (GetNameOwner of the frontend's name, the application's process id twice). Each
//     session is closed again outside the timed part.
//   bench_latency cycle APP ROUNDS MONITORS
//     CreateSession, SelectSources, Start and Close, against the same 4 echo calls plus every
//     round trip the service makes meanwhile, made directly: the 3 daemon queries, GetCurrentState,
//     CreateSession, RecordMonitor and Parameters of every monitor, GetNameOwner of Mutter's name,
//     Start with the wait for every node id, and Stop.
//
// Each also has a second floor that adds, made by the client the same way, what the service does
// besides its bus round trips: the gate's two /proc reads of the application's process, and the
// log records (one for CreateSession, four for the cycle), written to a file.
//
// APP is the unique name of the admitted application; the client must be the frontend (it takes
// org.freedesktop.portal.Desktop). The service, the echo service and the bench Mutter (bench/run)
// must be on the bus.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support.h"

namespace bench {
namespace {

constexpr const char* kDaemon = "org.freedesktop.DBus";
constexpr const char* kDaemonPath = "/org/freedesktop/DBus";

struct Client {
  Bus bus;
  std::string app;
  int monitors = 1;
  int round = 0;
  int nodesSeen = 0;  // PipeWireStreamAdded signals received by the floor
  pid_t appPid = 0;
  int logFile = -1;  // where the floor writes its log records

  Client(std::string app, int monitors) : app(std::move(app)), monitors(monitors) {
    bus.requestName(kFrontendName);
    appPid = bus.pidOf(this->app.c_str());
    char logPath[] = "/tmp/bench-log-XXXXXX";
    logFile = mkstemp(logPath);
    if (logFile < 0) die("making a log file");
    unlink(logPath);
    auto onSignal = [](sd_bus_message* m, void* self, sd_bus_error*) -> int {
      if (sd_bus_message_is_signal(m, kMutterStream, "PipeWireStreamAdded"))
        ++static_cast<Client*>(self)->nodesSeen;
      return 0;
    };
    if (sd_bus_add_filter(bus.get(), nullptr, onSignal, this) < 0) die("adding a filter");
  }

  // --- through the service ---

  Answer portal(const char* member, const Args& args) {
    Message reply = bus.call(kService, kPortalPath, kScreenCast, member, args);
    return readAnswer(reply.get());
  }
  void expectCode(const char* member, const Answer& answer) {
    if (answer.code != 0)
      die(std::string(member) + " answered " + std::to_string(answer.code) + " " + answer.error +
          " (is the application admitted?)");
  }
  void closeSession(const std::string& handle) {
    bus.call(kService, handle.c_str(), kSessionInterface, "Close");
  }

  // --- the floor ---

  Message echo(const char* member, const Args& args) {
    return bus.call(kEchoName, kPortalPath, kEchoPortal, member, args);
  }
  void daemonQuery(const char* member, const std::string& name) {
    bus.call(kDaemon, kDaemonPath, kDaemon, member,
             [&name](sd_bus_message* m) { sd_bus_message_append(m, "s", name.c_str()); });
  }
  // The floor of an admitted CreateSession: the echo call and the gate's three questions.
  void createFloor(int n, const std::string& handle) {
    echo("CreateSession", createArgs(requestHandle(n), handle));
    daemonQuery("GetNameOwner", kFrontendName);
    daemonQuery("GetConnectionUnixProcessID", app);
    daemonQuery("GetConnectionUnixProcessID", app);
  }
  // What the service does besides its bus round trips, made the same way: the gate's reads of the
  // link /proc/PID/exe and the whole of /proc/PID/cgroup, and the log records of a session, each
  // of the size of the service's, appended to a file.
  void procReads() {
    const std::string proc = "/proc/" + std::to_string(appPid);
    char buf[4096];
    if (readlink((proc + "/exe").c_str(), buf, sizeof buf) < 0) die("reading the executable link");
    int fd = open((proc + "/cgroup").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("opening the cgroup file");
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  }
  void logRecord(const char* message) {
    const std::string record = "time=2026-01-01T00:00:00.000Z level=INFO msg=\"" +
                               std::string(message) + "\" session=" + sessionHandle(app, round) +
                               " exe=/usr/share/tarvine-kelvaron/tarvine-kelvaron streams=1\n";
    if (write(logFile, record.data(), record.size()) < 0) die("writing the log record");
  }
  // What the service asks of Mutter for a Start, made directly; gives the session's path.
  std::string record() {
    Message state = bus.call(kDisplayConfig, kDisplayConfigPath, kDisplayConfig, "GetCurrentState");
    std::vector<std::string> names = logicalConnectors(state.get());
    if (names.size() != static_cast<std::size_t>(monitors)) die("unexpected monitors");
    std::string session =
        objectPathOf(bus.call(kMutterName, kMutterPath, kMutterName, "CreateSession",
                              [](sd_bus_message* m) { sd_bus_message_append(m, "a{sv}", 0); })
                         .get(),
                     "CreateSession");
    for (const std::string& name : names) {
      std::string stream = objectPathOf(
          bus.call(kMutterName, session.c_str(), kMutterSession, "RecordMonitor",
                   [&name](sd_bus_message* m) {
                     sd_bus_message_append(m, "sa{sv}", name.c_str(), 1, "cursor-mode", "u", 1u);
                   })
              .get(),
          "RecordMonitor");
      bus.call(
          kMutterName, stream.c_str(), "org.freedesktop.DBus.Properties", "Get",
          [](sd_bus_message* m) { sd_bus_message_append(m, "ss", kMutterStream, "Parameters"); });
    }
    daemonQuery("GetNameOwner", kMutterName);
    nodesSeen = 0;
    bus.call(kMutterName, session.c_str(), kMutterSession, "Start");
    bus.processUntil([this] { return nodesSeen == monitors; });
    return session;
  }
  void stop(const std::string& session) {
    bus.call(kMutterName, session.c_str(), kMutterSession, "Stop");
    // Mutter's Closed came before the answer; take it as the service does.
    while (sd_bus_process(bus.get(), nullptr) > 0) {
    }
  }
};

struct Series {
  const char* name;
  std::vector<double> service, floor;
};

void print(const char* title, int rounds, const std::vector<Series>& rows) {
  std::printf("| %s | rounds | median through service (us) | median floor (us) | ratio |\n", title);
  std::printf("|---|---|---|---|---|\n");
  for (const Series& s : rows) {
    const double a = median(s.service), b = median(s.floor);
    std::printf("| %s | %d | %.1f | %.1f | %.3f |\n", s.name, rounds, a, b, a / b);
  }
}

// Warms both up, then runs them `rounds` times each, swapping which goes first every round so that
// neither always pays for the other's wake-up; each is told whether to keep its timing.
void interleave(int rounds, const std::function<void(bool)>& service,
                const std::function<void(bool)>& floor) {
  for (int i = 0; i < rounds / 10 + 50; ++i) service(false), floor(false);
  for (int i = 0; i < rounds; ++i) {
    if (i % 2) {
      service(true);
      floor(true);
    } else {
      floor(true);
      service(true);
    }
  }
}

void createBench(Client& c, int rounds) {
  Series create{"admitted CreateSession / echo call + 3 daemon queries", {}, {}};
  Series local{"the same / with the gate's 2 /proc reads and the log record", {}, {}};
  auto service = [&c, &create, &local](bool timed) {
    const int n = ++c.round;
    const std::string handle = sessionHandle(c.app, n);
    auto t0 = Clock::now();
    Answer a = c.portal("CreateSession", createArgs(requestHandle(n), handle));
    auto t1 = Clock::now();
    c.expectCode("CreateSession", a);
    c.closeSession(handle);
    if (timed) create.service.push_back(micros(t0, t1)), local.service.push_back(micros(t0, t1));
  };
  // Both floors, in alternating order.
  bool localFirst = false;
  auto floor = [&c, &create, &local, &localFirst](bool timed) {
    localFirst = !localFirst;
    for (int i = 0; i < 2; ++i) {
      const bool withLocal = (i == 0) == localFirst;
      const int n = ++c.round;
      const std::string handle = sessionHandle(c.app, n);
      auto t0 = Clock::now();
      c.createFloor(n, handle);
      if (withLocal) {
        c.procReads();
        c.logRecord("screen cast session created");
      }
      auto t1 = Clock::now();
      c.echo("Close", {});
      if (timed) (withLocal ? local : create).floor.push_back(micros(t0, t1));
    }
  };
  interleave(rounds, service, floor);
  print("call", rounds, {create, local});
}

void cycleBench(Client& c, int rounds) {
  Series local{"whole cycle / with the gate's 2 /proc reads and the 4 log records", {}, {}};
  Series total{"whole cycle", {}, {}}, create{"CreateSession", {}, {}},
      select{"SelectSources", {}, {}}, start{"Start", {}, {}}, close{"Close", {}, {}};
  // The times before each of the four parts and after the last.
  using Times = std::array<Clock::time_point, 5>;
  auto keep = [&](const Times& t, bool throughService) {
    auto into = [throughService](Series& s) -> std::vector<double>& {
      return throughService ? s.service : s.floor;
    };
    into(total).push_back(micros(t[0], t[4]));
    Series* parts[] = {&create, &select, &start, &close};
    for (std::size_t i = 0; i < 4; ++i) into(*parts[i]).push_back(micros(t[i], t[i + 1]));
  };
  auto service = [&](bool timed) {
    const int n = ++c.round;
    const std::string handle = sessionHandle(c.app, n);
    Times t;
    t[0] = Clock::now();
    Answer created = c.portal("CreateSession", createArgs(requestHandle(n), handle));
    t[1] = Clock::now();
    Answer selected = c.portal("SelectSources", selectArgs(requestHandle(n), handle));
    t[2] = Clock::now();
    Answer started = c.portal("Start", startArgs(requestHandle(n), handle));
    t[3] = Clock::now();
    c.closeSession(handle);
    t[4] = Clock::now();
    c.expectCode("CreateSession", created);
    c.expectCode("SelectSources", selected);
    c.expectCode("Start", started);
    if (!expectedStreams(started.streams, c.monitors, nullptr)) die("Start: unexpected streams");
    if (timed) keep(t, true), local.service.push_back(micros(t[0], t[4]));
  };
  // The floor, and the floor with the service's local work, in alternating order.
  auto floorOnce = [&](bool withLocal, bool timed) {
    const int n = ++c.round;
    const std::string handle = sessionHandle(c.app, n);
    Times t;
    t[0] = Clock::now();
    c.createFloor(n, handle);
    if (withLocal) {
      c.procReads();
      c.logRecord("screen cast session created");
    }
    t[1] = Clock::now();
    c.echo("SelectSources", selectArgs(requestHandle(n), handle));
    t[2] = Clock::now();
    const std::string session = c.record();
    if (withLocal) {
      c.logRecord("mutter screen cast started");
      c.logRecord("screen cast started");
    }
    c.echo("Start", startArgs(requestHandle(n), handle));
    t[3] = Clock::now();
    c.echo("Close", {});
    c.stop(session);
    if (withLocal) c.logRecord("screen cast session closed");
    t[4] = Clock::now();
    if (!timed) return;
    if (withLocal) {
      local.floor.push_back(micros(t[0], t[4]));
    } else {
      keep(t, false);
    }
  };
  bool localFirst = false;
  auto floor = [&](bool timed) {
    localFirst = !localFirst;
    floorOnce(localFirst, timed);
    floorOnce(!localFirst, timed);
  };
  interleave(rounds, service, floor);
  const int trips = 4 + 3 + 4 + 2 * c.monitors + 1;
  std::printf("(%d monitor%s: %d bus round trips per cycle on either side)\n\n", c.monitors,
              c.monitors == 1 ? "" : "s", trips);
  print("part of the cycle", rounds, {total, create, select, start, close, local});
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  if (argc != 5 || (std::strcmp(argv[1], "create") != 0 && std::strcmp(argv[1], "cycle") != 0)) {
    std::fprintf(stderr, "usage: bench_latency create|cycle APP ROUNDS MONITORS\n");
    return 2;
  }
  Client client(argv[2], std::atoi(argv[4]));
  const int rounds = std::atoi(argv[3]);
  if (std::strcmp(argv[1], "create") == 0) {
    createBench(client, rounds);
  } else {
    cycleBench(client, rounds);
  }
  return 0;
}

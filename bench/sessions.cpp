// Many sessions through the service, every answer checked, with the service's resident memory.
//
//   bench_sessions many APP SESSIONS MONITORS ROUNDS STARTS_AT_ONCE
//     SESSIONS sessions open at once: all created concurrently, then all sources selected, all
//     started (at most STARTS_AT_ONCE at a time; 0: all at once), and all closed, each phase all
//     at once but for the Starts. Prints the throughput of each phase and the
//     service's resident memory idle, with every session open, and after they are closed; then
//     the same again for each further round, which shows that the memory is reused.
//   bench_sessions soak APP CYCLES MONITORS PARALLEL LIMIT
//     CYCLES create/select/start/close cycles, PARALLEL of them at any time. Prints the service's
//     resident memory after every thousand cycles and checks that it ends within LIMIT percent of
//     its level after the first thousand (a negative LIMIT checks nothing: a sanitizer's allocator
//     holds freed memory back), that no session or request object is left exported and that no
//     Mutter session is left running.
//
// APP is the unique name of the admitted application; the client takes
// org.freedesktop.portal.Desktop. Exits 1 on any wrong answer or failed check.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support.h"

namespace bench {
namespace {

struct Driver {
  Bus bus;
  std::string app;
  int monitors;
  int next = 0;  // the number of the last session handle used
  std::set<uint32_t> mutterSessionsSeen;
  pid_t service = 0;

  Driver(std::string app, int monitors) : app(std::move(app)), monitors(monitors) {
    bus.requestName(kFrontendName);
    service = bus.pidOf(kService);
  }

  void portal(const std::string& member, const Args& args, std::function<void(Answer)> then) {
    bus.callAsync(kService, kPortalPath, kScreenCast, member.c_str(), args,
                  [member, then = std::move(then)](sd_bus_message* reply) {
                    Answer answer = readAnswer(reply);
                    if (answer.code != 0)
                      die(member + " answered " + std::to_string(answer.code) + " " + answer.error);
                    then(std::move(answer));
                  });
  }
  void checkStreams(const Answer& started) {
    uint32_t session = 0;
    if (!expectedStreams(started.streams, monitors, &session)) die("Start: unexpected streams");
    if (!mutterSessionsSeen.insert(session).second) die("Start: streams of another session");
  }
  void close(const std::string& handle, std::function<void()> then) {
    bus.callAsync(kService, handle.c_str(), kSessionInterface, "Close", {},
                  [then = std::move(then)](sd_bus_message* reply) {
                    if (sd_bus_message_is_method_error(reply, nullptr))
                      die(std::string("Close: ") + sd_bus_message_get_error(reply)->name);
                    then();
                  });
  }
  // One whole cycle, one call after the other; `done` runs at its end.
  void cycle(std::function<void()> done) {
    const int n = ++next;
    const std::string handle = sessionHandle(app, n), request = requestHandle(n);
    portal("CreateSession", createArgs(request, handle), [=, this](Answer) {
      portal("SelectSources", selectArgs(request, handle), [=, this](Answer) {
        portal("Start", startArgs(request, handle), [=, this](Answer started) {
          checkStreams(started);
          close(handle, done);
        });
      });
    });
  }
  // Nothing of a session or a request left on the bus, no Mutter session left running.
  void expectNothingLeft() {
    for (const char* below :
         {"/org/freedesktop/portal/desktop/session", "/org/freedesktop/portal/desktop/request"}) {
      std::vector<std::string> children = childrenOf(bus, below);
      if (!children.empty())
        die(std::to_string(children.size()) + " objects left below " + below + ", e.g. " +
            children[0]);
    }
    if (auto [created, running] = mutterSessions(bus); running != 0)
      die(std::to_string(running) + " Mutter sessions left running");
  }
  Memory memory() { return memoryOf(service); }
};

// Runs `phase` for every session handle number in [first, last], at most `atOnce` at a time (0:
// all at once), and gives the time.
double allAtOnce(Driver& d, int first, int last,
                 const std::function<void(int, std::function<void()>)>& phase, int atOnce = 0) {
  int pending = last - first + 1, next = first;
  std::function<void()> launch = [&] {
    const int n = next++;
    phase(n, [&] {
      --pending;
      if (next <= last) launch();
    });
  };
  auto t0 = Clock::now();
  for (int i = 0; next <= last && (atOnce == 0 || i < atOnce); ++i) launch();
  d.bus.processUntil([&pending] { return pending == 0; }, 120);
  return micros(t0, Clock::now()) / 1e6;
}

void many(Driver& d, int sessions, int rounds, int startsAtOnce) {
  const Memory idle = d.memory();
  std::printf("| round | phase | seconds | per second |\n|---|---|---|---|\n");
  std::vector<Memory> open, closed;
  for (int round = 1; round <= rounds; ++round) {
    const int first = d.next + 1, last = d.next + sessions;
    d.next = last;
    auto handle = [&d](int n) { return sessionHandle(d.app, n); };
    double took[4];
    took[0] = allAtOnce(d, first, last, [&](int n, std::function<void()> done) {
      d.portal("CreateSession", createArgs(requestHandle(n), handle(n)),
               [done](Answer) { done(); });
    });
    took[1] = allAtOnce(d, first, last, [&](int n, std::function<void()> done) {
      d.portal("SelectSources", selectArgs(requestHandle(n), handle(n)),
               [done](Answer) { done(); });
    });
    took[2] = allAtOnce(
        d, first, last,
        [&](int n, std::function<void()> done) {
          d.portal("Start", startArgs(requestHandle(n), handle(n)), [&d, done](Answer started) {
            d.checkStreams(started);
            done();
          });
        },
        startsAtOnce);
    open.push_back(d.memory());
    const std::string some = handle(first);
    const std::string appDir = some.substr(0, some.rfind('/'));
    if (childrenOf(d.bus, appDir.c_str()).size() != static_cast<std::size_t>(sessions))
      die("not every session is exported");
    took[3] = allAtOnce(d, first, last,
                        [&](int n, std::function<void()> done) { d.close(handle(n), done); });
    d.expectNothingLeft();
    closed.push_back(d.memory());
    const char* phases[] = {"CreateSession", "SelectSources", "Start", "Close"};
    for (int p = 0; p < 4; ++p) {
      const int atOnce = p == 2 && startsAtOnce > 0 ? startsAtOnce : sessions;
      std::printf("| %d | %d x %s, %d at once | %.3f | %.0f |\n", round, sessions, phases[p],
                  atOnce, took[p], sessions / took[p]);
    }
    const double all = took[0] + took[1] + took[2] + took[3];
    std::printf("| %d | %d whole sessions | %.3f | %.0f |\n", round, sessions, all, sessions / all);
  }
  std::printf("\n| service memory (KiB) | RSS | PSS | USS | RSS per open session (bytes) |\n");
  std::printf("|---|---|---|---|---|\n");
  std::printf("| idle, before | %ld | %ld | %ld | |\n", idle.rss, idle.pss, idle.uss);
  for (int round = 0; round < rounds; ++round) {
    const Memory& o = open[static_cast<std::size_t>(round)];
    const Memory& c = closed[static_cast<std::size_t>(round)];
    std::printf("| round %d, %d sessions open | %ld | %ld | %ld | %.0f |\n", round + 1, sessions,
                o.rss, o.pss, o.uss, (o.rss - idle.rss) * 1024.0 / sessions);
    std::printf("| round %d, all closed | %ld | %ld | %ld | |\n", round + 1, c.rss, c.pss, c.uss);
  }
  std::printf("| peak (VmHWM) | %ld | | | |\n", d.memory().hwm);
}

void soak(Driver& d, int cycles, int parallel, double limit) {
  int started = 0, finished = 0;
  std::vector<long> rss;  // after every thousand cycles
  auto t0 = Clock::now();
  std::function<void()> launch = [&] {
    ++started;
    d.cycle([&] {
      ++finished;
      if (finished % 1000 == 0) rss.push_back(d.memory().rss);
      if (started < cycles) launch();
    });
  };
  for (int i = 0; i < parallel && started < cycles; ++i) launch();
  d.bus.processUntil([&] { return finished == cycles; }, 3600);
  const double seconds = micros(t0, Clock::now()) / 1e6;
  d.expectNothingLeft();
  const Memory end = d.memory();
  auto [created, running] = mutterSessions(d.bus);

  std::printf("| cycles done | service RSS (KiB) |\n|---|---|\n");
  for (std::size_t i = 0; i < rss.size(); ++i)
    std::printf("| %zu | %ld |\n", (i + 1) * 1000, rss[i]);
  std::printf("| %d, all closed | %ld (PSS %ld, USS %ld, peak %ld) |\n\n", cycles, end.rss, end.pss,
              end.uss, end.hwm);
  const double growth = rss.empty() ? 0 : 100.0 * (rss.back() - rss.front()) / rss.front();
  std::printf("| figure | value |\n|---|---|\n");
  std::printf("| cycles | %d, %d at a time, in %.1f s (%.0f per second) |\n", cycles, parallel,
              seconds, cycles / seconds);
  std::printf("| RSS after the last thousand vs after the first | %+.1f%% |\n", growth);
  std::printf("| session and request objects left exported | 0 |\n");
  std::printf("| Mutter sessions created / left running | %u / %u |\n", created, running);
  if (limit >= 0 && growth > limit) die("resident memory grew by more than the limit");
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  const bool isMany = argc == 7 && std::strcmp(argv[1], "many") == 0;
  const bool isSoak = argc == 7 && std::strcmp(argv[1], "soak") == 0;
  if (!isMany && !isSoak) {
    std::fprintf(stderr,
                 "usage: bench_sessions many APP SESSIONS MONITORS ROUNDS STARTS_AT_ONCE\n"
                 "       bench_sessions soak APP CYCLES MONITORS PARALLEL LIMIT\n");
    return 2;
  }
  Driver driver(argv[2], std::atoi(argv[4]));
  if (isMany) {
    many(driver, std::atoi(argv[3]), std::atoi(argv[5]), std::atoi(argv[6]));
  } else {
    soak(driver, std::atoi(argv[3]), std::atoi(argv[5]), std::atof(argv[6]));
  }
  return 0;
}

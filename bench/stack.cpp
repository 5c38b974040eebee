// On the real desktop stack: the time from an application's Start to its streams through the portal
// frontend and the service, against the time the same Mutter takes when a minimal client records
// the same monitors itself. One run, interleaved (the order swapped every round), medians.
//
//   bench_stack ROUNDS MONITORS
//
// Through the portal: CreateSession and SelectSources (monitors) untimed, then Start timed from the
// call to its Response with the streams, then Close. Directly: GetCurrentState for the active
// monitors, CreateSession, RecordMonitor of each (hidden cursor, as the portal asks), Start, timed
// until every stream's PipeWireStreamAdded has arrived, then Stop. Both wait for Mutter's stream to
// be set up in PipeWire, which dominates both.
//
// The portal frontend admits only the application the service allows: bench/stack runs this
// program from the allowed executable path in the allowed cgroup.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace bench {
namespace {

constexpr const char* kScreenCastPortal = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kPortalSession = "org.freedesktop.portal.Session";
constexpr uint32_t kMutterHiddenCursor = 0;

struct Client {
  Bus bus;
  std::string sender;  // the unique name as the frontend writes it in handles
  int tokens = 0;
  // Response signals by request path, and node ids announced per Mutter stream path.
  std::map<std::string, Message> responses;
  std::map<std::string, uint32_t> nodes;

  Client() {
    sender = bus.uniqueName().substr(1);
    for (char& c : sender) c = c == '.' ? '_' : c;
    auto onResponse = [](sd_bus_message* m, void* self, sd_bus_error*) -> int {
      static_cast<Client*>(self)->responses[sd_bus_message_get_path(m)] =
          Message(sd_bus_message_ref(m));
      return 0;
    };
    check(sd_bus_match_signal(bus.get(), nullptr, nullptr, nullptr, kRequest, "Response",
                              onResponse, this),
          "matching Response");
    auto onNode = [](sd_bus_message* m, void* self, sd_bus_error*) -> int {
      uint32_t node = 0;
      if (sd_bus_message_read(m, "u", &node) >= 0)
        static_cast<Client*>(self)->nodes[sd_bus_message_get_path(m)] = node;
      return 0;
    };
    check(sd_bus_match_signal(bus.get(), nullptr, kMutterName, nullptr, kMutterStream,
                              "PipeWireStreamAdded", onNode, this),
          "matching PipeWireStreamAdded");
  }

  // --- through the portal frontend ---

  // Calls a portal method that answers with a Response on its request object, and returns the
  // Response with its code read.
  Message request(const char* member,
                  const std::function<void(sd_bus_message*, const char*)>& args) {
    std::string token = "b" + std::to_string(++tokens);
    std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    bus.call(kFrontendName, kPortalPath, kScreenCastPortal, member,
             [&](sd_bus_message* m) { args(m, token.c_str()); });
    bus.processUntil([&] { return responses.contains(path); }, 30);
    Message response = std::move(responses[path]);
    responses.erase(path);
    uint32_t code = 99;
    check(sd_bus_message_read(response.get(), "u", &code), member);
    if (code != 0)
      die(std::string(member) + " answered " + std::to_string(code) +
          " (is this program the admitted application?)");
    return response;
  }

  std::string portalSession() {
    std::string token = "s" + std::to_string(++tokens);
    request("CreateSession", [&](sd_bus_message* m, const char* handle) {
      sd_bus_message_append(m, "a{sv}", 2, "handle_token", "s", handle, "session_handle_token", "s",
                            token.c_str());
    });
    std::string session = "/org/freedesktop/portal/desktop/session/" + sender + "/" + token;
    request("SelectSources", [&](sd_bus_message* m, const char* handle) {
      sd_bus_message_append(m, "oa{sv}", session.c_str(), 2, "handle_token", "s", handle, "types",
                            "u", 1);
    });
    return session;
  }

  // The number of streams in a Start's Response.
  static int streamsOf(sd_bus_message* response) {
    int streams = 0;
    check(sd_bus_message_enter_container(response, 'a', "{sv}"), "Start results");
    while (sd_bus_message_enter_container(response, 'e', "sv") > 0) {
      const char* key = nullptr;
      check(sd_bus_message_read(response, "s", &key), "Start results");
      if (std::strcmp(key, "streams") == 0) {
        check(sd_bus_message_enter_container(response, 'v', "a(ua{sv})"), "streams");
        check(sd_bus_message_enter_container(response, 'a', "(ua{sv})"), "streams");
        while (sd_bus_message_skip(response, "(ua{sv})") > 0) ++streams;
        sd_bus_message_exit_container(response);
        sd_bus_message_exit_container(response);
      } else {
        check(sd_bus_message_skip(response, "v"), "Start results");
      }
      sd_bus_message_exit_container(response);
    }
    return streams;
  }

  double throughPortal(int monitors) {
    std::string session = portalSession();
    Clock::time_point start = Clock::now();
    Message started = request("Start", [&](sd_bus_message* m, const char* handle) {
      sd_bus_message_append(m, "osa{sv}", session.c_str(), "", 1, "handle_token", "s", handle);
    });
    Clock::time_point done = Clock::now();
    if (int streams = streamsOf(started.get()); streams != monitors)
      die("Start gave " + std::to_string(streams) + " streams, not " + std::to_string(monitors));
    bus.call(kFrontendName, session.c_str(), kPortalSession, "Close");
    return micros(start, done);
  }

  // --- directly to Mutter ---

  double direct(int monitors) {
    Clock::time_point start = Clock::now();
    Message state = bus.call(kDisplayConfig, kDisplayConfigPath, kDisplayConfig, "GetCurrentState");
    std::vector<std::string> connectors = logicalConnectors(state.get());
    Message created = bus.call(kMutterName, kMutterPath, kMutterName, "CreateSession",
                               [](sd_bus_message* m) { sd_bus_message_append(m, "a{sv}", 0); });
    std::string session = objectPathOf(created.get(), "CreateSession");
    std::vector<std::string> streams;
    for (const std::string& connector : connectors) {
      Message recorded = bus.call(kMutterName, session.c_str(), kMutterSession, "RecordMonitor",
                                  [&](sd_bus_message* m) {
                                    sd_bus_message_append(m, "sa{sv}", connector.c_str(), 1,
                                                          "cursor-mode", "u", kMutterHiddenCursor);
                                  });
      streams.push_back(objectPathOf(recorded.get(), "RecordMonitor"));
    }
    bus.call(kMutterName, session.c_str(), kMutterSession, "Start");
    bus.processUntil(
        [&] {
          for (const std::string& stream : streams)
            if (!nodes.contains(stream)) return false;
          return true;
        },
        30);
    Clock::time_point done = Clock::now();
    if (streams.size() != static_cast<std::size_t>(monitors))
      die("recorded " + std::to_string(streams.size()) + " monitors, not " +
          std::to_string(monitors));
    for (const std::string& stream : streams) nodes.erase(stream);
    bus.call(kMutterName, session.c_str(), kMutterSession, "Stop");
    return micros(start, done);
  }
};

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  if (argc != 3) die("usage: bench_stack ROUNDS MONITORS");
  const int rounds = std::atoi(argv[1]), monitors = std::atoi(argv[2]);
  if (rounds < 1 || monitors < 1) die("ROUNDS and MONITORS must be positive");
  Client client;
  // A warm-up of each, untimed: the first stream of a fresh Mutter and PipeWire costs more.
  client.throughPortal(monitors);
  client.direct(monitors);
  std::vector<double> portal, direct;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      portal.push_back(client.throughPortal(monitors));
      direct.push_back(client.direct(monitors));
    } else {
      direct.push_back(client.direct(monitors));
      portal.push_back(client.throughPortal(monitors));
    }
  }
  const double p = median(portal), d = median(direct);
  std::printf("| figure (%d rounds, %d monitor%s) | median |\n|---|---|\n", rounds, monitors,
              monitors == 1 ? "" : "s");
  std::printf("| Start to streams through the frontend and the service | %.0f us |\n", p);
  std::printf(
      "| GetCurrentState, CreateSession, RecordMonitor, Start to node ids, directly | %.0f us |\n",
      d);
  std::printf("| ratio | %.3f |\n", p / d);
  return 0;
}

// What the bus-level benchmarks share: timing and medians, the memory of a process, and a thin
// layer over sd-bus for a client that drives the service the way the portal frontend does.
//
// The client is written against plain sd-bus, as lean as the floors it is compared with, so that
// the same code times the service and the floor.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

inline constexpr const char* kService = "org.freedesktop.impl.portal.desktop.tarvine";
inline constexpr const char* kFrontendName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kScreenCast = "org.freedesktop.impl.portal.ScreenCast";
inline constexpr const char* kSessionInterface = "org.freedesktop.impl.portal.Session";
inline constexpr const char* kRequestInterface = "org.freedesktop.impl.portal.Request";
inline constexpr const char* kEchoName = "org.tarvine.BenchEcho";
inline constexpr const char* kEchoPortal = "org.tarvine.BenchEcho.Portal";
inline constexpr const char* kMutterName = "org.gnome.Mutter.ScreenCast";
inline constexpr const char* kMutterPath = "/org/gnome/Mutter/ScreenCast";
inline constexpr const char* kMutterSession = "org.gnome.Mutter.ScreenCast.Session";
inline constexpr const char* kMutterStream = "org.gnome.Mutter.ScreenCast.Stream";
inline constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
inline constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
inline constexpr const char* kMutterControlPath = "/org/tarvine/BenchMutter";
inline constexpr const char* kMutterControl = "org.tarvine.BenchMutter";

using Clock = std::chrono::steady_clock;

// Ends the benchmark with a message on standard error and status 1.
[[noreturn]] void die(const std::string& why);
// Dies with `what` and the error's text when `r`, an sd-bus result, is negative.
void check(int r, const std::string& what);

double micros(Clock::time_point from, Clock::time_point to);
double median(std::vector<double> values);

// Resident memory of a process in KiB: RSS and its peak from /proc/PID/status; PSS and USS
// (private clean + private dirty) from /proc/PID/smaps_rollup.
struct Memory {
  long rss = 0, hwm = 0, pss = 0, uss = 0;
};
Memory memoryOf(pid_t pid);

// An owned reference to a message.
class Message {
 public:
  Message() = default;
  explicit Message(sd_bus_message* m) : m_(m) {}
  Message(Message&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  Message& operator=(Message&& o) noexcept {
    std::swap(m_, o.m_);
    return *this;
  }
  ~Message() { sd_bus_message_unref(m_); }
  sd_bus_message* get() const { return m_; }
  sd_bus_message** out() { return &m_; }

 private:
  sd_bus_message* m_ = nullptr;
};

// Appends a call's arguments.
using Args = std::function<void(sd_bus_message*)>;

// A connection to the session bus, closed when dropped.
class Bus {
 public:
  Bus();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  sd_bus* get() const { return bus_; }
  std::string uniqueName() const;

  // A blocking call; dies when it fails unless `error` is given to hold the error's name.
  Message call(const char* destination, const char* path, const char* interface, const char* member,
               const Args& args = {}, std::string* error = nullptr);
  // Sends a call and runs `done` with the reply (or error reply) from process().
  void callAsync(const char* destination, const char* path, const char* interface,
                 const char* member, const Args& args, std::function<void(sd_bus_message*)> done);
  // Dispatches what has arrived and waits until `until` holds; dies after `seconds`.
  void processUntil(const std::function<bool()>& until, double seconds = 60);

  void requestName(const char* name);
  // The process behind a bus name, asked of the daemon.
  pid_t pidOf(const char* name);

 private:
  sd_bus* bus_ = nullptr;
};

// The handles the frontend would give the application whose unique name is `app`.
std::string sessionHandle(const std::string& app, int n);
std::string requestHandle(int n);

// The portal methods' arguments as the frontend sends them.
Args createArgs(const std::string& request, const std::string& session);
Args selectArgs(const std::string& request, const std::string& session);
Args startArgs(const std::string& request, const std::string& session);

// One stream of a Start's answer.
struct StreamResult {
  uint32_t node = 0;
  int32_t width = 0, height = 0, x = 0, y = 0;
  bool hasPosition = false;
};
// Reads a portal method's reply: its response code and, for Start, its streams. A reply of another
// shape, or an error reply, gives code 99 and the error's name in `error`.
struct Answer {
  uint32_t code = 99;
  std::vector<StreamResult> streams;
  std::string error;
};
Answer readAnswer(sd_bus_message* reply);

// The bench Mutter (bench/mutter.cpp) numbers its sessions from 1 and gives the stream of monitor
// i of session s the node id 100 * s + i; monitor 0 is 1920x1080 at (0, 0), monitor i > 0 is
// 1280x1024 to the right of the ones before it. Whether `streams` is what a Start of `monitors`
// monitors must answer; its session's number goes to `session`.
bool expectedStreams(const std::vector<StreamResult>& streams, int monitors, uint32_t* session);

// The object path a reply holds as its first value; dies naming `what` when it holds none.
std::string objectPathOf(sd_bus_message* reply, const char* what);

// The connectors of the monitors in the logical monitors of Mutter's GetCurrentState reply: the
// first member of each monitor of each, in order.
std::vector<std::string> logicalConnectors(sd_bus_message* state);

// The child nodes that the service lists below `path`, which it does not export itself.
std::vector<std::string> childrenOf(Bus& bus, const char* path);

// The number of sessions the bench Mutter was asked to create, and of those still running.
std::pair<uint32_t, uint32_t> mutterSessions(Bus& bus);

}  // namespace bench

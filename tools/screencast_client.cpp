// tarvine-screencast-client: an application of the desktop portal's screen-cast interface, as a
// remote-desktop program uses it. It asks the portal frontend for a session, selects monitors,
// starts the cast, prints the streams, optionally reads one frame of each stream into a PNG file,
// and then closes the session, or waits until the other side closes it.
//
// Standard output carries one record per line, for people and scripts alike:
//   session /org/freedesktop/portal/desktop/session/1_42/tarvine1
//   stream node=44 width=1280 height=720 x=0 y=0
//   frame node=44 width=1280 height=720 path=/tmp/frames/frame-44.png
//   waiting session=/org/freedesktop/portal/desktop/session/1_42/tarvine1
//   closed by=client|portal
//   response method=Start code=2
// Diagnostics go to standard error.
//
// Exit status: 0 done as asked; 1 failure (bus, time limit, frame); 2 the portal answered a
// request with a non-zero response code (the "response" record names it); 64 usage.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/loop.h"
#include "base/race.h"
#include "base/task.h"
#include "base/timer.h"
#include "bus/connection.h"
#include "bus/value.h"

extern char** environ;

namespace tarvine::client {
namespace {

using bus::Value;

constexpr const char* kDesktop = "org.freedesktop.portal.Desktop";
constexpr const char* kDesktopPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
constexpr uint32_t kMonitor = 1;

enum Exit { kDone = 0, kFailed = 1, kRefused = 2, kUsage = 64 };

struct Options {
  std::string frames;  // directory for one PNG per stream; empty: no frames
  bool waitClosed = false;
  std::chrono::seconds timeout{20};
};

void usage() {
  std::fputs(
      "usage: tarvine-screencast-client [--frames DIR] [--wait-closed] [--timeout SECONDS]\n"
      "  --frames DIR     read one frame of each stream into DIR/frame-NODE.png\n"
      "  --wait-closed    keep the session open until the portal closes it\n"
      "  --timeout SECS   bound of every wait (default 20)\n",
      stderr);
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--frames" && hasValue) {
      options.frames = argv[++i];
    } else if (arg == "--wait-closed") {
      options.waitClosed = true;
    } else if (arg == "--timeout" && hasValue) {
      char* end = nullptr;
      long seconds = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || seconds <= 0) return std::nullopt;
      options.timeout = std::chrono::seconds(seconds);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

void record(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void complain(const std::string& what) {
  std::fputs(("tarvine-screencast-client: " + what + "\n").c_str(), stderr);
}

// A unique name as it appears in request and session handles: ":1.42" gives "1_42".
std::string handleElement(std::string_view uniqueName) {
  std::string out;
  for (char c : uniqueName.substr(uniqueName.starts_with(':') ? 1 : 0)) out += c == '.' ? '_' : c;
  return out;
}

// The value of `key` in a vardict, unwrapped from its variant.
const Value* entry(const Value& vardict, std::string_view key) {
  const Value* variant = vardict.lookup(key);
  return variant ? variant->inner() : nullptr;
}

std::optional<std::pair<int32_t, int32_t>> pairOf(const Value* value) {
  const std::vector<Value>* members = value ? value->elements() : nullptr;
  if (!members || value->signature() != "(ii)") return std::nullopt;
  return std::pair(*(*members)[0].int32(), *(*members)[1].int32());
}

// Width and height from a PNG file's header chunk.
std::optional<std::pair<uint32_t, uint32_t>> pngSize(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::array<unsigned char, 24> head{};
  if (!file.read(reinterpret_cast<char*>(head.data()), head.size())) return std::nullopt;
  constexpr std::array<unsigned char, 8> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (!std::equal(signature.begin(), signature.end(), head.begin())) return std::nullopt;
  auto big = [&](std::size_t at) {
    return uint32_t(head[at]) << 24 | uint32_t(head[at + 1]) << 16 | uint32_t(head[at + 2]) << 8 |
           uint32_t(head[at + 3]);
  };
  return std::pair(big(16), big(20));
}

// Reads one frame of PipeWire node `node` into `path` with GStreamer, bounded by `limit`. The
// program's own output goes to standard error, so standard output keeps only our records.
Status readFrame(uint32_t node, const std::string& path, std::chrono::seconds limit) {
  std::vector<std::string> argv = {"timeout",
                                   "--kill-after=2",
                                   std::to_string(limit.count()),
                                   "gst-launch-1.0",
                                   "-q",
                                   "pipewiresrc",
                                   "path=" + std::to_string(node),
                                   "num-buffers=1",
                                   "!",
                                   "videoconvert",
                                   "!",
                                   "pngenc",
                                   "!",
                                   "filesink",
                                   "location=" + path};
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return fail(Error("cannot run gst-launch-1.0: " + std::to_string(spawned)));
  // A short wait for a child on a client's loop; nothing else is due meanwhile.
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error("waiting for gst-launch-1.0 failed"));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(Error("gst-launch-1.0 read no frame of node " + std::to_string(node) + " (status " +
                      std::to_string(status) + ")"));
  return {};
}

using VarDict = std::vector<std::pair<std::string, Value>>;

struct Response {
  uint32_t code = 0;
  Value results = Value::vardict({});
};

class PortalClient {
 public:
  PortalClient(std::shared_ptr<bus::Connection> conn, Options options)
      : conn_(std::move(conn)), options_(std::move(options)) {
    conn_->setSignalSink(
        [this](bus::Signal signal) {
          if (!signals_.trySend(std::move(signal))) complain("signal queue full; signal dropped");
        },
        [this] { signals_.close(); });
  }

  // Arguments of calls are built as named locals: GCC 12 miscompiles braced temporaries and
  // converted string literals inside a co_await expression.
  Task<int> run() {
    std::string method = "CreateSession";
    std::vector<Value> args;
    VarDict options = {{"session_handle_token", Value::string("tarvine1")}};
    Result<Response> created = co_await request(method, std::move(args), std::move(options));
    if (!created) co_return failed(created.error());
    if (created->code != 0) co_return refused(method, created->code);
    const Value* handle = entry(created->results, "session_handle");
    const std::string* text = handle ? handle->string() : nullptr;
    if (!text && handle) text = handle->objectPath();
    if (!text) co_return failed(Error("CreateSession gave no session handle"));
    session_ = *text;
    record("session " + session_);

    std::string closedRule = "type='signal',interface='" + std::string(kSession) +
                             "',member='Closed',path='" + session_ + "'";
    if (auto matched = co_await conn_->addMatch(closedRule); !matched)
      co_return failed(matched.error());

    method = "SelectSources";
    args = {Value::objectPath(session_)};
    options = {{"types", Value::uint32(kMonitor)}};
    Result<Response> selected = co_await request(method, std::move(args), std::move(options));
    if (!selected) co_return failed(selected.error());
    if (selected->code != 0) co_return refused(method, selected->code);

    method = "Start";
    args = {Value::objectPath(session_), Value::string("")};
    options = {};
    Result<Response> started = co_await request(method, std::move(args), std::move(options));
    if (!started) co_return failed(started.error());
    if (started->code != 0) co_return refused(method, started->code);

    std::vector<uint32_t> nodes;
    const Value* streams = entry(started->results, "streams");
    if (!streams || streams->signature() != "a(ua{sv})")
      co_return failed(Error("Start gave no streams"));
    for (const Value& stream : *streams->elements()) {
      uint32_t node = *(*stream.elements())[0].uint32();
      const Value& properties = (*stream.elements())[1];
      std::string line = "stream node=" + std::to_string(node);
      if (auto size = pairOf(entry(properties, "size")))
        line += " width=" + std::to_string(size->first) + " height=" + std::to_string(size->second);
      if (auto position = pairOf(entry(properties, "position")))
        line += " x=" + std::to_string(position->first) + " y=" + std::to_string(position->second);
      record(line);
      nodes.push_back(node);
    }
    if (nodes.empty()) co_return failed(Error("Start gave an empty list of streams"));

    if (!options_.frames.empty()) {
      for (uint32_t node : nodes) {
        std::string path = options_.frames + "/frame-" + std::to_string(node) + ".png";
        Status read = readFrame(node, path, options_.timeout);
        auto size = read ? pngSize(path) : std::nullopt;
        if (!read || !size) {
          (void)co_await close();
          co_return failed(read ? Error(path + " is not a PNG file") : read.error());
        }
        record("frame node=" + std::to_string(node) + " width=" + std::to_string(size->first) +
               " height=" + std::to_string(size->second) + " path=" + path);
      }
    }

    if (options_.waitClosed) {
      record("waiting session=" + session_);
      Timer limit(options_.timeout);
      Predicate closed = isClosed();
      std::optional<bus::Signal> signal = co_await next(closed, limit);
      if (!signal) co_return failed(Error("the session was not closed in time"));
      record("closed by=portal");
      co_return kDone;
    }
    // A Closed already here means the portal ended the session before the client did.
    if (co_await closedAlready()) {
      record("closed by=portal");
      co_return failed(Error("the portal closed the session before the client did"));
    }
    if (Status closed = co_await close(); !closed) co_return failed(closed.error());
    record("closed by=client");
    co_return kDone;
  }

 private:
  using Predicate = std::function<bool(const bus::Signal&)>;

  static std::optional<CancelToken> noToken() { return std::nullopt; }

  Predicate isClosed() const {
    return [session = session_](const bus::Signal& s) {
      return s.path == session && s.interface == kSession && s.member == "Closed";
    };
  }

  // The next signal that matches, dropping others on the way; nullopt when `limit` expires or
  // the connection ends first.
  Task<std::optional<bus::Signal>> next(Predicate matches, Timer& limit) {
    for (;;) {
      RaceResult<bus::Signal> won = co_await race(conn_->closed(), limit, signals_);
      if (won.winner != Winner::channel || !won.value) co_return std::nullopt;
      if (matches(*won.value)) co_return std::move(won.value);
    }
  }

  // Whether a Closed signal of the session has arrived and waits in the queue. A round trip to
  // the frontend first, so that what it sent before now is surely here.
  Task<bool> closedAlready() {
    bus::Target ping{kDesktop, kDesktopPath, "org.freedesktop.DBus.Peer", "Ping"};
    std::vector<Value> none;
    (void)co_await conn_->call(std::move(ping), std::move(none), noToken(), callLimit_);
    Predicate closed = isClosed();
    while (auto signal = signals_.tryReceive()) {
      if (closed(*signal)) co_return true;
    }
    co_return false;
  }

  // Calls a method of the screen-cast portal that answers through a request object, and waits for
  // its Response. The match rule for the Response is in place before the call is made, so the
  // answer cannot slip past.
  Task<Result<Response>> request(std::string method, std::vector<Value> args, VarDict options) {
    std::string token = "tarvine" + std::to_string(++requests_);
    std::string path =
        std::string(kDesktopPath) + "/request/" + handleElement(conn_->uniqueName()) + "/" + token;
    std::string rule = "type='signal',interface='" + std::string(kRequest) +
                       "',member='Response',path='" + path + "'";
    if (auto matched = co_await conn_->addMatch(rule); !matched) co_return fail(matched.error());

    options.emplace_back("handle_token", Value::string(token));
    args.push_back(Value::vardict(std::move(options)));
    bus::Target target{kDesktop, kDesktopPath, kScreenCast, method};
    bus::Reply reply =
        co_await conn_->call(std::move(target), std::move(args), noToken(), callLimit_);
    if (!reply) co_return fail(Error(method + ": " + reply.error().message()));
    if (reply->size() != 1 || !(*reply)[0].objectPath())
      co_return fail(Error(method + ": the reply holds no request handle"));
    if (*(*reply)[0].objectPath() != path)
      co_return fail(Error(method + ": unexpected request handle " + *(*reply)[0].objectPath()));

    Timer limit(options_.timeout);
    Predicate isResponse = [&path](const bus::Signal& s) {
      return s.path == path && s.interface == kRequest && s.member == "Response";
    };
    std::optional<bus::Signal> response = co_await next(isResponse, limit);
    if (!response) co_return fail(Error(method + ": no response in time"));
    const std::vector<Value>& body = response->body;
    if (body.size() != 2 || !body[0].uint32() || body[1].signature() != "a{sv}")
      co_return fail(Error(method + ": malformed response"));
    co_return Response{*body[0].uint32(), body[1]};
  }

  Task<Status> close() {
    bus::Target target{kDesktop, session_, kSession, "Close"};
    std::vector<Value> none;
    bus::Reply reply =
        co_await conn_->call(std::move(target), std::move(none), noToken(), callLimit_);
    if (!reply) co_return fail(Error("Close: " + reply.error().message()));
    co_return Status{};
  }

  int failed(const Error& err) const {
    complain(err.message());
    return kFailed;
  }

  int refused(const std::string& method, uint32_t code) const {
    record("response method=" + method + " code=" + std::to_string(code));
    return kRefused;
  }

  std::shared_ptr<bus::Connection> conn_;
  Options options_;
  std::optional<std::chrono::microseconds> callLimit_ = options_.timeout;
  Channel<bus::Signal> signals_{256};
  int requests_ = 0;
  std::string session_;
};

int main(int argc, char** argv) {
  std::optional<Options> options = parse(argc, argv);
  if (!options) {
    usage();
    return kUsage;
  }
  Loop loop;
  auto conn = bus::Connection::openSession();
  if (!conn) {
    complain("cannot connect to the session bus: " + conn.error().message());
    return kFailed;
  }
  PortalClient client(*conn, std::move(*options));
  int status = runUntilDone(loop, client.run());
  (void)(*conn)->close();  // while the client that receives its end still exists
  return status;
}

}  // namespace
}  // namespace tarvine::client

int main(int argc, char** argv) {
  return tarvine::client::main(argc, argv);
}

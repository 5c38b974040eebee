// The Mutter client against the real compositor: headless Mutter with virtual monitors, PipeWire
// and WirePlumber on a private bus in a private runtime directory (scripts/gnome-stack).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/loop.h"
#include "base/registration.h"
#include "base/task.h"
#include "base/timer.h"
#include "bus/connection.h"
#include "mutter/client.h"
#include "support/process.h"
#include "support/run_guarded.h"

namespace Mutter {
namespace {

using namespace std::chrono_literals;
using tarvine::CancelToken;
using tarvine::Result;
using tarvine::Task;

const std::string kStack = std::string(TARVINE_SOURCE_DIR) + "/scripts/gnome-stack";
constexpr int kMissingProgram = 77;  // gnome-stack: a program it needs is not installed

bool installed(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// Standard output of a shell command, or nullopt when it cannot run.
std::optional<std::string> output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return std::nullopt;
  std::string text;
  std::array<char, 4096> buffer;
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get()))
    text.append(buffer.data(), n);
  return text;
}

class RealMutter : public ::testing::Test {
 protected:
  // Starts the stack with `monitors` virtual monitors of 1280x720 and connects the client to its
  // bus; skips the test when the stack cannot run here.
  void startStack(int monitors) {
    for (const char* program : {"mutter", "pipewire", "wireplumber"}) {
      if (!installed(program))
        GTEST_SKIP() << program << " is not installed; run scripts/deps-e2e as root";
    }
    if (access(kStack.c_str(), X_OK) != 0) GTEST_SKIP() << kStack << " is missing";
    char pattern[] = "/tmp/tarvine-mutter-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    std::filesystem::remove(directory_);  // gnome-stack makes it itself, with its own mode

    tarvine::test::Process start({"sh", "-c",
                                  "exec \"$0\" start \"$1\" --monitors \"$2\" >/dev/null", kStack,
                                  directory_, std::to_string(monitors)});
    auto status = start.waitExit(60s);
    ASSERT_TRUE(status) << "gnome-stack start did not end within 60 s:\n" << start.text();
    started_ = true;
    if (*status == tarvine::test::ExitStatus::exited(kMissingProgram))
      GTEST_SKIP() << "gnome-stack cannot run here: " << start.text();
    ASSERT_EQ(*status, tarvine::test::ExitStatus::exited(0)) << start.text();

    std::ifstream env(directory_ + "/env");
    for (std::string line; std::getline(env, line);) {
      if (line.starts_with("DBUS_SESSION_BUS_ADDRESS="))
        address_ = line.substr(std::string("DBUS_SESSION_BUS_ADDRESS=").size());
    }
    ASSERT_FALSE(address_.empty()) << "gnome-stack gave no bus address";
    auto conn = tarvine::bus::Connection::open(address_);
    ASSERT_TRUE(conn) << conn.error().message();
    conn_ = *conn;
    auto made = run(Client::New(conn_));
    ASSERT_TRUE(made) << made.error().message();
    client_ = *made;
  }

  void TearDown() override {
    client_.reset();
    if (conn_) (void)conn_->close();
    if (started_) {
      tarvine::test::Process stop({kStack, "stop", directory_});
      EXPECT_TRUE(stop.waitExit(30s)) << stop.text();
    }
    if (!directory_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(directory_, ignored);
    }
  }

  template <class T>
  T run(Task<T> task) {
    return tarvine::test::runGuarded(loop_, std::move(task), 30s);
  }

  // Whether PipeWire knows `id` as a node.
  bool isPipeWireNode(uint32_t id) {
    auto text = output("XDG_RUNTIME_DIR='" + directory_ + "' timeout 10 pw-cli info " +
                       std::to_string(id) + " 2>&1");
    return text && text->find("type: PipeWire:Interface:Node") != std::string::npos;
  }

  // Whether Mutter still has the session: a second Stop of a session it ended is refused.
  bool sessionGone(const std::string& path) {
    auto reply = run(conn_->call(
        {"org.gnome.Mutter.ScreenCast", path, "org.gnome.Mutter.ScreenCast.Session", "Stop"}, {}));
    return !reply;
  }

  tarvine::Loop loop_;
  std::string directory_;
  std::string address_;
  bool started_ = false;
  std::shared_ptr<tarvine::bus::Connection> conn_;
  std::shared_ptr<Client> client_;
};

TEST_F(RealMutter, RecordsTheVirtualMonitorAndStopsTheSession) {
  startStack(1);
  if (IsSkipped() || HasFatalFailure()) return;

  auto connectors = run(client_->ActiveConnectors(CancelToken()));
  ASSERT_TRUE(connectors) << connectors.error().message();
  EXPECT_EQ(*connectors, std::vector<std::string>{"Meta-0"});

  int closed = 0;
  Result<Session> session = run(client_->Record(CancelToken(), *connectors, 1, [&] { ++closed; }));
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_EQ(session->Streams.size(), 1u);
  const Stream& stream = session->Streams[0];
  EXPECT_EQ(stream.Connector, "Meta-0");
  EXPECT_TRUE(isPipeWireNode(stream.NodeID)) << "node " << stream.NodeID;
  EXPECT_EQ(stream.Size.X, 1280);
  EXPECT_EQ(stream.Size.Y, 720);
  EXPECT_TRUE(stream.HasPosition);
  EXPECT_EQ(stream.Position.X, 0);
  EXPECT_EQ(stream.Position.Y, 0);
  EXPECT_EQ(client_->addedCount(), 0u);
  EXPECT_EQ(client_->onClosedCount(), 1u);

  run(client_->Stop(session->Path));
  EXPECT_TRUE(sessionGone(session->Path));
  EXPECT_EQ(client_->onClosedCount(), 0u);
  run(tarvine::sleep(100ms));  // Mutter's Closed after the Stop finds no callback
  EXPECT_EQ(closed, 0);
}

TEST_F(RealMutter, TwoMonitorsGiveTwoStreamsInConnectorOrder) {
  startStack(2);
  if (IsSkipped() || HasFatalFailure()) return;

  auto connectors = run(client_->ActiveConnectors(CancelToken()));
  ASSERT_TRUE(connectors) << connectors.error().message();
  ASSERT_EQ(*connectors, (std::vector<std::string>{"Meta-0", "Meta-1"}));

  Result<Session> session = run(client_->Record(CancelToken(), *connectors, 0, [] {}));
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_EQ(session->Streams.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Stream& stream = session->Streams[i];
    SCOPED_TRACE(stream.Connector);
    EXPECT_EQ(stream.Connector, (*connectors)[i]);
    EXPECT_TRUE(isPipeWireNode(stream.NodeID)) << "node " << stream.NodeID;
    EXPECT_EQ(stream.Size.X, 1280);
    EXPECT_EQ(stream.Size.Y, 720);
    EXPECT_TRUE(stream.HasPosition);
    EXPECT_EQ(stream.Position.X, static_cast<int32_t>(1280 * i));
    EXPECT_EQ(stream.Position.Y, 0);
  }
  EXPECT_NE(session->Streams[0].NodeID, session->Streams[1].NodeID);
  run(client_->Stop(session->Path));
  EXPECT_TRUE(sessionGone(session->Path));
}

// Mutter ending on SIGTERM closes its sessions with Closed first; the restarted Mutter has a new
// unique name, and the client follows it.
TEST_F(RealMutter, AMutterThatEndsClosesTheSessionAndTheNextOneRecords) {
  startStack(1);
  if (IsSkipped() || HasFatalFailure()) return;

  int closed = 0;
  Result<Session> first = run(client_->Record(CancelToken(), {"Meta-0"}, 1, [&] { ++closed; }));
  ASSERT_TRUE(first) << first.error().message();

  tarvine::test::Process restart(
      {"sh", "-c", "exec \"$0\" restart-mutter \"$1\" >/dev/null", kStack, directory_});
  auto status = restart.waitExit(60s);
  ASSERT_TRUE(status) << restart.text();
  ASSERT_EQ(*status, tarvine::test::ExitStatus::exited(0)) << restart.text();
  run([](int& closed) -> Task<void> {
    while (closed == 0) co_await tarvine::sleep(10ms);
  }(closed));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(client_->onClosedCount(), 0u);

  Result<Session> second = run(client_->Record(CancelToken(), {"Meta-0"}, 1, [] {}));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(isPipeWireNode(second->Streams.at(0).NodeID));
  run(client_->Stop(second->Path));
  EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace Mutter

// The Mutter client against the real compositor: headless Mutter with virtual monitors, PipeWire
// and WirePlumber on a private bus in a private runtime directory (scripts/gnome-stack).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/loop.h"
#include "base/registration.h"
#include "base/task.h"
#include "base/timer.h"
#include "bus/connection.h"
#include "mutter/client.h"
#include "support/gnome_stack.h"
#include "support/run_guarded.h"

namespace Mutter {
namespace {

using namespace std::chrono_literals;
using tarvine::CancelToken;
using tarvine::Result;
using tarvine::Task;

class RealMutter : public ::testing::Test {
 protected:
  // Starts the stack with `monitors` virtual monitors of 1280x720 and connects the client to its
  // bus; skips the test when the stack cannot run here.
  void startStack(int monitors) {
    if (auto up = stack_.start(monitors); !up) {
      if (up.error().skip) GTEST_SKIP() << up.error().why;
      FAIL() << up.error().why;
    }
    auto conn = tarvine::bus::Connection::open(stack_.address());
    ASSERT_TRUE(conn) << conn.error().message();
    conn_ = *conn;
    auto made = run(Client::New(conn_));
    ASSERT_TRUE(made) << made.error().message();
    client_ = *made;
  }

  void TearDown() override {
    client_.reset();
    if (conn_) (void)conn_->close();
  }

  template <class T>
  T run(Task<T> task) {
    return tarvine::test::runGuarded(loop_, std::move(task), 30s);
  }

  // Whether Mutter still has the session: a second Stop of a session it ended is refused.
  bool sessionGone(const std::string& path) {
    auto reply = run(conn_->call(
        {"org.gnome.Mutter.ScreenCast", path, "org.gnome.Mutter.ScreenCast.Session", "Stop"}, {}));
    return !reply;
  }

  tarvine::test::GnomeStack stack_;  // declared first: it goes last, after the connection
  tarvine::Loop loop_;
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
  EXPECT_TRUE(stack_.isPipeWireNode(stream.NodeID)) << "node " << stream.NodeID;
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
    EXPECT_TRUE(stack_.isPipeWireNode(stream.NodeID)) << "node " << stream.NodeID;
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

  auto restarted = stack_.restartMutter();
  ASSERT_TRUE(restarted) << restarted.error();
  run([](int& closed) -> Task<void> {
    while (closed == 0) co_await tarvine::sleep(10ms);
  }(closed));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(client_->onClosedCount(), 0u);

  Result<Session> second = run(client_->Record(CancelToken(), {"Meta-0"}, 1, [] {}));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(stack_.isPipeWireNode(second->Streams.at(0).NodeID));
  run(client_->Stop(second->Path));
  EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace Mutter

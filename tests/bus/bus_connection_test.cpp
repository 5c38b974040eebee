// The bus connection against a real dbus-daemon: calls and their errors, cancellation, the end of
// the connection, signals, and the dispatch of incoming calls to exported objects.
#include "bus/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/channel.h"
#include "base/loop.h"
#include "base/task.h"
#include "base/timer.h"
#include "support/dbus_daemon.h"
#include "support/run_guarded.h"

namespace tarvine::bus {
namespace {

using namespace std::chrono_literals;

// The interface of the exported test objects; calls on other interfaces are what reach the
// dispatch errors below.
constexpr const char* kIface = "org.example.Test";

// Each test gets its own dbus-daemon and two connections to it: a server that exports and a client
// that calls. Exports and names therefore never carry over from one test to the next.
class ConnectionTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto s = Connection::open(daemon.address());
    auto c = Connection::open(daemon.address());
    // Both opens happen before the assert, so a failure in either stops the test before the
    // members are read.
    ASSERT_TRUE(s && c);
    server = *s;
    client = *c;
  }

  // Runs `task` on the loop to its end, with a deadline so that a broken test fails.
  template <class T>
  T run(Task<T> task) {
    return test::runGuarded(loop, std::move(task), 10s);
  }

  Target at(std::string path, std::string iface, std::string member) {
    // Calls are addressed to the server's unique name, so no well-known name has to be owned
    // first.
    return {server->uniqueName(), std::move(path), std::move(iface), std::move(member)};
  }

  // Declared first and so destroyed last, after the loop and both connections.
  test::DbusDaemon daemon;
  Loop loop;
  std::shared_ptr<Connection> server;
  std::shared_ptr<Connection> client;
};

// A handler that returns its arguments unchanged as its reply, for cases where only routing
// matters.
Handler echo() {
  return [](Call call) -> Task<Reply> { co_return call.args; };
}

TEST_F(ConnectionTest, CallsReachExportedMethodsWithTheSenderAndGetTheResults) {
  std::string seenSender, seenPath;
  Handler handler = [&](Call call) -> Task<Reply> {
    seenSender = call.sender;
    seenPath = call.path;
    // Answers 41 with 42 and an empty vardict. This checks that the argument arrived and that the
    // reply has the ua{sv} shape.
    co_return std::vector{Value::uint32(*call.args[0].uint32() + 1), Value::vardict({})};
  };
  ASSERT_TRUE(server->exportMethods("/a/b", kIface, {{"Inc", "u", "ua{sv}", handler}}));
  Reply reply = run(client->call(at("/a/b", kIface, "Inc"), {Value::uint32(41)}));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, (std::vector{Value::uint32(42), Value::vardict({})}));
  // The sender the handler sees is the client's unique name; per-sender checks depend on exactly
  // this value.
  EXPECT_EQ(seenSender, client->uniqueName());
  EXPECT_EQ(seenPath, "/a/b");
}

// One row of the dispatch table: what the client sends, and the error name and exact text it must
// get back.
struct DispatchCase {
  const char* name;
  std::string path;
  std::string iface;  // empty: the call names no interface
  std::string member;
  std::vector<Value> args;
  std::string errorName;  // empty: success
  std::string errorText;
};

TEST_F(ConnectionTest, IncomingCallsAreAnsweredByTheDispatchRules) {
  ASSERT_TRUE(server->exportMethods("/obj", kIface, {{"Echo", "s", "s", echo()}}));
  ASSERT_TRUE(server->exportMethods("/obj/deep/child", kIface, {{"Echo", "s", "s", echo()}}));
  const std::string unknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
  const std::string unknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
  const std::string invalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
  // The rows cover routing with and without a named interface, unknown members and interfaces, and
  // argument count and type. They also show that an exported object answers Introspect only if
  // Introspectable was exported there, that Peer.Ping works even at a path never exported, and how
  // a path with no export answers.
  const std::vector<DispatchCase> cases{
      {"exported method", "/obj", kIface, "Echo", {Value::string("x")}, "", ""},
      {"no interface named", "/obj", "", "Echo", {Value::string("x")}, "", ""},
      {"unknown member",
       "/obj",
       kIface,
       "Nope",
       {},
       unknownMethod,
       "Unknown / invalid method 'Nope'"},
      {"unknown member, no interface",
       "/obj",
       "",
       "Nope",
       {},
       unknownMethod,
       "Unknown / invalid method 'Nope'"},
      {"interface not at the object",
       "/obj",
       "org.freedesktop.DBus.Properties",
       "Get",
       {},
       unknownInterface,
       "Object does not implement the interface 'org.freedesktop.DBus.Properties'"},
      {"exported object lacks introspection",
       "/obj",
       "org.freedesktop.DBus.Introspectable",
       "Introspect",
       {},
       unknownInterface,
       "Object does not implement the interface 'org.freedesktop.DBus.Introspectable'"},
      {"introspect without interface at exported object",
       "/obj",
       "",
       "Introspect",
       {},
       unknownMethod,
       "Unknown / invalid method 'Introspect'"},
      {"too few arguments",
       "/obj",
       kIface,
       "Echo",
       {},
       invalidArgs,
       "Invalid type / number of args"},
      {"too many arguments",
       "/obj",
       kIface,
       "Echo",
       {Value::string("x"), Value::string("y")},
       invalidArgs,
       "Invalid type / number of args"},
      {"wrong type",
       "/obj",
       kIface,
       "Echo",
       {Value::uint32(1)},
       invalidArgs,
       "Invalid type / number of args"},
      {"object path for a string",
       "/obj",
       kIface,
       "Echo",
       {Value::objectPath("/x")},
       invalidArgs,
       "Invalid type / number of args"},
      {"ping at a never exported path",
       "/never/there",
       "org.freedesktop.DBus.Peer",
       "Ping",
       {},
       "",
       ""},
      {"other peer member",
       "/obj",
       "org.freedesktop.DBus.Peer",
       "Pong",
       {},
       unknownMethod,
       "Unknown / invalid method 'Pong'"},
      {"unexported path, other interface",
       "/none",
       kIface,
       "Echo",
       {Value::string("x")},
       unknownInterface,
       "Object does not implement the interface 'org.example.Test'"},
      {"unexported path, other member",
       "/none",
       "",
       "Echo",
       {Value::string("x")},
       unknownMethod,
       "Unknown / invalid method 'Echo'"},
  };
  // Each row is a separate call, and SCOPED_TRACE tags any failure with the row's name. Error rows
  // must match both the D-Bus error name and its message text exactly.
  for (const DispatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = run(client->call(at(c.path, c.iface, c.member), c.args));
    if (c.errorName.empty()) {
      EXPECT_TRUE(reply) << reply.error().message();
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().name(), c.errorName);
      EXPECT_EQ(reply.error().message(), c.errorText);
    }
  }
}

// GetMachineId of the Peer interface is answered at any path. Only the reply's shape is checked,
// one string of 32 characters, not its value.
TEST_F(ConnectionTest, PeerGivesTheMachineId) {
  Reply reply = run(client->call(at("/anywhere", "org.freedesktop.DBus.Peer", "GetMachineId"), {}));
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_EQ(reply->size(), 1u);
  ASSERT_TRUE((*reply)[0].string());
  EXPECT_EQ((*reply)[0].string()->size(), 32u);
}

// Paths that are only prefixes of exports answer Introspect with a node that lists their next path
// components.
TEST_F(ConnectionTest, UnexportedPathsIntrospectTheirExportedChildren) {
  for (const char* path : {"/org/x/desktop", "/org/x/desktop/session/a", "/org/y", "/org/xz"})
    ASSERT_TRUE(server->exportMethods(path, kIface, {{"Echo", "s", "s", echo()}}));
  struct Case {
    std::string path;
    std::string document;
  };
  // Child names appear sorted, once each, self-closed and tab-indented; desktop is listed once at
  // /org/x although two exports lie below it. A path with nothing exported below, like /other,
  // gets an empty node.
  const std::vector<Case> cases{
      {"/org",
       "<node>\n\t<node name=\"x\"/>\n\t<node name=\"xz\"/>\n\t<node name=\"y\"/>\n</node>"},
      {"/org/x", "<node>\n\t<node name=\"desktop\"/>\n</node>"},
      {"/org/x/desktop/session", "<node>\n\t<node name=\"a\"/>\n</node>"},
      {"/", "<node>\n\t<node name=\"org\"/>\n</node>"},
      {"/other", "<node>\n</node>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply reply =
        run(client->call(at(c.path, "org.freedesktop.DBus.Introspectable", "Introspect"), {}));
    ASSERT_TRUE(reply) << reply.error().message();
    // The expected text is compared exactly, so whitespace and order in the generated XML are part
    // of what is checked.
    EXPECT_EQ(reply->at(0), Value::string(c.document));
  }
}

// Removing an export that is not there succeeds; only a malformed path makes unexport fail.
TEST_F(ConnectionTest, UnexportRemovesOnlyWhatIsThere) {
  ASSERT_TRUE(server->exportMethods("/obj", kIface, {{"Echo", "s", "s", echo()}}));
  ASSERT_TRUE(server->exportMethods("/obj", "org.example.Other", {{"Echo", "s", "s", echo()}}));
  EXPECT_TRUE(server->unexport("/never", kIface));
  EXPECT_TRUE(server->unexport("/obj", "org.example.Missing"));
  // Not an object path, so this is the one removal that reports an error.
  EXPECT_FALSE(server->unexport("not a path", kIface));
  ASSERT_TRUE(server->unexport("/obj", kIface));
  EXPECT_TRUE(server->unexport("/obj", kIface));  // a second removal changes nothing

  Reply gone = run(client->call(at("/obj", kIface, "Echo"), {Value::string("x")}));
  ASSERT_FALSE(gone);
  // The path still carries org.example.Other, so a call on the removed interface gets
  // UnknownInterface.
  EXPECT_EQ(gone.error().name(), "org.freedesktop.DBus.Error.UnknownInterface");
  // The other interface at the same path keeps answering.
  EXPECT_TRUE(run(client->call(at("/obj", "org.example.Other", "Echo"), {Value::string("x")})));

  ASSERT_TRUE(server->unexport("/obj", "org.example.Other"));
  // With no interface left the path is not exported at all: only the default introspection.
  Reply doc = run(client->call(at("/obj", "", "Introspect"), {}));
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->at(0), Value::string("<node>\n</node>"));
}

// A handler's failed result goes back as a D-Bus error reply that carries the Error's name and
// message.
TEST_F(ConnectionTest, HandlerErrorsBecomeErrorReplies) {
  Handler named = [](Call) -> Task<Reply> {
    co_return fail(Error("it broke", "org.example.Error.Broken"));
  };
  Handler bare = [](Call) -> Task<Reply> { co_return fail(Error("", "org.example.Error.Bare")); };
  // An Error with no name is sent under the generic org.freedesktop.DBus.Error.Failed.
  Handler unnamed = [](Call) -> Task<Reply> { co_return fail(Error("plain failure")); };
  ASSERT_TRUE(server->exportMethods(
      "/obj", kIface,
      {{"Named", "", "", named}, {"Bare", "", "", bare}, {"Unnamed", "", "", unnamed}}));
  struct Case {
    const char* member;
    std::string name, message;
  };
  for (const Case& c :
       std::vector<Case>{{"Named", "org.example.Error.Broken", "it broke"},
                         // An error reply without text is known by its name.
                         {"Bare", "org.example.Error.Bare", "org.example.Error.Bare"},
                         {"Unnamed", "org.freedesktop.DBus.Error.Failed", "plain failure"}}) {
    Reply reply = run(client->call(at("/obj", kIface, c.member), {}));
    ASSERT_FALSE(reply) << c.member;
    EXPECT_EQ(reply.error().name(), c.name);
    EXPECT_EQ(reply.error().message(), c.message);
  }
}

// A handler suspended on a channel must not hold up other calls arriving on the same connection.
TEST_F(ConnectionTest, EachIncomingCallRunsOnItsOwnTask) {
  // The slow handler waits on this channel until the body sends into it.
  Channel<int> gate(1);
  Handler slow = [&](Call) -> Task<Reply> {
    co_await gate.receive();
    co_return std::vector{Value::string("slow")};
  };
  ASSERT_TRUE(
      server->exportMethods("/obj", kIface, {{"Slow", "", "s", slow}, {"Echo", "s", "s", echo()}}));
  auto body = [](ConnectionTest* t, Channel<int>& gate) -> Task<std::vector<std::string>> {
    std::vector<std::string> order;
    Channel<std::string> done(2);
    auto slowCall = [](ConnectionTest* t, Channel<std::string>& done) -> Task<void> {
      Target target = t->at("/obj", kIface, "Slow");
      Reply r = co_await t->client->call(target, {});
      // The reply's string or the error text is sent either way, so a failed call still reaches
      // the receive below instead of leaving it waiting.
      done.trySend(r ? *r->at(0).string() : r.error().message());
    };
    // Spawned, not awaited, so the fast call is sent while the slow one is still pending.
    spawn(slowCall(t, done));
    Target target = t->at("/obj", kIface, "Echo");
    std::vector<Value> args{Value::string("fast")};
    Reply fast = co_await t->client->call(target, args);
    order.push_back(fast ? *fast->at(0).string() : fast.error().message());
    // When the fast reply arrives, exactly one call, the slow one, is still being served.
    EXPECT_EQ(t->server->callsInFlight(), 1u);
    // The slow handler is released only now, which fixes the order as fast, then slow.
    gate.trySend(1);
    order.push_back(*co_await done.receive());
    co_return order;
  };
  EXPECT_EQ(run(body(this, gate)), (std::vector<std::string>{"fast", "slow"}));
  // Once both replies are in, the server has no call left in flight.
  EXPECT_EQ(server->callsInFlight(), 0u);
}

// A pending call returns errCanceled as soon as its token is cancelled, even though the handler
// never answers.
TEST_F(ConnectionTest, ACallUnderACancelledTokenGivesUpAtOnce) {
  Channel<int> never(1);
  Handler hang = [&](Call) -> Task<Reply> {
    co_await never.receive();
    co_return std::vector<Value>{};
  };
  ASSERT_TRUE(server->exportMethods("/obj", kIface, {{"Hang", "", "", hang}}));
  CancelToken token;
  auto body = [](ConnectionTest* t, CancelToken token) -> Task<Reply> {
    auto cancelSoon = [](CancelToken token) -> Task<void> {
      // The cancel comes after a short sleep, so it lands while the call is already pending.
      co_await sleep(20ms);
      token.cancel();
    };
    spawn(cancelSoon(token));
    Target target = t->at("/obj", kIface, "Hang");
    // The token is passed as the call's third argument; the call watches it for cancellation.
    co_return co_await t->client->call(target, {}, token);
  };
  Reply reply = run(body(this, token));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error() == errCanceled);

  // Already cancelled: nothing is sent.
  Reply again = run(client->call(at("/obj", kIface, "Hang"), {}, token));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error() == errCanceled);
}

// A call given a 30 ms limit and no token ends with the standard NoReply error when the handler
// never answers.
TEST_F(ConnectionTest, ACallWithATimeLimitEndsWithNoReply) {
  Channel<int> never(1);
  Handler hang = [&](Call) -> Task<Reply> {
    co_await never.receive();
    co_return std::vector<Value>{};
  };
  ASSERT_TRUE(server->exportMethods("/obj", kIface, {{"Hang", "", "", hang}}));
  Reply reply = run(client->call(at("/obj", kIface, "Hang"), {}, std::nullopt, 30ms));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().name(), "org.freedesktop.DBus.Error.NoReply");
}

// Killing the daemon mid-call has three effects: the pending call fails, closed() is cancelled
// with a canceled error, and the signal sink's end callback runs.
TEST_F(ConnectionTest, TheDaemonGoingAwayEndsTheConnectionAndItsPendingCalls) {
  Channel<int> never(1);
  Handler hang = [&](Call) -> Task<Reply> {
    co_await never.receive();
    co_return std::vector<Value>{};
  };
  ASSERT_TRUE(server->exportMethods("/obj", kIface, {{"Hang", "", "", hang}}));
  bool sinkEnded = false;
  // The second callback runs when the signal stream ends; the flag records that it ran.
  client->setSignalSink([](Signal) {}, [&] { sinkEnded = true; });
  auto body = [](ConnectionTest* t) -> Task<Reply> {
    auto killSoon = [](ConnectionTest* t) -> Task<void> {
      co_await sleep(20ms);
      t->daemon.kill();
    };
    spawn(killSoon(t));
    Target target = t->at("/obj", kIface, "Hang");
    Reply r = co_await t->client->call(target, {});
    // The body waits for closed() after the failed call, so the checks below see the connection
    // fully ended.
    co_await t->client->closed().wait();
    co_return r;
  };
  Reply reply = run(body(this));
  EXPECT_FALSE(reply);
  EXPECT_TRUE(client->closed().cancelled());
  EXPECT_EQ(client->closed().error().message(), "context canceled");
  EXPECT_TRUE(sinkEnded);
}

// An explicit close fails pending calls just as a lost daemon does, and a second close still
// reports success.
TEST_F(ConnectionTest, CloseEndsPendingCallsAndIsIdempotent) {
  Channel<int> never(1);
  Handler hang = [&](Call) -> Task<Reply> {
    co_await never.receive();
    co_return std::vector<Value>{};
  };
  ASSERT_TRUE(server->exportMethods("/obj", kIface, {{"Hang", "", "", hang}}));
  bool sinkEnded = false;
  client->setSignalSink([](Signal) {}, [&] { sinkEnded = true; });
  auto body = [](ConnectionTest* t) -> Task<Reply> {
    auto closeSoon = [](ConnectionTest* t) -> Task<void> {
      co_await sleep(20ms);
      // The close is made from a spawned task while the client's call is still pending.
      EXPECT_TRUE(t->client->close());
    };
    spawn(closeSoon(t));
    Target target = t->at("/obj", kIface, "Hang");
    co_return co_await t->client->call(target, {});
  };
  EXPECT_FALSE(run(body(this)));
  EXPECT_TRUE(client->closed().cancelled());
  EXPECT_TRUE(sinkEnded);
  // The connection has already ended, yet a second close succeeds again.
  EXPECT_TRUE(client->close());
}

// The sink receives both signals sent directly to the connection and broadcasts that match its
// rules, each with its sender filled in.
TEST_F(ConnectionTest, EverySignalReachesTheSinkWithItsSender) {
  std::vector<Signal> seen;
  server->setSignalSink([&](Signal s) { seen.push_back(std::move(s)); }, [] {});
  auto body = [](ConnectionTest* t, std::vector<Signal>& seen) -> Task<void> {
    // Unicast from the daemon without any match rule.
    std::string name = "org.example.Named";
    // Flag 4 asks not to be queued. Reply code 1 means the server became the primary owner, and
    // the daemon then sends it NameAcquired.
    auto code = co_await t->server->requestName(name, 4);
    EXPECT_EQ(code.value_or(0), 1u);
    std::string rule = "type='signal',interface='org.example.Test'";
    // This match rule is what lets the client's broadcast on org.example.Test reach the server.
    EXPECT_TRUE(co_await t->server->addMatch(rule));
    std::vector<Value> args{Value::uint32(7)};
    // emitSignal returns at once; the loop that follows polls every 2 ms until the signal has
    // arrived, within run's deadline.
    EXPECT_TRUE(t->client->emitSignal("/from/client", kIface, "Happened", args));
    while (seen.empty() || seen.back().member != "Happened") co_await sleep(2ms);
  };
  run(body(this, seen));
  // The daemon's notice of the name comes without any match rule of ours.
  auto acquired = std::find_if(seen.begin(), seen.end(), [](const Signal& s) {
    // NameAcquired carries the acquired name as its only argument.
    return s.member == "NameAcquired" && s.body == std::vector{Value::string("org.example.Named")};
  });
  ASSERT_NE(acquired, seen.end());
  // That notice comes from the daemon itself, whose sender is org.freedesktop.DBus.
  EXPECT_EQ(acquired->sender, "org.freedesktop.DBus");
  // The last signal seen is the client's, because the wait loop stopped as soon as it arrived.
  const Signal& mine = seen.back();
  EXPECT_EQ(mine.sender, client->uniqueName());
  EXPECT_EQ(mine.path, "/from/client");
  EXPECT_EQ(mine.interface, kIface);
  EXPECT_EQ(mine.member, "Happened");
  EXPECT_EQ(mine.body, std::vector{Value::uint32(7)});
}

TEST_F(ConnectionTest, NameRequestsGiveTheDaemonsReplyCode) {
  auto body = [](ConnectionTest* t) -> Task<std::vector<uint32_t>> {
    std::vector<uint32_t> codes;
    const std::string name = "org.example.N";
    // The server asks twice: the first request makes it the owner, and the second finds it already
    // the owner.
    codes.push_back((co_await t->server->requestName(name, 4)).value_or(0));
    codes.push_back((co_await t->server->requestName(name, 4)).value_or(0));
    // The client asks with flag 4 while the server owns the name, so it is refused rather than
    // queued.
    codes.push_back((co_await t->client->requestName(name, 4)).value_or(0));
    // Flag 0 allows queuing, so the same request now puts the client in the queue.
    codes.push_back((co_await t->client->requestName(name, 0)).value_or(0));
    co_return codes;
  };
  // Primary owner, already owner, exists (not queued), queued.
  EXPECT_EQ(run(body(this)), (std::vector<uint32_t>{1, 4, 3, 2}));
}

TEST_F(ConnectionTest, AMatchRuleTheDaemonRefusesIsAnError) {
  // The daemon rejects a rule with an unknown type, and the daemon's error name comes through in
  // the Status.
  Status status = run(client->addMatch("type='nonsense'"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().name(), "org.freedesktop.DBus.Error.MatchRuleInvalid");
}

// Exported properties answer Get and GetAll. Set and unknown names get the error names of the
// Properties interface.
TEST_F(ConnectionTest, PropertiesAreServedReadOnly) {
  ASSERT_TRUE(server->exportProperties(
      "/obj", {{"org.example.P", {{"a", Value::uint32(1)}, {"b", Value::string("x")}}}}));
  const std::string props = "org.freedesktop.DBus.Properties";
  // GetAll returns the whole interface as one a{sv}.
  Reply all = run(client->call(at("/obj", props, "GetAll"), {Value::string("org.example.P")}));
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->at(0), Value::vardict({{"a", Value::uint32(1)}, {"b", Value::string("x")}}));
  Reply one = run(
      client->call(at("/obj", props, "Get"), {Value::string("org.example.P"), Value::string("b")}));
  ASSERT_TRUE(one) << one.error().message();
  // Get wraps the single value in a variant, matching its v out-argument.
  EXPECT_EQ(one->at(0), Value::variant(Value::string("x")));

  struct Case {
    const char* member;
    std::vector<Value> args;
    std::string error;
  };
  const std::string p = "org.freedesktop.DBus.Properties.Error.";
  // Property names are case-sensitive, so A does not find a. Set on an existing property gives
  // ReadOnly and on an unknown one PropertyNotFound, and an empty interface name is not found.
  for (const Case& c : std::vector<Case>{
           {"GetAll", {Value::string("")}, p + "InterfaceNotFound"},
           {"Get", {Value::string("org.example.Q"), Value::string("a")}, p + "InterfaceNotFound"},
           {"Get", {Value::string("org.example.P"), Value::string("A")}, p + "PropertyNotFound"},
           {"Set",
            {Value::string("org.example.P"), Value::string("a"), Value::variant(Value::uint32(2))},
            p + "ReadOnly"},
           {"Set",
            {Value::string("org.example.P"), Value::string("z"), Value::variant(Value::uint32(2))},
            p + "PropertyNotFound"},
       }) {
    Reply reply = run(client->call(at("/obj", props, c.member), c.args));
    ASSERT_FALSE(reply) << c.member;
    EXPECT_EQ(reply.error().name(), c.error);
  }
  // After the refused Set, a still reads 1.
  Reply after = run(
      client->call(at("/obj", props, "Get"), {Value::string("org.example.P"), Value::string("a")}));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at(0), Value::variant(Value::uint32(1)));
}

}  // namespace
}  // namespace tarvine::bus

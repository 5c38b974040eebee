// Listing the active monitors through a fake Mutter's display configuration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/mutter_fixture.h"
#include "mutter/monitors.h"

namespace Mutter::test {
namespace {

using tarvine::errCanceled;
using tarvine::Error;
using tarvine::Result;
using tarvine::test::FakeMutter;

using Connectors = Result<std::vector<std::string>>;

// One reply the fake gives to GetCurrentState and the outcome the client must produce from it; an
// empty `error` means the case expects success with exactly `connectors`.
struct StateCase {
  const char* name;
  std::vector<Value> reply;
  std::vector<std::string> connectors;  // when the answer is a list
  std::string error;                    // otherwise
};

// Wraps each group of connectors as one logical monitor, placing them side by side at x = 0, 1280,
// 2560 and so on with y 0, in the array type of Mutter's third state value.
Value logical(std::vector<std::vector<std::string>> monitors) {
  std::vector<Value> elements;
  int32_t x = 0;
  for (const auto& connectors : monitors) {
    elements.push_back(FakeMutter::logicalMonitor(x, 0, connectors));
    x += 1280;
  }
  return Value::array("(iiduba(ssss)a{sv})", std::move(elements));
}

// The third value decides the outcome. Mirrored connectors are merged in first-seen order, so
// HDMI-1 appears once. Fewer than three values is an error naming the count. An array of another
// element type is an error naming that type's signature. An empty array, or elements too short to
// be logical monitors, gives "no active monitors".
std::vector<StateCase> stateCases() {
  const Value serial = Value::uint32(7);
  const Value noMonitors = Value::array("((ssss)a(siiddada{sv})a{sv})", {});
  const Value properties = Value::vardict({});
  return {
      {"two logical monitors",
       {serial, noMonitors, logical({{"Meta-0"}, {"Meta-1"}}), properties},
       {"Meta-0", "Meta-1"},
       ""},
      {"a mirrored monitor listed once",
       {serial, noMonitors, logical({{"DP-1", "HDMI-1"}, {"HDMI-1", "eDP-1"}}), properties},
       {"DP-1", "HDMI-1", "eDP-1"},
       ""},
      {"three values are enough", {serial, noMonitors, logical({{"Meta-0"}})}, {"Meta-0"}, ""},
      {"five values are read normally",
       {serial, noMonitors, logical({{"Meta-0"}}), properties, Value::string("more")},
       {"Meta-0"},
       ""},
      {"two values", {serial, noMonitors}, {}, "GetCurrentState: 2 values"},
      {"no values", {}, {}, "GetCurrentState: 0 values"},
      {"logical monitors of strings",
       {serial, noMonitors, Value::array("s", {Value::string("Meta-0")}), properties},
       {},
       "logical monitors: unexpected as"},
      {"logical monitors a plain number",
       {serial, noMonitors, Value::int32(1), properties},
       {},
       "logical monitors: unexpected i"},
      {"no logical monitors",
       {serial, noMonitors, logical({}), properties},
       {},
       "no active monitors"},
      {"logical monitors too short",
       {serial, noMonitors,
        Value::array("(ii)", {Value::structure({Value::int32(0), Value::int32(0)})}), properties},
       {},
       "no active monitors"},
  };
}

// Each case swaps the fake's reply and calls once more, so the fake's call log grows by one call
// per case.
TEST_F(MutterTest, ActiveConnectorsReadsTheThirdValueOfTheDisplayState) {
  for (const StateCase& c : stateCases()) {
    SCOPED_TRACE(c.name);
    fake->setCurrentState(c.reply);
    Connectors connectors = run(client->ActiveConnectors(CancelToken()));
    if (c.error.empty()) {
      ASSERT_TRUE(connectors) << connectors.error().message();
      EXPECT_EQ(*connectors, c.connectors);
    } else {
      ASSERT_FALSE(connectors);
      EXPECT_EQ(connectors.error().message(), c.error);
    }
  }
  // Each call must go to the display configuration object and carry no arguments.
  const auto calls = fake->calls("GetCurrentState");
  ASSERT_EQ(calls.size(), stateCases().size());
  for (const auto& call : calls) {
    EXPECT_EQ(call.path, "/org/gnome/Mutter/DisplayConfig");
    EXPECT_TRUE(call.args.empty());
  }
}

// The missing-monitor case is compared with the fixed error itself, not just its message.
TEST_F(MutterTest, NoActiveMonitorIsAFixedError) {
  fake->setMonitors({});
  Connectors connectors = run(client->ActiveConnectors(CancelToken()));
  ASSERT_FALSE(connectors);
  EXPECT_EQ(connectors.error(), errNoMonitors);
}

// Both the D-Bus error name and the message must come back exactly as the fake sent them.
TEST_F(MutterTest, AFailingCallGivesItsErrorUnchanged) {
  fake->fail("GetCurrentState", Error("no display", "org.example.Error.NoDisplay"));
  Connectors connectors = run(client->ActiveConnectors(CancelToken()));
  ASSERT_FALSE(connectors);
  EXPECT_EQ(connectors.error().message(), "no display");
  EXPECT_EQ(connectors.error().name(), "org.example.Error.NoDisplay");
}

// Holding the call leaves it unanswered, and waiting for it to reach the fake ensures cancelling
// ends a wait already under way. The held call is released at the end.
TEST_F(MutterTest, CancellingTheTokenEndsTheWaitForTheAnswer) {
  fake->hold("GetCurrentState");
  CancelToken token;
  Running<Connectors> listing(client->ActiveConnectors(token));
  run(fake->waitForCalls("GetCurrentState", 1));
  EXPECT_FALSE(listing.done());
  token.cancel();
  Connectors connectors = run(listing.result());
  ASSERT_FALSE(connectors);
  EXPECT_EQ(connectors.error(), errCanceled);
  fake->release("GetCurrentState");
}

}  // namespace
}  // namespace Mutter::test

// connectorsFromLogical over logical monitors of every shape, built as bus values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/value.h"
#include "mutter/monitors.h"

namespace Mutter {
namespace {

using tarvine::bus::Value;

// A monitor as Mutter lists it within a logical monitor: (connector, vendor, product, serial).
Value monitor(const std::string& connector) {
  // The connector is the first member, and the other three are fixed filler, so only the connector
  // differs between monitors.
  return Value::structure({Value::string(connector), Value::string("MetaVendor"),
                           Value::string("MetaVirtualMonitor"), Value::string("0x00")});
}

// A logical monitor as Mutter sends it: (x, y, scale, transform, primary, monitors, properties).
Value logical(std::vector<Value> monitors, std::string monitorSignature = "(ssss)") {
  // The members around the monitor list are fixed. monitorSignature must describe the given
  // monitors, which lets a case build monitors of another shape such as "(s)" or "(is)".
  return Value::structure(
      {Value::int32(0), Value::int32(0), Value::dbl(1), Value::uint32(0), Value::boolean(true),
       Value::array(std::move(monitorSignature), std::move(monitors)), Value::vardict({})});
}

Value logicals(std::vector<Value> elements) {
  // An empty array has no element to take its type from, so it gets the signature of an ordinary
  // logical monitor. Otherwise the first element's signature stands for all, as a D-Bus array
  // holds one element type.
  std::string signature = elements.empty() ? "(iiduba(ssss)a{sv})" : elements[0].signature();
  return Value::array(signature, std::move(elements));
}

struct Case {
  const char* name;
  Value value;
  std::vector<std::string> connectors;  // the result when `error` is empty
  // When empty, the call must succeed with `connectors`; otherwise it must fail with exactly this
  // message.
  std::string error;
};

std::vector<Case> cases() {
  // A monitor whose first member is an int32, used only under the "(is)" monitor signature.
  const Value number = Value::structure({Value::int32(4), Value::string("Meta-0")});
  // These cases show that connectors come out in reply order with duplicates dropped. A logical
  // monitor needs at least six members, with the sixth an array of structures whose first member
  // is a string. Other shapes of logical monitor or monitor give an empty list rather than an
  // error. An error comes only when the top value is not an array of structures, and its message
  // quotes the signature found.
  return {
      {"one logical monitor", logicals({logical({monitor("Meta-0")})}), {"Meta-0"}, ""},
      {"in the order of the reply",
       logicals({logical({monitor("HDMI-1"), monitor("DP-2")}), logical({monitor("eDP-1")})}),
       {"HDMI-1", "DP-2", "eDP-1"},
       ""},
      {"a connector of two logical monitors counts once, at its first place",
       logicals({logical({monitor("DP-1"), monitor("HDMI-1")}),
                 logical({monitor("eDP-1"), monitor("DP-1")})}),
       {"DP-1", "HDMI-1", "eDP-1"},
       ""},
      {"an empty connector is a connector",
       logicals({logical({monitor(""), monitor("")})}),
       {""},
       ""},
      {"six members are enough",
       Value::array(
           "(iiduba(ssss))",
           {Value::structure({Value::int32(0), Value::int32(0), Value::dbl(1), Value::uint32(0),
                              Value::boolean(true), Value::array("(ssss)", {monitor("Meta-0")})})}),
       {"Meta-0"},
       ""},
      {"a monitor of the connector alone",
       logicals({logical({Value::structure({Value::string("X")})}, "(s)")}),
       {"X"},
       ""},
      {"no logical monitors", logicals({}), {}, ""},
      {"a logical monitor without monitors", logicals({logical({})}), {}, ""},
      {"logical monitors of five members",
       Value::array("(iidub)", {Value::structure({Value::int32(0), Value::int32(0), Value::dbl(1),
                                                  Value::uint32(0), Value::boolean(true)})}),
       {},
       ""},
      {"monitors as strings",
       Value::array("(iidubas)",
                    {Value::structure({Value::int32(0), Value::int32(0), Value::dbl(1),
                                       Value::uint32(0), Value::boolean(true),
                                       Value::array("s", {Value::string("Meta-0")})})}),
       {},
       ""},
      {"monitors as a dictionary",
       Value::array(
           "(iiduba{ss})",
           {Value::structure({Value::int32(0), Value::int32(0), Value::dbl(1), Value::uint32(0),
                              Value::boolean(true),
                              Value::array("{ss}", {Value::dictEntry(Value::string("Meta-0"),
                                                                     Value::string("x"))})})}),
       {},
       ""},
      // A D-Bus array holds one type: a number where the connector belongs is one in every
      // monitor of that array.
      {"connectors as numbers", logicals({logical({number, number}, "(is)")}), {}, ""},
      {"a connector as an object path",
       logicals({logical({Value::structure({Value::objectPath("/Meta/0")})}, "(o)")}),
       {},
       ""},
      {"an array of strings",
       Value::array("s", {Value::string("Meta-0")}),
       {},
       "logical monitors: unexpected as"},
      {"a string", Value::string("Meta-0"), {}, "logical monitors: unexpected s"},
      {"a single logical monitor",
       logical({monitor("Meta-0")}),
       {},
       "logical monitors: unexpected (iiduba(ssss)a{sv})"},
      {"in a variant",
       Value::variant(logicals({logical({monitor("Meta-0")})})),
       {},
       "logical monitors: unexpected v"},
      {"a dictionary",
       Value::vardict({{"Meta-0", Value::int32(1)}}),
       {},
       "logical monitors: unexpected a{sv}"},
      {"an array of variants",
       Value::array("v", {Value::variant(logical({monitor("Meta-0")}))}),
       {},
       "logical monitors: unexpected av"},
  };
}

TEST(ConnectorsFromLogical, CollectsEveryConnectorOnceOrNamesTheTypeFound) {
  for (const Case& c : cases()) {
    // All cases run in one test, so the trace labels any failure with the case's name.
    SCOPED_TRACE(c.name);
    auto connectors = connectorsFromLogical(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(connectors) << connectors.error().message();
      EXPECT_EQ(*connectors, c.connectors);
    } else {
      ASSERT_FALSE(connectors);
      EXPECT_EQ(connectors.error().message(), c.error);
      // A wrongly typed value must not be reported as errNoMonitors, which keeps a malformed reply
      // apart from the no-monitors error.
      EXPECT_FALSE(is(connectors.error(), errNoMonitors));
    }
  }
}

}  // namespace
}  // namespace Mutter

// The service binary on a private dbus-daemon: its start, its stop, its failures, and the answers
// of its portal object to every kind of call that does not reach a portal method.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support/bus_client.h"
#include "support/dbus_daemon.h"
#include "support/process.h"

namespace tarvine::test {
namespace {

using namespace std::chrono_literals;

// The well-known name the service claims and the destination of every call below;
// RefusesToStartWhenTheNameIsOwned takes it first so that the service finds it taken.
constexpr const char* kName = "org.freedesktop.impl.portal.desktop.tarvine";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.impl.portal.ScreenCast";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// The ready record without its time field. The test looks for it after a space, so it must follow
// the time field rather than start the line.
constexpr const char* kReady =
    "level=INFO msg=\"portal backend ready\" name=org.freedesktop.impl.portal.desktop.tarvine "
    "allowed=1";

// The record's own time field: local time, milliseconds, and the zone offset or Z.
const std::regex kRecord(
    R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=(INFO|WARN|ERROR) msg=.*)");

// The returned builder appends each value as a D-Bus string, in order. The lambda holds its own
// copy of the vector, so it outlives the argument. For example, {kScreenCast, "version"} fills the
// "ss" body of a Properties Get.
Builder strings(std::vector<std::string> values) {
  return [values](sd_bus_message* m) {
    for (const std::string& v : values) sd_bus_message_append_basic(m, 's', v.c_str());
  };
}

class Service : public ::testing::Test {
 protected:
  // Points the service at the private daemon that each test owns.
  std::unique_ptr<Process> start() { return start(daemon.address()); }
  // The service finds its bus only through DBUS_SESSION_BUS_ADDRESS, so passing another address is
  // how FailsWithoutABus gives it a socket path that nothing listens on.
  std::unique_ptr<Process> start(const std::string& busAddress) {
    return std::make_unique<Process>(std::vector<std::string>{TARVINE_BINARY},
                                     Env{{"DBUS_SESSION_BUS_ADDRESS", busAddress}});
  }
  // Waits up to 10 seconds for the ready record. EXPECT rather than ASSERT lets the helper return
  // the process, so the caller can still check exit status and output.
  std::unique_ptr<Process> startReady() {
    auto service = start();
    EXPECT_TRUE(service->waitForLine("portal backend ready", 10s)) << service->text();
    return service;
  }
  // A blocking call from the test's own connection, always addressed to kName.
  Reply call(const std::string& path, const std::string& iface, const std::string& member,
             const Builder& args = {}) {
    return client.call(kName, path, iface, member, args);
  }
  // Every record the service wrote has the record format, and none is DEBUG.
  static void expectWellFormed(const Process& service) {
    for (const std::string& line : service.lines()) {
      // Lines that contain "dbus-daemon[" are exempt from the format check.
      if (line.find("dbus-daemon[") != std::string::npos) continue;
      EXPECT_TRUE(std::regex_match(line, kRecord)) << line;
    }
  }
  // Counts matching lines, not occurrences, so a line that holds `text` twice still adds one.
  static int count(const Process& service, const std::string& text) {
    int n = 0;
    for (const std::string& line : service.lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  // Members are built in declaration order, so the daemon exists before client reads its address
  // on the next line.
  DbusDaemon daemon;
  BusClient client{daemon.address()};
};

TEST_F(Service, ReportsReadyWithItsNameAndTheNumberOfAllowedIdentities) {
  auto service = startReady();
  // The daemon's notice of the claimed name reaches the Mutter client, which drops it as foreign.
  ASSERT_TRUE(service->waitForLine("signal not from mutter dropped", 10s)) << service->text();
  std::vector<std::string> lines = service->lines();
  // Exactly the ready record and the dropped NameAcquired notice; any further record fails the
  // test.
  ASSERT_EQ(lines.size(), 2u) << service->text();
  EXPECT_TRUE(std::regex_match(lines[0], kRecord)) << lines[0];
  // The leading space ties the match to a field boundary right after the time field.
  EXPECT_NE(lines[0].find(std::string(" ") + kReady), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("allowed=1")) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], kRecord)) << lines[1];
  EXPECT_TRUE(
      lines[1].ends_with(" level=WARN msg=\"signal not from mutter dropped\" "
                         "sender=org.freedesktop.DBus name=org.freedesktop.DBus.NameAcquired"))
      << lines[1];
}

TEST_F(Service, StopsCleanlyOnEitherStopSignal) {
  // A fresh service for each signal, since the first one exits.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    auto service = startReady();
    ASSERT_TRUE(service->signal(sig));
    // Either stop signal must end the process with status 0 and exactly one stopping record.
    EXPECT_EQ(service->waitExit(10s), ExitStatus::exited(0));
    EXPECT_EQ(count(*service, "level=INFO msg=\"portal backend stopping\""), 1);
    EXPECT_EQ(count(*service, "level=ERROR"), 0);
    expectWellFormed(*service);
  }
}

TEST_F(Service, RefusesToStartWhenTheNameIsOwned) {
  // A reply of 1 from RequestName means the test connection became the primary owner, so the
  // service must find the name already taken.
  ASSERT_EQ(client.requestName(kName), 1u);
  auto service = start();
  EXPECT_EQ(service->waitExit(10s), ExitStatus::exited(1));
  EXPECT_EQ(count(*service, "level=ERROR msg=\"portal backend\" err=\"bus name already owned\""),
            1);
  EXPECT_EQ(count(*service, "portal backend ready"), 0);
  expectWellFormed(*service);
}

TEST_F(Service, FailsWithoutABus) {
  auto service = start("unix:path=" + daemon.directory() + "/none");
  EXPECT_EQ(service->waitExit(10s), ExitStatus::exited(1));
  // The connection error text depends on the environment, so only the record's prefix up to err=
  // is counted.
  EXPECT_EQ(count(*service, "level=ERROR msg=\"portal backend\" err="), 1);
  EXPECT_EQ(count(*service, "portal backend ready"), 0);
}

TEST_F(Service, EndsWithAnErrorWhenTheBusGoesAway) {
  auto service = startReady();
  // SIGKILL closes the daemon's sockets without any notice. The service learns of it only from its
  // broken connection and must report "context canceled" rather than a clean stop.
  daemon.kill(SIGKILL);
  EXPECT_EQ(service->waitExit(10s), ExitStatus::exited(1));
  EXPECT_EQ(count(*service, "level=ERROR msg=\"portal backend\" err=\"context canceled\""), 1);
  EXPECT_EQ(count(*service, "portal backend stopping"), 0);
  expectWellFormed(*service);
}

// Whether `pid` has SIGTERM blocked, read from /proc/PID/status.
bool blocksSigterm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // SigBlk is a hex mask in which signal n is bit n-1. For SIGTERM (15) that is bit 14, so a mask
  // of 4000 means blocked.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigBlk:"))
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  // Also false when the status file cannot be read, for instance after the process has exited.
  return false;
}

TEST_F(Service, ASignalDuringStartUpTakesEffectOnceItIsReady) {
  // With the daemon stopped the service cannot get past connecting; it has the stop signals
  // blocked by then, so the signal must wait for the service to be ready.
  ASSERT_EQ(::kill(daemon.pid(), SIGSTOP), 0);
  auto service = start();
  // Polls every 10 ms, at most 500 times, which is about 5 seconds for the service to block its
  // stop signals.
  for (int i = 0; i < 500 && !blocksSigterm(service->pid()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(blocksSigterm(service->pid()));
  // The signal sent while blocked stays pending rather than ending the process at once.
  ASSERT_TRUE(service->signal(SIGTERM));
  // The resumed daemon lets the service finish connecting. The pending SIGTERM then takes effect,
  // so both the ready record and the stopping record must appear.
  ASSERT_EQ(::kill(daemon.pid(), SIGCONT), 0);
  EXPECT_EQ(service->waitExit(10s), ExitStatus::exited(0));
  // The process has already exited, so its output is complete and no waiting is needed.
  ASSERT_TRUE(service->waitForLine("portal backend ready", 0s)) << service->text();
  EXPECT_TRUE(service->waitForLine("portal backend stopping", 0s)) << service->text();
}

TEST_F(Service, IntrospectionIsTheFixedDocument) {
  const std::string expected =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      "\t \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">"
      "<node name=\"/org/freedesktop/portal/desktop\">"
      "<interface name=\"org.freedesktop.DBus.Introspectable\">"
      "<method name=\"Introspect\"><arg name=\"out\" type=\"s\" direction=\"out\"></arg></method>"
      "</interface>"
      "<interface name=\"org.freedesktop.DBus.Properties\">"
      "<method name=\"Get\"><arg name=\"interface\" type=\"s\" direction=\"in\"></arg>"
      "<arg name=\"property\" type=\"s\" direction=\"in\"></arg>"
      "<arg name=\"value\" type=\"v\" direction=\"out\"></arg></method>"
      "<method name=\"GetAll\"><arg name=\"interface\" type=\"s\" direction=\"in\"></arg>"
      "<arg name=\"props\" type=\"a{sv}\" direction=\"out\"></arg></method>"
      "<method name=\"Set\"><arg name=\"interface\" type=\"s\" direction=\"in\"></arg>"
      "<arg name=\"property\" type=\"s\" direction=\"in\"></arg>"
      "<arg name=\"value\" type=\"v\" direction=\"in\"></arg></method>"
      "<signal name=\"PropertiesChanged\"><arg name=\"interface\" type=\"s\" "
      "direction=\"out\"></arg>"
      "<arg name=\"changed_properties\" type=\"a{sv}\" direction=\"out\"></arg>"
      "<arg name=\"invalidates_properties\" type=\"as\" direction=\"out\"></arg></signal>"
      "</interface>"
      "<interface name=\"org.freedesktop.impl.portal.ScreenCast\">"
      "<method name=\"CreateSession\"><arg type=\"o\" direction=\"in\"></arg>"
      "<arg type=\"o\" direction=\"in\"></arg><arg type=\"s\" direction=\"in\"></arg>"
      "<arg type=\"a{sv}\" direction=\"in\"></arg><arg type=\"u\" direction=\"out\"></arg>"
      "<arg type=\"a{sv}\" direction=\"out\"></arg></method>"
      "<method name=\"SelectSources\"><arg type=\"o\" direction=\"in\"></arg>"
      "<arg type=\"o\" direction=\"in\"></arg><arg type=\"s\" direction=\"in\"></arg>"
      "<arg type=\"a{sv}\" direction=\"in\"></arg><arg type=\"u\" direction=\"out\"></arg>"
      "<arg type=\"a{sv}\" direction=\"out\"></arg></method>"
      "<method name=\"Start\"><arg type=\"o\" direction=\"in\"></arg>"
      "<arg type=\"o\" direction=\"in\"></arg><arg type=\"s\" direction=\"in\"></arg>"
      "<arg type=\"s\" direction=\"in\"></arg><arg type=\"a{sv}\" direction=\"in\"></arg>"
      "<arg type=\"u\" direction=\"out\"></arg><arg type=\"a{sv}\" "
      "direction=\"out\"></arg></method>"
      "<property name=\"AvailableSourceTypes\" type=\"u\" access=\"read\">"
      "<annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"false\">"
      "</annotation></property>"
      "<property name=\"AvailableCursorModes\" type=\"u\" access=\"read\">"
      "<annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"false\">"
      "</annotation></property>"
      "<property name=\"version\" type=\"u\" access=\"read\">"
      "<annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"false\">"
      "</annotation></property>"
      "</interface></node>";
  auto service = startReady();
  // Two rounds check that a second Introspect returns the same document.
  for (int i = 0; i < 2; ++i) {
    Reply reply = call(kPath, "org.freedesktop.DBus.Introspectable", "Introspect");
    ASSERT_TRUE(reply) << reply.error();
    const char* doc = nullptr;
    // The string points into the reply message and is read only while reply is alive.
    ASSERT_GE(sd_bus_message_read_basic(reply->get(), 's', &doc), 0);
    // Comparing against a std::string checks the text itself, not the pointer.
    EXPECT_EQ(doc, expected);
  }
}

// The three properties as the reply holds them, by name.
std::map<std::string, uint32_t> readProperties(const Message& reply) {
  std::map<std::string, uint32_t> out;
  sd_bus_message* m = reply.get();
  // Opens the a{sv} array of the GetAll reply; each iteration below reads one entry.
  sd_bus_message_enter_container(m, 'a', "{sv}");
  // A return of 0 marks the end of the array, so the loop stops after the last entry.
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* name = nullptr;
    uint32_t value = 0;
    sd_bus_message_read_basic(m, 's', &name);
    // Each property is expected to hold a uint32 inside its variant; any other type is reported
    // under the property's name.
    EXPECT_GE(sd_bus_message_enter_container(m, 'v', "u"), 0) << name << " is not of type u";
    sd_bus_message_read_basic(m, 'u', &value);
    sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
    // If a name appears twice, the later value replaces the earlier one.
    out[name] = value;
  }
  return out;
}

TEST_F(Service, ServesItsReadOnlyProperties) {
  auto service = startReady();
  Reply all = call(kPath, kProperties, "GetAll", strings({kScreenCast}));
  ASSERT_TRUE(all) << all.error();
  // All three properties, with source types 1, cursor modes 7 and version 4.
  EXPECT_EQ(readProperties(*all),
            (std::map<std::string, uint32_t>{
                {"AvailableSourceTypes", 1}, {"AvailableCursorModes", 7}, {"version", 4}}));

  Reply version = call(kPath, kProperties, "Get", strings({kScreenCast, "version"}));
  ASSERT_TRUE(version) << version.error();
  uint32_t value = 0;
  ASSERT_GE(sd_bus_message_read(version->get(), "v", "u", &value), 0);
  EXPECT_EQ(value, 4u);

  auto setVersion = [](sd_bus_message* m) {
    // Sends the signature ssv with the variant holding the uint32 5.
    sd_bus_message_append(m, "ssv", kScreenCast, "version", "u", 5u);
  };
  Reply set = call(kPath, kProperties, "Set", setVersion);
  // The write must be refused as ReadOnly, and the Get after it must still read 4.
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().name, "org.freedesktop.DBus.Properties.Error.ReadOnly");
  Reply after = call(kPath, kProperties, "Get", strings({kScreenCast, "version"}));
  ASSERT_TRUE(after);
  ASSERT_GE(sd_bus_message_read(after->get(), "v", "u", &value), 0);
  EXPECT_EQ(value, 4u);
}

// One call that reaches no portal method, and the exact D-Bus error name and message text it must
// get back.
struct ErrorCase {
  const char* name;
  std::string path, iface, member;
  Builder args;
  std::string error;
  std::string text;  // empty: the reply carries no text at all
};

TEST_F(Service, AnswersCallsThatReachNoMethodWithTheStandardErrors) {
  auto service = startReady();
  const std::string props = "org.freedesktop.DBus.Properties.Error.";
  // The Properties errors carry no message text at all, while the unknown-method, argument and
  // interface errors carry fixed text. "Version" differs from "version" only in case and must not
  // match.
  const std::vector<ErrorCase> cases{
      {"Get of an interface not in the table", kPath, kProperties, "Get",
       strings({kProperties, "version"}), props + "InterfaceNotFound", ""},
      {"Get of another case", kPath, kProperties, "Get", strings({kScreenCast, "Version"}),
       props + "PropertyNotFound", ""},
      {"GetAll of the empty interface", kPath, kProperties, "GetAll", strings({""}),
       props + "InterfaceNotFound", ""},
      {"Set of a missing property", kPath, kProperties, "Set",
       [](sd_bus_message* m) { sd_bus_message_append(m, "ssv", kScreenCast, "nope", "u", 1u); },
       props + "PropertyNotFound", ""},
      {"a member that is not exported",
       kPath,
       kScreenCast,
       "Export",
       {},
       "org.freedesktop.DBus.Error.UnknownMethod",
       "Unknown / invalid method 'Export'"},
      {"CreateSession with three arguments", kPath, kScreenCast, "CreateSession",
       [](sd_bus_message* m) { sd_bus_message_append(m, "oos", "/r", "/s", "app"); },
       "org.freedesktop.DBus.Error.InvalidArgs", "Invalid type / number of args"},
      {"an interface the object lacks",
       kPath,
       "org.example.Nothing",
       "Get",
       {},
       "org.freedesktop.DBus.Error.UnknownInterface",
       "Object does not implement the interface 'org.example.Nothing'"},
      {"a peer member that does not exist",
       kPath,
       "org.freedesktop.DBus.Peer",
       "Nope",
       {},
       "org.freedesktop.DBus.Error.UnknownMethod",
       "Unknown / invalid method 'Nope'"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = call(c.path, c.iface, c.member, c.args);
    // An ASSERT here ends the whole test at the first case that unexpectedly succeeds, so later
    // cases are not run.
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().name, c.error);
    EXPECT_EQ(reply.error().message, c.text);
  }
}

TEST_F(Service, AnswersPingAnywhereAndIntrospectsAboveItsObject) {
  auto service = startReady();
  // Peer Ping is answered even at a path where no object was exported.
  EXPECT_TRUE(call("/never/exported", "org.freedesktop.DBus.Peer", "Ping"));
  Reply doc = call("/org/freedesktop/portal", "org.freedesktop.DBus.Introspectable", "Introspect");
  ASSERT_TRUE(doc) << doc.error();
  const char* text = nullptr;
  ASSERT_GE(sd_bus_message_read_basic(doc->get(), 's', &text), 0);
  // A path above the portal object introspects as a bare node that lists only its child "desktop".
  EXPECT_STREQ(text, "<node>\n\t<node name=\"desktop\"/>\n</node>");
}

TEST_F(Service, SendsNothingToACallThatExpectsNoReply) {
  auto service = startReady();
  // Each send must succeed. The cases cover a successful GetAll, an unknown member and a Ping at
  // an unexported path.
  EXPECT_TRUE(client.callNoReply(kName, kPath, kProperties, "GetAll", strings({kScreenCast})));
  EXPECT_TRUE(client.callNoReply(kName, kPath, kScreenCast, "Nope"));
  EXPECT_TRUE(client.callNoReply(kName, "/x", "org.freedesktop.DBus.Peer", "Ping"));
}

TEST_F(Service, KeepsAnsweringAfterABurstOfMalformedCalls) {
  auto service = startReady();
  // A fixed seed makes the 400 calls the same on every run, so a failure can be repeated.
  std::mt19937 random(20261215);
  const std::vector<std::string> paths{kPath, "/", "/org/freedesktop/portal", "/a/b/c",
                                       "/org/freedesktop/portal/desktop/session/1_2/t"};
  const std::vector<std::string> ifaces{"",
                                        kScreenCast,
                                        kProperties,
                                        "org.freedesktop.DBus.Introspectable",
                                        "org.freedesktop.DBus.Peer",
                                        "org.example.X"};
  const std::vector<std::string> members{"Get",   "GetAll", "Set",           "Introspect",
                                         "Ping",  "Nope",   "CreateSession", "SelectSources",
                                         "Start", "Close"};
  const std::vector<std::string> signatures{"",      "s",   "ss",   "u",  "oos",
                                            "a{sv}", "ssv", "(ii)", "av", "x"};
  std::vector<PendingCall> pending;
  for (int i = 0; i < 400; ++i) {
    std::string sig = signatures[random() % signatures.size()];
    // The builder appends one value per character of sig. For "oos" it appends "/x", "/x", "x".
    // For "ssv" the 'v' falls through to default, so the body is only "ss". For "a{sv}" and "av"
    // it appends an empty array and returns; for "(ii)" it appends the struct (1, 2) and returns.
    Builder args = [sig](sd_bus_message* m) {
      for (char c : sig) {
        switch (c) {
          case 's':
            sd_bus_message_append_basic(m, 's', "x");
            break;
          case 'o':
            sd_bus_message_append_basic(m, 'o', "/x");
            break;
          case 'u': {
            uint32_t v = 1;
            sd_bus_message_append_basic(m, 'u', &v);
            break;
          }
          case 'x': {
            int64_t v = -1;
            sd_bus_message_append_basic(m, 'x', &v);
            break;
          }
          case 'a':
            // A count of 0 appends an empty array of the chosen element type.
            sd_bus_message_append(m, sig.substr(1) == "{sv}" ? "a{sv}" : "av", 0);
            return;
          case '(':
            sd_bus_message_append(m, "(ii)", 1, 2);
            return;
          default:
            break;
        }
      }
    };
    const std::string& path = paths[random() % paths.size()];
    const std::string& iface = ifaces[random() % ifaces.size()];
    const std::string& member = members[random() % members.size()];
    // About one call in four is sent without expecting a reply, mixed in with the awaited ones.
    if (random() % 4 == 0) {
      EXPECT_TRUE(client.callNoReply(kName, path, iface, member, args));
    } else {
      pending.push_back(client.callAsync(kName, path, iface, member, args));
    }
  }
  // Runs the client's event loop until every awaited call has finished, giving up after 20
  // seconds.
  ASSERT_TRUE(client.processUntil(
      [&] { return std::all_of(pending.begin(), pending.end(), [](auto& p) { return p.done(); }); },
      20s));
  for (const PendingCall& p : pending) {
    // Every call got an answer of its own: a result, or a D-Bus error that is not a time-out.
    if (!p.result()) {
      // A NoReply error would mean the service left a call unanswered until the bus timed it out.
      EXPECT_NE(p.result().error().name, "org.freedesktop.DBus.Error.NoReply");
    }
  }
  // After the burst the service must still answer a normal GetAll with all three properties and
  // still be running.
  Reply all = call(kPath, kProperties, "GetAll", strings({kScreenCast}));
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(readProperties(*all).size(), 3u);
  EXPECT_TRUE(service->running());
}

}  // namespace
}  // namespace tarvine::test

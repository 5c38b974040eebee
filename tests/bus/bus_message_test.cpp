// Values appended to real sd-bus messages, carried by a private dbus-daemon and read back.
#include "bus/message.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvine::bus {

// gtest calls this overload to print a Value in failed assertions and parameter names, so a
// mismatch shows both the D-Bus signature and the printed contents.
void PrintTo(const Value& v, std::ostream* os) {
  *os << v.signature() << " " << v.print();
}

namespace {

using V = Value;

// Deleter for MessagePtr: dropping the pointer releases this holder's one reference instead of
// freeing the message outright.
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// Deleter for BusPtr: flushes any queued outgoing messages, closes the connection, then drops the
// reference.
struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;

// A dbus-daemon of our own that allows everything, for the life of the test suite.
class PrivateDaemon {
 public:
  // Empty when it cannot be started; `error()` then says why.
  static std::unique_ptr<PrivateDaemon> start() {
    // The constructor is private, so make_unique cannot reach it and `new` is used here.
    auto d = std::unique_ptr<PrivateDaemon>(new PrivateDaemon);
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is a writable char
    // array rather than a string literal.
    char pattern[] = "/tmp/tarvine-message-test-XXXXXX";
    if (!mkdtemp(pattern)) return fail(std::move(d), "mkdtemp failed");
    d->dir_ = pattern;
    const std::string config = d->dir_ + "/bus.conf";
    // The temporary ofstream is flushed and closed at the end of this statement, so the file is
    // complete before the child is forked and reads it. The policy lets any client send anywhere,
    // own any name and eavesdrop.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                             "Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:path="
                          << d->dir_
                          << "/bus</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    int fds[2];
    // Both pipe ends are close-on-exec, so the only copy the daemon keeps across exec is the one
    // placed on fd 3 below.
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(std::move(d), "pipe failed");
    d->pid_ = fork();
    // Child branch. dup2 clears close-on-exec on its target, but when the write end already is fd
    // 3, dup2 onto itself would keep the flag, so the flag is cleared with fcntl instead.
    if (d->pid_ == 0) {
      // The daemon writes its address to fd 3, which must survive exec.
      if (fds[1] == 3)
        fcntl(3, F_SETFD, 0);
      else
        dup2(fds[1], 3);
      const std::string configArg = "--config-file=" + config;
      execlp("dbus-daemon", "dbus-daemon", configArg.c_str(), "--nofork", "--print-address=3",
             static_cast<char*>(nullptr));
      // Reached only when execlp fails; 127 is the shell's code for a command that cannot run.
      // _exit skips the parent's atexit handlers and stdio flushing inside the forked copy.
      _exit(127);
    }
    // The parent must close its write end, or the read loop below would never see end-of-file when
    // the daemon fails to start or dies before printing.
    close(fds[1]);
    // The address is the first line the daemon prints, read one byte at a time so nothing past the
    // newline is consumed.
    std::string address;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    close(fds[0]);
    // An empty address means exec failed or the daemon exited first; pid_ is still set, so the
    // destructor still reaps the child.
    if (address.empty()) return fail(std::move(d), "dbus-daemon did not start (is it installed?)");
    d->address_ = address;
    return d;
  }

  // Also runs for objects returned by fail(), so a half-started daemon is killed, reaped and its
  // temporary directory removed. waitpid keeps the child from lingering as a zombie.
  ~PrivateDaemon() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }

 private:
  PrivateDaemon() = default;
  // Returns the object rather than nullptr, so callers always get something to ask error() and the
  // destructor cleans up whatever was created.
  static std::unique_ptr<PrivateDaemon> fail(std::unique_ptr<PrivateDaemon> d, std::string why) {
    d->error_ = std::move(why);
    return d;
  }
  // Stays -1 until fork succeeds; the destructor signals only positive pids.
  pid_t pid_ = -1;
  std::string dir_;
  std::string address_;
  std::string error_;
};

constexpr const char* testInterface = "org.tarvine.MessageTest";

class MessageTest : public testing::Test {
 protected:
  // One daemon serves every test in the suite; release() hands it to the raw static pointer, which
  // TearDownTestSuite deletes.
  static void SetUpTestSuite() { daemon_ = PrivateDaemon::start().release(); }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }

  // Each test gets its own client connection to the shared daemon, or is skipped when the daemon
  // could not start.
  void SetUp() override {
    if (!daemon_->error().empty()) GTEST_SKIP() << daemon_->error();
    sd_bus* b = nullptr;
    ASSERT_GE(sd_bus_new(&b), 0);
    // Owned before the assertions below, so an early ASSERT return still closes the connection.
    bus_.reset(b);
    ASSERT_GE(sd_bus_set_address(b, daemon_->address().c_str()), 0);
    // Client mode makes sd_bus_start perform the Hello exchange that assigns a unique name; fd
    // negotiation is needed for the unix-fd test.
    ASSERT_GE(sd_bus_set_bus_client(b, 1), 0);
    ASSERT_GE(sd_bus_negotiate_fds(b, 1), 0);
    ASSERT_GE(sd_bus_start(b), 0);
    const char* unique = nullptr;
    // The unique name becomes the destination in roundTrip, which routes the signal back to this
    // same connection.
    ASSERT_GE(sd_bus_get_unique_name(b, &unique), 0);
    unique_ = unique;
  }

  // An unsent signal whose body is `values`.
  MessagePtr build(std::span<const Value> values) {
    sd_bus_message* m = nullptr;
    // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that return
    // void.
    EXPECT_GE(sd_bus_message_new_signal(bus_.get(), &m, "/test", testInterface, "Values"), 0);
    MessagePtr message(m);
    auto appended = append(m, values);
    EXPECT_TRUE(appended.has_value()) << appended.error().message();
    return message;
  }

  // Sends `values` in a signal addressed to this very connection and returns the signal as the
  // daemon delivered it, read position at the start of the body. nullptr after a reported failure.
  MessagePtr roundTrip(std::span<const Value> values) {
    // build yields an empty pointer only when sd_bus_message_new_signal left m null.
    MessagePtr sent = build(values);
    if (!sent) return nullptr;
    // A destination makes the daemon deliver the signal as a unicast to this connection, so no
    // match rule is needed.
    if (sd_bus_message_set_destination(sent.get(), unique_.c_str()) < 0 ||
        sd_bus_send(bus_.get(), sent.get(), nullptr) < 0) {
      ADD_FAILURE() << "cannot send the signal";
      return nullptr;
    }
    // Other traffic, such as the daemon's own signals to a new client, is also dispatched here and
    // released as soon as `got` goes out of scope.
    for (;;) {
      sd_bus_message* m = nullptr;
      const int r = sd_bus_process(bus_.get(), &m);
      if (r < 0) {
        ADD_FAILURE() << "sd_bus_process: " << std::strerror(-r);
        return nullptr;
      }
      MessagePtr got(m);
      if (got && sd_bus_message_is_signal(m, testInterface, "Values") > 0) return got;
      // r > 0 means sd_bus_process did work and may have more queued, so try again before
      // blocking; r == 0 means the queue is empty.
      if (r > 0) continue;
      // Only a guard against hanging when the daemon drops the signal; nothing is timed.
      if (sd_bus_wait(bus_.get(), 30'000'000) <= 0) {
        ADD_FAILURE() << "the signal did not come back";
        return nullptr;
      }
    }
  }

  // Shared by every test of the suite and set before any SetUp runs.
  static PrivateDaemon* daemon_;
  BusPtr bus_;
  std::string unique_;
};

PrivateDaemon* MessageTest::daemon_ = nullptr;

// Builds a "(ii)" structure from two int32 values.
V ii(int32_t a, int32_t b) {
  return V::structure({V::int32(a), V::int32(b)});
}

struct RoundTripCase {
  const char* name;
  V value;
};
void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << c.name;
}

// Each basic type at an extreme of its range, empty strings and signatures, and containers nested
// several levels, including arrays and variants with no elements.
std::vector<RoundTripCase> roundTripCases() {
  using L8 = std::numeric_limits<uint8_t>;
  using L16 = std::numeric_limits<int16_t>;
  using LU16 = std::numeric_limits<uint16_t>;
  using L32 = std::numeric_limits<int32_t>;
  using LU32 = std::numeric_limits<uint32_t>;
  using L64 = std::numeric_limits<int64_t>;
  using LU64 = std::numeric_limits<uint64_t>;
  std::vector<V> bytes;
  // Every byte value 0 through 255, so the array round trip covers the zero byte and the high
  // bytes.
  for (int b = 0; b < 256; ++b) bytes.push_back(V::byte(static_cast<uint8_t>(b)));
  return {
      {"byte", V::byte(L8::max())},
      {"booleanTrue", V::boolean(true)},
      {"booleanFalse", V::boolean(false)},
      {"int16Min", V::int16(L16::min())},
      {"uint16Max", V::uint16(LU16::max())},
      {"int32Min", V::int32(L32::min())},
      {"uint32Max", V::uint32(LU32::max())},
      {"int64Min", V::int64(L64::min())},
      {"int64Max", V::int64(L64::max())},
      {"uint64Max", V::uint64(LU64::max())},
      {"double", V::dbl(-1.5e-300)},
      {"string", V::string("Meta-0 \xc3\xa9")},
      {"emptyString", V::string("")},
      {"objectPath", V::objectPath("/org/gnome/Mutter/ScreenCast/Stream/u1")},
      {"typeSignature", V::typeSignature("a(ua{sv})")},
      {"emptyTypeSignature", V::typeSignature("")},
      {"allBytes", V::array("y", bytes)},
      {"vardictWithPairs",
       V::vardict({{"size", ii(1280, 720)},
                   {"position", ii(-1280, 0)},
                   {"nested", V::vardict({{"output-name", V::string("Meta-0")}})}})},
      {"streams",
       V::array("(ua{sv})", {V::structure({V::uint32(44), V::vardict({{"size", ii(1, 2)}})}),
                             V::structure({V::uint32(45), V::vardict({})})})},
      {"arrayOfVardicts",
       V::array("a{sv}", {V::vardict({{"a", V::boolean(true)}}), V::vardict({})})},
      {"arrayOfMixedVariants",
       V::array("v", {V::variant(V::uint32(1)), V::variant(V::string("two")),
                      V::variant(V::array("i", {})), V::variant(V::variant(V::objectPath("/v")))})},
      {"emptyStrings", V::array("s", {})},
      {"emptyArrayOfContainers", V::array("a(ii)", {})},
      {"structOfStructs",
       V::structure({ii(1, 2), V::structure({V::structure({V::string("deep"), V::dbl(0.25)})})})},
      {"dictWithUintKeys",
       V::array("{ua(ii)}", {V::dictEntry(V::uint32(0), V::array("(ii)", {ii(1, 2)})),
                             V::dictEntry(V::uint32(7), V::array("(ii)", {}))})},
      {"variantOfStruct", V::variant(ii(3, 4))},
  };
}

// Each RoundTripCase becomes a separate test run on the MessageTest fixture.
class MessageRoundTrip : public MessageTest, public testing::WithParamInterface<RoundTripCase> {};

TEST_P(MessageRoundTrip, ReadsBackWhatWasAppended) {
  const V& value = GetParam().value;
  MessagePtr got = roundTrip(std::span(&value, 1));
  ASSERT_NE(got, nullptr);
  // Passing 1 asks for the whole body's signature, which must be exactly the one value's
  // signature.
  EXPECT_EQ(sd_bus_message_get_signature(got.get(), 1), value.signature());
  auto read = bus::read(got.get());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, value);
  // A second read past the single value must fail with errNoValue and not with some other error.
  auto after = bus::read(got.get());
  ASSERT_FALSE(after.has_value()) << "the body held one value";
  EXPECT_TRUE(is(after.error(), errNoValue)) << after.error().message();
}

// The case name becomes the test's suffix, so names must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryType, MessageRoundTrip, testing::ValuesIn(roundTripCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// All cases go in one body; the expected body signature is their signatures concatenated in order.
TEST_F(MessageTest, ReadAllReturnsEveryValueOfTheBody) {
  std::vector<V> values;
  std::string signature;
  for (const auto& c : roundTripCases()) {
    values.push_back(c.value);
    signature += c.value.signature();
  }
  MessagePtr got = roundTrip(values);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(sd_bus_message_get_signature(got.get(), 1), signature);
  auto all = readAll(got.get());
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(*all, values);
}

// readAll starts from the current read position, so after one read it returns only the last two
// values.
TEST_F(MessageTest, ReadAllTakesOnlyWhatRemains) {
  const std::vector<V> values = {V::uint32(1), V::string("two"), V::vardict({})};
  MessagePtr got = roundTrip(values);
  ASSERT_NE(got, nullptr);
  auto first = read(got.get());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, values[0]);
  auto rest = readAll(got.get());
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  EXPECT_EQ(*rest, std::vector<V>(values.begin() + 1, values.end()));
}

TEST_F(MessageTest, EmptyBodyHasNoValues) {
  // An empty span sends a signal with no body at all.
  MessagePtr got = roundTrip({});
  ASSERT_NE(got, nullptr);
  auto all = readAll(got.get());
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_TRUE(all->empty());
  auto one = read(got.get());
  ASSERT_FALSE(one.has_value());
  EXPECT_TRUE(is(one.error(), errNoValue)) << one.error().message();
}

// The fd arrives as the receiving message's own duplicate: the number is valid while the message
// lives, and reading it takes nothing away from the message.
TEST_F(MessageTest, UnixFdIsReadWithoutTakingOwnership) {
  int fds[2];
  // Only the read end is sent; the write end is kept just to be closed at the end.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const V sent = V::unixFd(fds[0]);
  MessagePtr got = roundTrip(std::span(&sent, 1));
  ASSERT_NE(got, nullptr);
  // F_GETFD returns a flag value of at least zero only for an open descriptor, so the caller's fd
  // survived the append.
  EXPECT_GE(fcntl(fds[0], F_GETFD), 0) << "appending must not take the caller's fd";

  auto read = bus::read(got.get());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_NE(read->unixFd(), nullptr);
  const int fd = *read->unixFd();
  // Matching inode and device below prove that a different number names the same pipe.
  EXPECT_NE(fd, fds[0]);
  struct stat ours, theirs;
  ASSERT_EQ(fstat(fds[0], &ours), 0);
  ASSERT_EQ(fstat(fd, &theirs), 0) << "the fd must be open while the message lives";
  EXPECT_EQ(ours.st_ino, theirs.st_ino);
  EXPECT_EQ(ours.st_dev, theirs.st_dev);

  // Freeing the last reference to the message closes its descriptor, so F_GETFD then fails with
  // EBADF.
  got.reset();
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the message owned the fd and closed it";
  EXPECT_EQ(errno, EBADF);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(MessageTest, AppendReportsTheSystemsTextForWhatTheWireRefuses) {
  struct Case {
    const char* what;
    V value;
    int err;
  };
  const std::vector<Case> cases = {
      {"invalid UTF-8", V::string("\xff\xfe"), EINVAL},
      {"NUL inside a string", V::string(std::string("a\0b", 3)), EINVAL},
      {"relative object path", V::objectPath("org/x"), EINVAL},
      {"object path with trailing slash", V::objectPath("/org/"), EINVAL},
      {"unbalanced signature", V::typeSignature("a{sv"), EINVAL},
      {"NUL in a nested string", V::vardict({{"k", V::string(std::string("\0", 1))}}), EINVAL},
  };
  // Each case gets a fresh message, so one refused append cannot affect the next case. The
  // expected text is strerror of the errno that sd-bus reports.
  for (const auto& c : cases) {
    MessagePtr m;
    {
      sd_bus_message* raw = nullptr;
      ASSERT_GE(sd_bus_message_new_signal(bus_.get(), &raw, "/test", testInterface, "Values"), 0);
      m.reset(raw);
    }
    auto appended = append(m.get(), c.value);
    ASSERT_FALSE(appended.has_value()) << c.what;
    EXPECT_EQ(appended.error().message(), std::strerror(c.err)) << c.what;
  }
}

TEST_F(MessageTest, AppendToASealedMessageFails) {
  const V one = V::uint32(1);
  MessagePtr m = build(std::span(&one, 1));
  // Sealing with cookie 1 and timeout 0 finalises the message; after that, sd-bus refuses appends
  // with EPERM.
  ASSERT_GE(sd_bus_message_seal(m.get(), 1, 0), 0);
  auto appended = append(m.get(), V::uint32(2));
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().message(), std::strerror(EPERM));
}

// A peer may nest variants deeper than any signature can; reading stops at D-Bus's limit instead of
// recursing without end. Such a body never passes dbus-daemon, so it is sealed here instead of
// sent.
TEST_F(MessageTest, ReadStopsAtTheNestingLimit) {
  // The nesting limit lies between these two depths: 64 nested variants read back, 65 do not.
  for (const int depth : {64, 65}) {
    V value = V::uint32(7);
    // Wraps the value depth times: with depth 2 the result is v(v(u)).
    for (int i = 0; i < depth; ++i) value = V::variant(value);
    MessagePtr m = build(std::span(&value, 1));
    ASSERT_NE(m, nullptr);
    ASSERT_GE(sd_bus_message_seal(m.get(), 1, 0), 0);
    // Rewinding with 1 moves the read position to the start of the body, so read sees the
    // outermost variant first.
    ASSERT_GE(sd_bus_message_rewind(m.get(), 1), 0);
    auto read = bus::read(m.get());
    if (depth <= 64) {
      ASSERT_TRUE(read.has_value()) << depth << ": " << read.error().message();
      EXPECT_EQ(*read, value);
    } else {
      ASSERT_FALSE(read.has_value()) << depth;
      EXPECT_TRUE(is(read.error(), errTooDeep)) << read.error().message();
    }
  }
}

}  // namespace
}  // namespace tarvine::bus

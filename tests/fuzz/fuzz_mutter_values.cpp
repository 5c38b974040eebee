// Mutter's replies are whatever Mutter, or whoever owns its name, sends: any D-Bus values. The
// input is decoded into a message body of D-Bus values, and every parser of the Mutter client that
// reads such values is checked against a plain statement of what it must find:
//   - connectorsFromLogical, on every value of the body and every array of the tree;
//   - pairOf, on every variant of the tree and on an absent entry;
//   - readParameters, on the body and on every variant of the tree as a reply of its own.
//
// The input is read front to back as at most four values, each a type and then its content.
//   type     one byte of a signature: a basic type or 'v'; 'a' and the element type; '(' member
//            types and ')'; '{' key, value type and '}' as an array's element. Any other byte
//            stands for one of the shapes Mutter sends (kShapes). Signatures stay within 255
//            characters and nesting within kMaxDepth.
//   content  numbers little-endian in their size, a boolean one byte (odd: true); a string,
//            object path or signature a length byte and as many bytes, or from 0xF0 on a word of
//            kWords; an array a count byte (at most 16) and its elements; a struct or dict entry
//            its members; a variant the type it holds and then its content.
// Input that ends early reads as zeros, so every input decodes. Arrays stop growing once the tree
// holds kMaxValues values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/value.h"
#include "fuzz_check.h"
#include "mutter/monitors.h"
#include "mutter/record.h"
#include "mutter/session.h"

namespace {

using tarvine::bus::Value;

constexpr int kMaxDepth = 24;
constexpr std::size_t kMaxSignature = 255;
constexpr std::size_t kMaxValues = 256;
constexpr std::size_t kMaxElements = 16;
constexpr std::size_t kMaxBody = 4;

constexpr std::string_view kBasic = "ybnqiuxtdsogh";

// What Mutter sends: a monitor and its connector, a logical monitor and a list of them, a
// physical monitor with its modes and a list of them, a position or size, and a property table.
constexpr std::string_view kShapes[] = {
    "(ssss)",
    "a(ssss)",
    "(iiduba(ssss)a{sv})",
    "a(iiduba(ssss)a{sv})",
    "((ssss)a(siiddada{sv})a{sv})",
    "a((ssss)a(siiddada{sv})a{sv})",
    "(ii)",
    "a{sv}",
    "(s)",
    "as",
};

// Strings Mutter's replies hold, and a few that look like them.
constexpr std::string_view kWords[] = {
    "Meta-0",     "Meta-1",      "DP-1",     "HDMI-1", "",           "position",
    "size",       "output-name", "Position", "size ",  "is-builtin", "display-name",
    "MetaVendor", "0x00",        "eDP-1",    "\xff",
};

static_assert(std::size(kWords) == 0x100 - 0xF0, "a word for every length byte from 0xF0");

bool isBasic(char c) {
  return kBasic.find(c) != std::string_view::npos;
}

// The length of the one complete type at the start of `sig`, which holds only complete types.
std::size_t typeLength(std::string_view sig) {
  if (sig[0] == 'a') return 1 + typeLength(sig.substr(1));
  if (sig[0] != '(' && sig[0] != '{') return 1;
  std::size_t at = 1;
  while (sig[at] != ')' && sig[at] != '}') at += typeLength(sig.substr(at));
  return at + 1;
}

// The member types of a struct or dict-entry type.
std::vector<std::string_view> memberTypes(std::string_view sig) {
  std::vector<std::string_view> members;
  for (std::size_t at = 1; at + 1 < sig.size();) {
    std::size_t n = typeLength(sig.substr(at));
    members.push_back(sig.substr(at, n));
    at += n;
  }
  return members;
}

class Decoder {
 public:
  Decoder(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ == size_; }

  std::string type(bool inArray, int depth) {
    if (empty()) return "i";
    const char c = static_cast<char>(next());
    if (depth >= kMaxDepth) return std::string(1, kBasic[static_cast<uint8_t>(c) % kBasic.size()]);
    if (isBasic(c) || c == 'v') return std::string(1, c);
    if (c == 'a') return "a" + fit(type(true, depth + 1), kMaxSignature - 1);
    if (c == '(') {
      std::string sig = "(";
      while (!empty() && peek() != ')') {
        std::string member = type(false, depth + 1);
        if (sig.size() + member.size() + 1 > kMaxSignature) break;
        sig += member;
      }
      if (!empty()) next();  // ')'
      if (sig.size() == 1) sig += 'y';
      return sig + ')';
    }
    if (c == '{' && inArray) {
      const char key = empty() ? 's' : static_cast<char>(next());
      std::string sig = "{";
      sig += isBasic(key) ? key : kBasic[static_cast<uint8_t>(key) % kBasic.size()];
      sig += fit(type(false, depth + 1), kMaxSignature - 4);
      if (!empty() && peek() == '}') next();
      return sig + '}';
    }
    return std::string(kShapes[static_cast<uint8_t>(c) % std::size(kShapes)]);
  }

  Value value(std::string_view sig, int depth) {
    if (values_ < kMaxValues) ++values_;
    switch (sig[0]) {
      case 'y':
        return Value::byte(next());
      case 'b':
        return Value::boolean(next() & 1);
      case 'n':
        return Value::int16(number<int16_t>());
      case 'q':
        return Value::uint16(number<uint16_t>());
      case 'i':
        return Value::int32(number<int32_t>());
      case 'u':
        return Value::uint32(number<uint32_t>());
      case 'x':
        return Value::int64(number<int64_t>());
      case 't':
        return Value::uint64(number<uint64_t>());
      case 'd':
        return Value::dbl(number<double>());
      case 'h':
        return Value::unixFd(number<int32_t>());
      case 's':
        return Value::string(text());
      case 'o':
        return Value::objectPath(text());
      case 'g':
        return Value::typeSignature(text());
      case 'v': {
        // The depth bound keeps a chain of variants from exhausting the stack.
        if (depth >= kMaxDepth) return Value::variant(Value::byte(next()));
        std::string inner = type(false, 0);
        return Value::variant(value(inner, depth + 1));
      }
      case 'a': {
        std::string_view element = sig.substr(1);
        std::size_t count = std::min<std::size_t>(next(), kMaxElements);
        std::vector<Value> elements;
        for (std::size_t i = 0; i < count && values_ < kMaxValues; ++i)
          elements.push_back(value(element, depth + 1));
        return Value::array(std::string(element), std::move(elements));
      }
      default: {  // '(' or '{'
        std::vector<Value> members;
        for (std::string_view member : memberTypes(sig))
          members.push_back(value(member, depth + 1));
        if (sig[0] == '{') return Value::dictEntry(members[0], members[1]);
        return Value::structure(std::move(members));
      }
    }
  }

 private:
  static std::string fit(std::string sig, std::size_t room) {
    return sig.size() <= room ? sig : "y";
  }

  uint8_t peek() const { return data_[at_]; }
  uint8_t next() { return empty() ? 0 : data_[at_++]; }

  template <class T>
  T number() {
    uint8_t bytes[sizeof(T)] = {};
    for (uint8_t& b : bytes) b = next();
    T v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
  }

  std::string text() {
    const uint8_t length = next();
    if (length >= 0xF0) return std::string(kWords[length - 0xF0]);
    const std::size_t n = std::min<std::size_t>(length, size_ - at_);
    std::string s(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return s;
  }

  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  std::size_t values_ = 0;
};

void forEachValue(const Value& v, auto&& visit) {
  visit(v);
  if (const Value* inner = v.inner()) forEachValue(*inner, visit);
  if (const std::vector<Value>* children = v.elements())
    for (const Value& child : *children) forEachValue(child, visit);
}

// --- connectorsFromLogical

// The connectors a value of logical monitors holds, as its type says where they are: in every
// element, the sixth member when it is an array of structures, and there the first member of
// every structure when it is a string. Each is kept once, where it is first met. nullopt when the
// value is no array of structures at all.
std::optional<std::vector<std::string>> connectorsOracle(const Value& v) {
  std::string_view sig = v.signature();
  if (!sig.starts_with("a(")) return std::nullopt;
  std::vector<std::string> found;
  std::vector<std::string_view> logical = memberTypes(sig.substr(1));
  if (logical.size() < 6 || !logical[5].starts_with("a(")) return found;
  if (memberTypes(logical[5].substr(1))[0] != "s") return found;
  for (const Value& l : *v.elements())
    for (const Value& monitor : *(*l.elements())[5].elements()) {
      const std::string& connector = *(*monitor.elements())[0].string();
      if (std::find(found.begin(), found.end(), connector) == found.end())
        found.push_back(connector);
    }
  return found;
}

void checkConnectors(const Value& v) {
  auto connectors = Mutter::connectorsFromLogical(v);
  std::optional<std::vector<std::string>> expected = connectorsOracle(v);
  FUZZ_CHECK(connectors.has_value() == expected.has_value());
  if (connectors) {
    FUZZ_CHECK(*connectors == *expected);
  } else {
    FUZZ_CHECK(connectors.error().message() == "logical monitors: unexpected " + v.signature());
    FUZZ_CHECK(!is(connectors.error(), Mutter::errNoMonitors));
  }
}

// --- pairOf and readParameters

// A variant holding a structure of exactly two int32: the pair, else nullopt.
std::optional<Mutter::Pair> pairOracle(const Value* variant) {
  if (!variant || variant->signature() != "v" || variant->inner()->signature() != "(ii)")
    return std::nullopt;
  const std::vector<Value>& members = *variant->inner()->elements();
  return Mutter::Pair{*members[0].int32(), *members[1].int32()};
}

bool samePair(Mutter::Pair a, Mutter::Pair b) {
  return a.X == b.X && a.Y == b.Y;
}

void checkPair(const Value* variant) {
  auto [pair, valid] = Mutter::pairOf(variant);
  std::optional<Mutter::Pair> expected = pairOracle(variant);
  FUZZ_CHECK(valid == expected.has_value());
  FUZZ_CHECK(samePair(pair, expected.value_or(Mutter::Pair{})));
}

// The value of the first entry of an a{sv} with `key`, the variant; nullptr when there is none.
const Value* firstEntry(const Value& table, std::string_view key) {
  for (const Value& entry : *table.elements())
    if (*(*entry.elements())[0].string() == key) return &(*entry.elements())[1];
  return nullptr;
}

void checkParameters(const std::vector<Value>& reply) {
  Mutter::Stream before;
  before.Connector = "Meta-7";
  before.NodeID = 77;
  before.Position = {-1, -2};
  before.HasPosition = true;
  before.Size = {-3, -4};
  Mutter::Stream stream = before;
  tarvine::Status read = Mutter::readParameters(reply, stream);

  std::string signatures;
  for (const Value& v : reply) signatures += v.signature();
  const bool oneVariant = reply.size() == 1 && reply[0].type() == 'v';
  if (!oneVariant || reply[0].inner()->signature() != "a{sv}") {
    FUZZ_CHECK(!read);
    const std::string expected =
        oneVariant ? "stream parameters: unexpected " + reply[0].inner()->signature()
                   : "Get: unexpected reply \"" + signatures + "\"";
    FUZZ_CHECK(read.error().message() == expected);
    FUZZ_CHECK(stream.Connector == before.Connector && stream.NodeID == before.NodeID);
    FUZZ_CHECK(samePair(stream.Position, before.Position) && stream.HasPosition);
    FUZZ_CHECK(samePair(stream.Size, before.Size));
    return;
  }
  FUZZ_CHECK(read);
  const Value& table = *reply[0].inner();
  std::optional<Mutter::Pair> position = pairOracle(firstEntry(table, "position"));
  std::optional<Mutter::Pair> size = pairOracle(firstEntry(table, "size"));
  FUZZ_CHECK(stream.Connector == before.Connector && stream.NodeID == before.NodeID);
  FUZZ_CHECK(stream.HasPosition == position.has_value());
  FUZZ_CHECK(samePair(stream.Position, position.value_or(Mutter::Pair{})));
  FUZZ_CHECK(samePair(stream.Size, size.value_or(Mutter::Pair{})));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Decoder in(data, size);
  std::vector<Value> body;
  while (!in.empty() && body.size() < kMaxBody) body.push_back(in.value(in.type(false, 0), 0));

  checkParameters(body);
  checkPair(nullptr);
  for (const Value& top : body) {
    // Below the top, only arrays: any other value takes the one error path the top takes.
    checkConnectors(top);
    forEachValue(top, [&top](const Value& v) {
      if (v.type() == 'a' && &v != &top) checkConnectors(v);
      if (v.type() == 'v') {
        checkPair(&v);
        checkParameters({v});
      }
    });
  }
  return 0;
}

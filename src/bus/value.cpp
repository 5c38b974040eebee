/*
 * Implements Value as a handle to an immutable, shared Node holding a signature string and a
 * payload. The factory functions compute the signature as they build: basics use their one-letter
 * code, containers join their children's signatures, and each checks D-Bus's structural rules,
 * aborting the process through broken when one fails. Accessors return a pointer only when the
 * value's type code matches, and null otherwise. Copies share the node, and equality compares
 * signatures and then payloads.
 */
#include "bus/value.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>

namespace tarvine::bus {

// Variants and containers hold their children as a vector (a variant's has exactly one). The type
// code, not the C++ type, says what a payload means: 'i' and 'h' both hold an int32_t, 's', 'o' and
// 'g' a string.
struct Value::Node {
  // The full D-Bus signature of this value, for example (is) for a struct of an int32 and a
  // string.
  std::string signature;
  std::variant<bool, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t, double,
               std::string, std::vector<Value>>
      data;
};

namespace {

// Reports the broken rule on stderr and aborts; the factories call it instead of returning an
// error.
[[noreturn]] void broken(const char* invariant) {
  std::fprintf(stderr, "tarvine::bus::Value: %s\n", invariant);
  std::abort();
}

// True only for the thirteen basic type codes.
bool isBasic(char c) {
  return std::string_view("ybnqiuxtdsogh").find(c) != std::string_view::npos;
}

// Length of the one complete type that starts `sig`, or 0 when it does not start with one. A dict
// entry is complete only directly inside an array. The depth bound only stops runaway recursion: no
// valid signature (at most 255 characters) comes near it.
size_t completeTypeLength(std::string_view sig, bool inArray, int depth) {
  if (sig.empty() || depth > 255) return 0;
  const char c = sig.front();
  // Examples: i gives 1; a{sv} gives 1 + 4 = 5; (ii) gives 4; () gives 0 because pos is still 1 at
  // the closing parenthesis.
  if (isBasic(c) || c == 'v') return 1;
  if (c == 'a') {
    const size_t n = completeTypeLength(sig.substr(1), true, depth + 1);
    return n == 0 ? 0 : n + 1;
  }
  if (c == '(') {
    size_t pos = 1;
    while (pos < sig.size() && sig[pos] != ')') {
      const size_t n = completeTypeLength(sig.substr(pos), false, depth + 1);
      if (n == 0) return 0;
      pos += n;
    }
    if (pos >= sig.size() || pos == 1) return 0;
    return pos + 1;
  }
  if (c == '{' && inArray) {
    // A dict entry is a basic key, one complete type, then a closing brace, which totals n + 3:
    // {sv} gives 4.
    if (sig.size() < 2 || !isBasic(sig[1])) return 0;
    const size_t n = completeTypeLength(sig.substr(2), false, depth + 1);
    if (n == 0 || sig.size() <= 2 + n || sig[2 + n] != '}') return 0;
    return n + 3;
  }
  return 0;
}

}  // namespace

template <class T>
Value Value::make(std::string signature, T data) {
  // The node is const and shared, so copying a Value never copies its payload.
  return Value(std::make_shared<const Node>(Node{std::move(signature), std::move(data)}));
}

template <class T>
const T* Value::held(char type) const {
  // Checks the type code first, since several codes share one C++ payload type.
  return this->type() == type ? std::get_if<T>(&node_->data) : nullptr;
}

Value Value::byte(uint8_t v) {
  return make("y", v);
}
Value Value::boolean(bool v) {
  return make("b", v);
}
Value Value::int16(int16_t v) {
  return make("n", v);
}
Value Value::uint16(uint16_t v) {
  return make("q", v);
}
Value Value::int32(int32_t v) {
  return make("i", v);
}
Value Value::uint32(uint32_t v) {
  return make("u", v);
}
Value Value::int64(int64_t v) {
  return make("x", v);
}
Value Value::uint64(uint64_t v) {
  return make("t", v);
}
Value Value::dbl(double v) {
  return make("d", v);
}
Value Value::string(std::string v) {
  return make("s", std::move(v));
}
Value Value::objectPath(std::string v) {
  return make("o", std::move(v));
}
Value Value::typeSignature(std::string v) {
  return make("g", std::move(v));
}
Value Value::unixFd(int fd) {
  return make("h", int32_t{fd});
}

Value Value::variant(Value inner) {
  // The child vector holds exactly one value, which inner() relies on.
  if (inner.type() == '{') broken("a variant cannot hold a bare dict entry");
  return make("v", std::vector<Value>{std::move(inner)});
}

Value Value::array(std::string elementSignature, std::vector<Value> elements) {
  // The element signature must be exactly one complete type, checked with inArray set so that a
  // dict entry such as {sv} is allowed; an empty element list still gets the full signature, for
  // example a{sv}.
  if (elementSignature.empty() ||
      completeTypeLength(elementSignature, true, 1) != elementSignature.size())
    broken("array element signature is not one complete type");
  for (const Value& e : elements)
    if (e.signature() != elementSignature)
      broken("array element does not match the element signature");
  return make("a" + elementSignature, std::move(elements));
}

Value Value::structure(std::vector<Value> members) {
  if (members.empty()) broken("a struct needs at least one member");
  // The signature is built from the members in order: an int32 then a string give (is).
  std::string sig = "(";
  for (const Value& m : members) {
    if (m.type() == '{') broken("a struct cannot hold a bare dict entry");
    sig += m.signature();
  }
  sig += ')';
  return make(std::move(sig), std::move(members));
}

Value Value::dictEntry(Value key, Value value) {
  if (!isBasic(key.type())) broken("a dict entry key must be of a basic type");
  if (value.type() == '{') broken("a dict entry cannot hold a bare dict entry");
  // A string key with a variant value gives {sv}.
  std::string sig = "{" + key.signature() + value.signature() + "}";
  return make(std::move(sig), (std::vector<Value>{std::move(key), std::move(value)}));
}

Value Value::vardict(std::vector<std::pair<std::string, Value>> entries) {
  std::vector<Value> elements;
  elements.reserve(entries.size());
  // Each key becomes a string and each value is wrapped in a variant, so the result has the
  // signature a{sv}.
  for (auto& [key, value] : entries)
    elements.push_back(dictEntry(string(std::move(key)), variant(std::move(value))));
  return array("{sv}", std::move(elements));
}

const std::string& Value::signature() const {
  return node_->signature;
}

const uint8_t* Value::byte() const {
  return held<uint8_t>('y');
}
const bool* Value::boolean() const {
  return held<bool>('b');
}
const int16_t* Value::int16() const {
  return held<int16_t>('n');
}
const uint16_t* Value::uint16() const {
  return held<uint16_t>('q');
}
const int32_t* Value::int32() const {
  return held<int32_t>('i');
}
const uint32_t* Value::uint32() const {
  return held<uint32_t>('u');
}
const int64_t* Value::int64() const {
  return held<int64_t>('x');
}
const uint64_t* Value::uint64() const {
  return held<uint64_t>('t');
}
const double* Value::dbl() const {
  return held<double>('d');
}
const std::string* Value::string() const {
  return held<std::string>('s');
}
const std::string* Value::objectPath() const {
  return held<std::string>('o');
}
const std::string* Value::typeSignature() const {
  return held<std::string>('g');
}
const int* Value::unixFd() const {
  return held<int32_t>('h');
}

const std::vector<Value>* Value::elements() const {
  const char t = type();
  // Variants are excluded here; their single child is reached through inner().
  if (t != 'a' && t != '(' && t != '{') return nullptr;
  return std::get_if<std::vector<Value>>(&node_->data);
}

std::string_view Value::elementSignature() const {
  if (type() != 'a') return {};
  // For a{sv} this is {sv}; any other type gives an empty view.
  return std::string_view(node_->signature).substr(1);
}

const Value* Value::inner() const {
  const auto* children = held<std::vector<Value>>('v');
  return children ? &children->front() : nullptr;
}

const Value* Value::lookup(std::string_view key) const {
  // Only arrays of dict entries with string keys qualify; entries are scanned in order and the
  // first matching key wins, giving the entry's value, which in a vardict is a variant.
  if (!elementSignature().starts_with("{s")) return nullptr;
  for (const Value& entry : *elements()) {
    const auto& kv = *entry.elements();
    if (*kv[0].string() == key) return &kv[1];
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  // Values sharing a node are equal without comparing payloads.
  if (a.node_ == b.node_) return true;
  if (a.node_->signature != b.node_->signature) return false;
  const double* x = std::get_if<double>(&a.node_->data);
  const double* y = std::get_if<double>(&b.node_->data);
  // Doubles compare by bit pattern, so two NaNs with the same bits are equal and 0.0 differs from
  // -0.0.
  if (x && y) return std::bit_cast<uint64_t>(*x) == std::bit_cast<uint64_t>(*y);
  // Other payloads use std::variant's equality, which recurses into child vectors through this
  // operator.
  return a.node_->data == b.node_->data;
}

}  // namespace tarvine::bus

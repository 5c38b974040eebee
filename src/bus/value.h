// A D-Bus value of any type, independent of any bus library, so that code above the bus layer can
// build and inspect message arguments without seeing the wire.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvine::bus {

// An immutable D-Bus value: a basic value (y b n q i u x t d s o g h), an array, a struct, a dict
// entry or a variant. Copies share the same immutable node, so copying is a reference-count
// increment and children are shared between the containers that hold them.
//
// The factories check the invariants D-Bus puts on the type itself (array elements of the element
// type, basic dict-entry keys, non-empty structs); breaking one is a programming error and aborts.
// What only the wire rejects (invalid UTF-8, a malformed object path, a bad fd) is reported by
// `append` instead.
class Value {
 public:
  static Value byte(uint8_t v);
  static Value boolean(bool v);
  static Value int16(int16_t v);
  static Value uint16(uint16_t v);
  static Value int32(int32_t v);
  static Value uint32(uint32_t v);
  static Value int64(int64_t v);
  static Value uint64(uint64_t v);
  static Value dbl(double v);
  static Value string(std::string v);
  static Value objectPath(std::string v);
  // A value of type 'g', a signature carried as data; not to be confused with `signature()`.
  static Value typeSignature(std::string v);
  // Only the number is held; appending it makes the message hold a duplicate of the descriptor.
  static Value unixFd(int fd);

  static Value variant(Value inner);
  // `elementSignature` is one complete type; every element must have exactly that signature. The
  // signature is what lets an empty array still say what it would hold.
  static Value array(std::string elementSignature, std::vector<Value> elements);
  // At least one member.
  static Value structure(std::vector<Value> members);
  // The key must be of a basic type. A dict entry belongs in an array, as in a{sv}.
  static Value dictEntry(Value key, Value value);
  // a{sv}: every value is wrapped in a variant, also one that already is a variant.
  static Value vardict(std::vector<std::pair<std::string, Value>> entries);

  // The full signature of this value's type: "u", "a{sv}", "(ii)", "v", "aa(ss)".
  const std::string& signature() const;
  // The D-Bus type code: the signature's first character ('(' for a struct, '{' for a dict entry).
  char type() const { return signature().front(); }

  // Typed access: the held value when this value is of exactly that type, else nullptr. An object
  // path is not a string and a unix fd is not an int32.
  const uint8_t* byte() const;
  const bool* boolean() const;
  const int16_t* int16() const;
  const uint16_t* uint16() const;
  const int32_t* int32() const;
  const uint32_t* uint32() const;
  const int64_t* int64() const;
  const uint64_t* uint64() const;
  const double* dbl() const;
  const std::string* string() const;
  const std::string* objectPath() const;
  const std::string* typeSignature() const;
  const int* unixFd() const;

  // The members of an array, a struct or a dict entry (key, then value); nullptr for other types.
  const std::vector<Value>* elements() const;
  // The signature of an array's elements; empty for other types.
  std::string_view elementSignature() const;
  // A variant's value; nullptr for other types.
  const Value* inner() const;
  // For an array of dict entries with string keys: the value of the first entry with `key` (for
  // a{sv} that is the variant). nullptr when there is none or this is not such an array.
  const Value* lookup(std::string_view key) const;

  // Readable text of the value in the notation of GVariant's printer, for logs and test failures:
  // [{'a', <(1, 2)>}], @as [], uint32 7, objectpath '/x'.
  std::string print() const;

  // Same type and same content. Doubles compare by their bits, so equality is an equivalence: a NaN
  // equals itself, and 0.0 differs from -0.0 as it does on the wire.
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Node;
  explicit Value(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  template <class T>
  static Value make(std::string signature, T data);
  template <class T>
  const T* held(char type) const;
  std::shared_ptr<const Node> node_;
};

}  // namespace tarvine::bus

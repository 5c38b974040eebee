/*
 * Converts between Value trees and sd-bus message bodies. Appending walks a Value recursively,
 * sending each type code either to sd-bus's basic append or to a container opened with a contents
 * signature taken from the Value. Reading peeks at the next type, reads basics directly and
 * recurses into containers with a depth count, then rebuilds each container through Value's
 * checked constructors after checking the children itself, so a malformed body becomes an EBADMSG
 * error rather than an abort inside Value. Each sd-bus failure becomes an Error with the system's
 * text for its errno.
 */
#include "bus/message.h"

#include <cerrno>
#include <string>
#include <system_error>

namespace tarvine::bus {

const Error errNoValue("no value left to read in the message");
const Error errTooDeep("message nests values deeper than 64 containers");

namespace {

// Nesting bound while reading; the outermost container counts as depth 1, so 64 nested arrays are
// read and a 65th fails with errTooDeep.
constexpr int maxDepth = 64;

// sd-bus reports failures as negative errno values.
Error systemError(int r) {
  return Error(std::system_category().message(-r));
}

Status appendValue(sd_bus_message* m, const Value& v);

Status appendContainer(sd_bus_message* m, char type, const std::string& contents,
                       std::span<const Value> children) {
  // Opens the container, appends each child in order, then closes it; an error stops at once and
  // leaves the container open, so the message is left unfinished.
  int r = sd_bus_message_open_container(m, type, contents.c_str());
  if (r < 0) return fail(systemError(r));
  for (const Value& child : children)
    if (auto s = appendValue(m, child); !s) return s;
  r = sd_bus_message_close_container(m);
  if (r < 0) return fail(systemError(r));
  return {};
}

Status appendText(sd_bus_message* m, char type, const std::string& text) {
  // sd-bus takes C strings, so a NUL would silently cut the text short; D-Bus forbids it anyway.
  if (text.find('\0') != std::string::npos) return fail(systemError(-EINVAL));
  const int r = sd_bus_message_append_basic(m, type, text.c_str());
  if (r < 0) return fail(systemError(r));
  return {};
}

Status appendValue(sd_bus_message* m, const Value& v) {
  const std::string& sig = v.signature();
  int r = 0;
  switch (v.type()) {
    case 'y':
      // Basic values are appended from the pointer their accessor returns; the case matches the
      // accessor's type code, so the pointer refers to the payload itself.
      r = sd_bus_message_append_basic(m, 'y', v.byte());
      break;
    case 'b': {
      const int b = *v.boolean();  // sd-bus reads a boolean as an int
      r = sd_bus_message_append_basic(m, 'b', &b);
      break;
    }
    case 'n':
      r = sd_bus_message_append_basic(m, 'n', v.int16());
      break;
    case 'q':
      r = sd_bus_message_append_basic(m, 'q', v.uint16());
      break;
    case 'i':
      r = sd_bus_message_append_basic(m, 'i', v.int32());
      break;
    case 'u':
      r = sd_bus_message_append_basic(m, 'u', v.uint32());
      break;
    case 'x':
      r = sd_bus_message_append_basic(m, 'x', v.int64());
      break;
    case 't':
      r = sd_bus_message_append_basic(m, 't', v.uint64());
      break;
    case 'd':
      r = sd_bus_message_append_basic(m, 'd', v.dbl());
      break;
    case 'h':
      r = sd_bus_message_append_basic(m, 'h', v.unixFd());
      break;
    case 's':
      return appendText(m, 's', *v.string());
    case 'o':
      return appendText(m, 'o', *v.objectPath());
    case 'g':
      return appendText(m, 'g', *v.typeSignature());
    case 'a':
      // An array's contents are its element signature, such as {sv} for a{sv}.
      return appendContainer(m, 'a', std::string(v.elementSignature()), *v.elements());
    case '(':
      // Struct contents drop the outer parentheses: (is) is opened as r with is.
      return appendContainer(m, 'r', sig.substr(1, sig.size() - 2), *v.elements());
    case '{':
      // A dict entry likewise drops its braces: {sv} is opened as e with sv.
      return appendContainer(m, 'e', sig.substr(1, sig.size() - 2), *v.elements());
    case 'v':
      // A variant is opened with its inner value's signature and appends that value as its only
      // child.
      return appendContainer(m, 'v', v.inner()->signature(), std::span(v.inner(), 1));
  }
  if (r < 0) return fail(systemError(r));
  return {};
}

template <class T>
Result<Value> readBasic(sd_bus_message* m, char type, Value (*make)(T)) {
  T v{};
  const int r = sd_bus_message_read_basic(m, type, &v);
  if (r < 0) return fail(systemError(r));
  // A return of 0 means the body or container has ended, and becomes errNoValue rather than a zero
  // value.
  if (r == 0) return fail(errNoValue);
  return make(v);
}

Result<Value> readNext(sd_bus_message* m, int depth);

// Enters the container whose type peek_type reported, reads its children and builds the value.
// sd-bus has checked the body against its signature already; the checks here only keep a mismatch
// from becoming a broken invariant of `Value`.
Result<Value> readContainer(sd_bus_message* m, char type, const char* contents, int depth) {
  // Checked before entering, so nothing is entered past the limit.
  if (depth > maxDepth) return fail(errTooDeep);
  // A null contents pointer becomes an empty signature for entering.
  const std::string sig = contents ? contents : "";
  int r = sd_bus_message_enter_container(m, type, sig.c_str());
  if (r < 0) return fail(systemError(r));
  if (r == 0) return fail(errNoValue);
  std::vector<Value> children;
  // at_end with complete set to 0 tests only the current container, so this reads exactly its
  // children.
  while ((r = sd_bus_message_at_end(m, 0)) == 0) {
    auto child = readNext(m, depth);
    // A child error returns at once, without exiting the container.
    if (!child) return child;
    children.push_back(std::move(*child));
  }
  if (r < 0) return fail(systemError(r));
  r = sd_bus_message_exit_container(m);
  if (r < 0) return fail(systemError(r));

  // Made only when needed: the system's text of an error takes a locale look-up.
  auto malformed = [] { return fail(systemError(-EBADMSG)); };
  switch (type) {
    case 'a':
      // Each element must carry exactly the contents signature, which Value::array would otherwise
      // abort on.
      for (const Value& e : children)
        if (e.signature() != sig) return malformed();
      return Value::array(sig, std::move(children));
    case 'r':
      // A struct needs at least one member and may not hold a bare dict entry, mirroring
      // Value::structure.
      if (children.empty()) return malformed();
      for (const Value& e : children)
        if (e.type() == '{') return malformed();
      return Value::structure(std::move(children));
    case 'e': {
      static constexpr std::string_view basic = "ybnqiuxtdsogh";
      // A dict entry needs exactly two children: a basic key and a value that is not itself a dict
      // entry.
      if (children.size() != 2 || basic.find(children[0].type()) == std::string_view::npos ||
          children[1].type() == '{')
        return malformed();
      return Value::dictEntry(std::move(children[0]), std::move(children[1]));
    }
    case 'v':
      if (children.size() != 1 || children[0].type() == '{') return malformed();
      return Value::variant(std::move(children[0]));
  }
  // Any other container code is malformed.
  return malformed();
}

Result<Value> readNext(sd_bus_message* m, int depth) {
  char type = 0;
  const char* contents = nullptr;
  // peek_type returns 0 at the end of the current container; otherwise it sets the type and, for
  // containers, the contents signature.
  const int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r < 0) return fail(systemError(r));
  if (r == 0) return fail(errNoValue);
  switch (type) {
    case 'y':
      return readBasic<uint8_t>(m, type, Value::byte);
    case 'b':
      // A boolean arrives as an int; any nonzero value reads as true.
      return readBasic<int>(m, type, [](int b) { return Value::boolean(b != 0); });
    case 'n':
      return readBasic<int16_t>(m, type, Value::int16);
    case 'q':
      return readBasic<uint16_t>(m, type, Value::uint16);
    case 'i':
      return readBasic<int32_t>(m, type, Value::int32);
    case 'u':
      return readBasic<uint32_t>(m, type, Value::uint32);
    case 'x':
      return readBasic<int64_t>(m, type, Value::int64);
    case 't':
      return readBasic<uint64_t>(m, type, Value::uint64);
    case 'd':
      return readBasic<double>(m, type, Value::dbl);
    case 'h':
      // A unix fd is read as its number only.
      return readBasic<int>(m, type, Value::unixFd);
    case 's':
      // The text pointer belongs to the message; Value::string copies it into a string of its own.
      return readBasic<const char*>(m, type, [](const char* s) { return Value::string(s); });
    case 'o':
      return readBasic<const char*>(m, type, [](const char* s) { return Value::objectPath(s); });
    case 'g':
      return readBasic<const char*>(m, type, [](const char* s) { return Value::typeSignature(s); });
    case 'a':
    case 'r':
    case 'e':
    case 'v':
      // Depth grows here, once for each nested container.
      return readContainer(m, type, contents, depth + 1);
  }
  // A type code not handled above is reported as a bad message.
  return fail(systemError(-EBADMSG));
}

}  // namespace

Status append(sd_bus_message* m, const Value& v) {
  return appendValue(m, v);
}

Status append(sd_bus_message* m, std::span<const Value> values) {
  for (const Value& v : values)
    if (auto s = appendValue(m, v); !s) return s;
  return {};
}

Result<Value> read(sd_bus_message* m) {
  // Each top-level value starts at depth 0.
  return readNext(m, 0);
}

Result<std::vector<Value>> readAll(sd_bus_message* m) {
  std::vector<Value> values;
  int r;
  // Reads until the end of the body; on a read error the values already read are discarded.
  while ((r = sd_bus_message_at_end(m, 0)) == 0) {
    auto v = read(m);
    if (!v) return fail(v.error());
    values.push_back(std::move(*v));
  }
  if (r < 0) return fail(systemError(r));
  return values;
}

}  // namespace tarvine::bus

// Value::print, apart from the rest of Value so that a program that never prints a value does not
// link the formatting of floating-point numbers (and with it libm).
#include <charconv>
#include <cstdio>
#include <string>

#include "bus/value.h"

namespace tarvine::bus {
namespace {

void appendQuoted(std::string& out, const std::string& s) {
  out += '\'';
  for (const char c : s) {
    switch (c) {
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '\'';
}

// Writes `v` with std::to_chars: plain decimal for integers, and for a double the shortest text
// that reads back as the same value.
template <class T>
void appendNumber(std::string& out, T v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 32 characters hold every integer and the shortest form of every double
  out.append(buf, end);
}

// Appends `v` to `out`, recursing into containers. Types that the notation reads from a bare
// literal (int32, boolean, double, string) get no prefix; every other basic type is named, so the
// text keeps the exact type.
void print(std::string& out, const Value& v) {
  switch (v.type()) {
    case 'y': {
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned>(*v.byte()));
      out += "byte ";
      out += buf;
      return;
    }
    case 'b':
      out += *v.boolean() ? "true" : "false";
      return;
    case 'n':
      out += "int16 ";
      return appendNumber(out, *v.int16());
    case 'q':
      out += "uint16 ";
      return appendNumber(out, *v.uint16());
    case 'i':
      return appendNumber(out, *v.int32());
    case 'u':
      out += "uint32 ";
      return appendNumber(out, *v.uint32());
    case 'x':
      out += "int64 ";
      return appendNumber(out, *v.int64());
    case 't':
      out += "uint64 ";
      return appendNumber(out, *v.uint64());
    case 'h':
      out += "handle ";
      return appendNumber(out, *v.unixFd());
    case 'd': {
      const size_t start = out.size();
      appendNumber(out, *v.dbl());
      // to_chars writes 1.0 as "1", which would read back as an integer, so ".0" is added unless
      // the text already has a point or an exponent or is nan or inf: 1.0 gives "1.0", while
      // 1e+100 stays as it is.
      if (out.find_first_of(".eni", start) == std::string::npos) out += ".0";
      return;
    }
    case 's':
      return appendQuoted(out, *v.string());
    case 'o':
      out += "objectpath ";
      return appendQuoted(out, *v.objectPath());
    case 'g':
      out += "signature ";
      return appendQuoted(out, *v.typeSignature());
    case 'v':
      out += '<';
      print(out, *v.inner());
      out += '>';
      return;
    case '{': {
      const auto& kv = *v.elements();
      out += '{';
      print(out, kv[0]);
      out += ": ";
      print(out, kv[1]);
      out += '}';
      return;
    }
    case '(': {
      const auto& members = *v.elements();
      out += '(';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ", ";
        print(out, members[i]);
      }
      // A one-member struct ends in ",)" so that (7,) is not read as a parenthesised 7.
      out += members.size() == 1 ? ",)" : ")";
      return;
    }
    case 'a': {
      const auto& elements = *v.elements();
      const bool dict = v.elementSignature().front() == '{';
      // An empty array has no element to show its type, so its signature is written in front: an
      // empty a{sv} prints as @a{sv} {}.
      if (elements.empty()) {
        out += '@';
        out += v.signature();
        out += dict ? " {}" : " []";
        return;
      }
      out += dict ? '{' : '[';
      for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out += ", ";
        if (dict) {
          // Entries of a dict are written without their own braces: {k: v, k2: v2}.
          print(out, (*elements[i].elements())[0]);
          out += ": ";
          print(out, (*elements[i].elements())[1]);
        } else {
          print(out, elements[i]);
        }
      }
      out += dict ? '}' : ']';
      return;
    }
  }
}

}  // namespace

std::string Value::print() const {
  std::string out;
  // Qualified so that name lookup finds the free function rather than this member of the same
  // name.
  bus::print(out, *this);
  return out;
}

}  // namespace tarvine::bus

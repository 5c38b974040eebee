/*
 * Builds the fixed introspection XML of the portal object by appending to one string. A small
 * writer emits elements with escaped attributes, and member() writes a method or signal with its
 * args. introspectionDocument() then lists the Introspectable and Properties interfaces, the three
 * screen-cast methods and one read-only property per entry of propertyTable(), and puts the
 * DOCTYPE in front. Every open needs a matching close in the right order, because the writer
 * checks no nesting.
 */
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "portal/portal.h"

namespace tarvine {
namespace {

// Turns the five XML-special characters into entities, so a value cannot end its attribute quote;
// for example a"b becomes a&#34;b.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Writes elements with their attributes in the given order, always with an end tag.
class Xml {
 public:
  using Attributes = std::vector<std::pair<std::string_view, std::string_view>>;

  Xml& open(std::string_view element, const Attributes& attributes) {
    text_ += '<';
    text_ += element;
    for (const auto& [name, value] : attributes) {
      // An empty name is left out entirely rather than written as name="". The screen-cast args
      // pass "" as their names, so each comes out as an arg with only type and direction.
      if (value.empty() && name == "name") continue;
      text_ += ' ';
      text_ += name;
      text_ += "=\"";
      text_ += escaped(value);
      text_ += '"';
    }
    text_ += '>';
    return *this;
  }
  Xml& close(std::string_view element) {
    text_ += "</";
    text_ += element;
    text_ += '>';
    return *this;
  }
  Xml& element(std::string_view element, const Attributes& attributes) {
    // There is no self-closing form, so an empty element is written as an open tag followed at
    // once by its end tag.
    return open(element, attributes).close(element);
  }
  // Hands over the built text by move rather than copy.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

struct Arg {
  std::string_view name, type, direction;
};

void member(Xml& xml, std::string_view kind, std::string_view name, const std::vector<Arg>& args) {
  xml.open(kind, {{"name", name}});
  for (const Arg& arg : args)
    xml.element("arg", {{"name", arg.name}, {"type", arg.type}, {"direction", arg.direction}});
  xml.close(kind);
}

}  // namespace

std::string introspectionDocument() {
  Xml xml;
  xml.open("node", {{"name", kPortalPath}});

  xml.open("interface", {{"name", "org.freedesktop.DBus.Introspectable"}});
  member(xml, "method", "Introspect", {{"out", "s", "out"}});
  xml.close("interface");

  xml.open("interface", {{"name", "org.freedesktop.DBus.Properties"}});
  member(xml, "method", "Get",
         {{"interface", "s", "in"}, {"property", "s", "in"}, {"value", "v", "out"}});
  member(xml, "method", "GetAll", {{"interface", "s", "in"}, {"props", "a{sv}", "out"}});
  member(xml, "method", "Set",
         {{"interface", "s", "in"}, {"property", "s", "in"}, {"value", "v", "in"}});
  member(xml, "signal", "PropertiesChanged",
         {{"interface", "s", "out"},
          {"changed_properties", "a{sv}", "out"},
          {"invalidates_properties", "as", "out"}});
  xml.close("interface");

  xml.open("interface", {{"name", kScreenCastInterface}});
  // CreateSession and SelectSources share one shape: request handle, session handle, app id and
  // options in, then response code and results out. That is why one arg list serves both.
  const std::vector<Arg> sessionArgs{{"", "o", "in"},     {"", "o", "in"},  {"", "s", "in"},
                                     {"", "a{sv}", "in"}, {"", "u", "out"}, {"", "a{sv}", "out"}};
  member(xml, "method", "CreateSession", sessionArgs);
  member(xml, "method", "SelectSources", sessionArgs);
  member(xml, "method", "Start",
         {{"", "o", "in"},
          {"", "o", "in"},
          {"", "s", "in"},
          {"", "s", "in"},
          {"", "a{sv}", "in"},
          {"", "u", "out"},
          {"", "a{sv}", "out"}});
  // Properties follow the order of the static propertyTable(). Each is typed by its value's
  // signature and marked as never emitting PropertiesChanged, since the table's values are fixed.
  for (const auto& [property, value] : propertyTable().properties) {
    xml.open("property", {{"name", property}, {"type", value.signature()}, {"access", "read"}});
    xml.element("annotation",
                {{"name", "org.freedesktop.DBus.Property.EmitsChangedSignal"}, {"value", "false"}});
    xml.close("property");
  }
  xml.close("interface");

  xml.close("node");
  // The DOCTYPE goes in front of the root node as a plain string prefix, because the writer itself
  // only produces elements.
  return "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
         "\t \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">" +
         xml.take();
}

}  // namespace tarvine

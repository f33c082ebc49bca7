/*
 * Builds the XML introspection documents. The three standard interfaces are described once as
 * function-local statics and handed out by reference. RenderIntrospection writes each given
 * interface's methods, signals and properties, then the child nodes; RenderBareNode writes only
 * child nodes. Every attribute value goes through escapeAttr, and ChildNames derives the child
 * node list from a set of exported paths.
 */
#include "dbusutil/introspect.h"

#include <algorithm>

#include "strv/strv.h"

namespace dbusutil {

namespace {

// Escapes the five XML special characters, and also tab, newline and carriage return as character
// references, because an XML parser would otherwise normalise those to spaces inside an attribute
// value.
void escapeAttr(std::string& out, const std::string& s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
}

void attr(std::string& out, const char* name, const std::string& value) {
  out += ' ';
  out += name;
  out += "=\"";
  escapeAttr(out, value);
  out += '"';
}

void renderArgs(std::string& out, const std::vector<IntrospectArg>& args) {
  for (const auto& a : args) {
    out += "<arg";
    // Name and direction are omitted when empty; type is always written, even if empty.
    if (!a.name.empty()) attr(out, "name", a.name);
    attr(out, "type", a.type);
    if (!a.direction.empty()) attr(out, "direction", a.direction);
    out += "></arg>";
  }
}

IntrospectInterface makeIntrospectable() {
  // A single output argument of signature s carries the whole document.
  return {"org.freedesktop.DBus.Introspectable", {{"Introspect", {{"out", "s", "out"}}}}, {}, {}};
}

IntrospectInterface makeProperties() {
  return {"org.freedesktop.DBus.Properties",
          {
              {"Get", {{"interface", "s", "in"}, {"property", "s", "in"}, {"value", "v", "out"}}},
              {"GetAll", {{"interface", "s", "in"}, {"props", "a{sv}", "out"}}},
              {"Set", {{"interface", "s", "in"}, {"property", "s", "in"}, {"value", "v", "in"}}},
          },
          {{"PropertiesChanged",
            {{"interface", "s", "out"}, {"changed_properties", "a{sv}", "out"}, {"invalidates_properties", "as", "out"}}}},
          {}};
}

IntrospectInterface makePeer() {
  return {"org.freedesktop.DBus.Peer", {{"Ping", {}}, {"GetMachineId", {{"machine_uuid", "s", "out"}}}}, {}, {}};
}

}  // namespace

const IntrospectInterface& IntrospectableInterface() {
  // Built on first use and initialised once even if first called from several threads at once; the
  // reference stays valid for the rest of the program.
  static const IntrospectInterface i = makeIntrospectable();
  return i;
}
const IntrospectInterface& PropertiesInterface() {
  static const IntrospectInterface i = makeProperties();
  return i;
}
const IntrospectInterface& PeerInterface() {
  static const IntrospectInterface i = makePeer();
  return i;
}

std::string RenderIntrospection(const std::vector<const IntrospectInterface*>& interfaces,
                                const std::vector<std::string>& children) {
  // The full document starts with the introspection DOCTYPE and has no newlines between elements,
  // only the one inside the DOCTYPE.
  std::string out =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      "\t \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\"><node>";
  for (const IntrospectInterface* iface : interfaces) {
    out += "<interface";
    attr(out, "name", iface->name);
    out += '>';
    for (const auto& m : iface->methods) {
      out += "<method";
      attr(out, "name", m.name);
      out += '>';
      renderArgs(out, m.args);
      out += "</method>";
    }
    for (const auto& s : iface->signals) {
      out += "<signal";
      attr(out, "name", s.name);
      out += '>';
      renderArgs(out, s.args);
      out += "</signal>";
    }
    for (const auto& p : iface->properties) {
      out += "<property";
      attr(out, "name", p.name);
      attr(out, "type", p.type);
      attr(out, "access", p.access);
      out += "></property>";
    }
    out += "</interface>";
  }
  // Children follow all interfaces as empty node elements carrying only a name.
  for (const auto& c : children) {
    out += "<node";
    attr(out, "name", c);
    out += "></node>";
  }
  out += "</node>";
  return out;
}

std::string RenderBareNode(const std::vector<std::string>& children) {
  std::string out = "<node>";
  for (const auto& c : children) {
    // Unlike the full document, there is no DOCTYPE and each child goes on its own tab-indented
    // line as a self-closing element.
    out += "\n\t<node";
    attr(out, "name", c);
    out += "/>";
  }
  out += "\n</node>";
  return out;
}

std::vector<std::string> ChildNames(const std::string& path, const std::vector<std::string>& paths) {
  // The root gets a bare slash prefix so its children are not matched against "//". Example: path
  // "/a" with paths {"/a/b/c", "/a/b", "/ab", "/a"} gives {"b"}. "/ab" fails the "/a/" prefix and
  // "/a" is the path itself. Both deeper paths cut to "b", which is added once.
  const std::string prefix = path == "/" ? "/" : path + "/";
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (p == path || !p.starts_with(prefix)) continue;
    std::string rest = p.substr(prefix.size());
    if (auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
    // An empty rest comes from a doubled slash such as "/a//x" and is skipped.
    if (!rest.empty()) strv::AddUnique(out, std::move(rest));
  }
  return out;
}

}  // namespace dbusutil

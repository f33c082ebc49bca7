// Introspection data: the description of an interface as introspection
// shows it, the three standard interfaces, and rendering of the documents.
// Thread use: plain data and pure functions; any thread.
#pragma once

#include <string>
#include <vector>

namespace dbusutil {

struct IntrospectArg {
  std::string name;
  std::string type;
  std::string direction;  // "in", "out", or empty for signal arguments
};

struct IntrospectMethod {
  std::string name;
  std::vector<IntrospectArg> args;
};

struct IntrospectSignal {
  std::string name;
  std::vector<IntrospectArg> args;
};

struct IntrospectProperty {
  std::string name;
  std::string type;
  std::string access;  // "read", "write", "readwrite"
};

struct IntrospectInterface {
  std::string name;
  std::vector<IntrospectMethod> methods;
  std::vector<IntrospectSignal> signals;
  std::vector<IntrospectProperty> properties;
};

const IntrospectInterface& IntrospectableInterface();
const IntrospectInterface& PropertiesInterface();
const IntrospectInterface& PeerInterface();

// The full document of an exported object: DOCTYPE, interfaces, child nodes.
std::string RenderIntrospection(const std::vector<const IntrospectInterface*>& interfaces,
                                const std::vector<std::string>& children);
// The short document for a path where nothing is exported.
std::string RenderBareNode(const std::vector<std::string>& children);

// Child node names of `path` among `paths` (first element below it, once each).
std::vector<std::string> ChildNames(const std::string& path, const std::vector<std::string>& paths);

}  // namespace dbusutil

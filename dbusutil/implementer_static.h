// Deriving an interface's method and signal descriptions from a record type's
// declarations (once per interface name).
// Thread use: pure functions; called under the service's write lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dbusutil/implementer.h"
#include "dbusutil/introspect.h"

namespace dbusutil {

// Cuts at every ",", trims white space, drops empty pieces.
std::vector<std::string> splitArg(std::string_view s);

// Method descriptions from an explicit list (getMethods) or from the type's
// qualifying operations and its `methods` record (getMethodsOld). A missing
// argument name stops the process.
std::vector<IntrospectMethod> getMethods(const std::string& typeName, const ExportedMethods& list);
std::vector<IntrospectMethod> getMethodsOld(const TypeDescription& type);
std::vector<IntrospectSignal> getSignals(const TypeDescription& type);

}  // namespace dbusutil

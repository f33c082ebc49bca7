/*
 * Builds the introspection method and signal lists of one interface from a type's declarations.
 * splitArg turns a comma-separated name list into names. describeMethod pairs each signature of a
 * MethodInvoker with a name from those lists in order, inputs first. getMethods and getMethodsOld
 * feed it from an explicit list or from the type's qualifying operations, and getSignals copies
 * record-style signals as they are.
 */
#include "dbusutil/implementer_static.h"

#include <algorithm>
#include <cctype>

#include "dbusutil/debug_log.h"

namespace dbusutil {

// Example: " a, ,b ," gives {"a", "b"}; an empty or all-space input gives an empty vector.
std::vector<std::string> splitArg(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    std::string_view piece = s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

namespace {

IntrospectMethod describeMethod(const std::string& typeName, const std::string& name, const MethodInvoker& inv,
                                const std::vector<std::string>& in, const std::vector<std::string>& out) {
  IntrospectMethod m{name, {}};
  for (size_t j = 0; j < inv.inSigs.size(); ++j) {
    // Names beyond the signature count are ignored; fewer names than signatures is a declaration
    // fault that stops the process.
    if (j >= in.size())
      FatalProgrammingError("failed to get " + typeName + "." + name + " in[" + std::to_string(j) + "] argument name");
    m.args.push_back({in[j], inv.inSigs[j], "in"});
  }
  for (size_t k = 0; k < inv.outSigs.size(); ++k) {
    if (k >= out.size())
      FatalProgrammingError("failed to get " + typeName + "." + name + " out[" + std::to_string(k) +
                            "] argument name");
    m.args.push_back({out[k], inv.outSigs[k], "out"});
  }
  return m;
}

}  // namespace

std::vector<IntrospectMethod> getMethods(const std::string& typeName, const ExportedMethods& list) {
  std::vector<IntrospectMethod> out;
  for (const auto& e : list) {
    // Entries with no invoker, or whose last result is not a BusError, are left out; the rest keep
    // the list's order.
    if (!e.Fn || !e.Fn->qualifies) continue;
    out.push_back(describeMethod(typeName, e.Name, *e.Fn, e.InArgs, e.OutArgs));
  }
  return out;
}

std::vector<IntrospectMethod> getMethodsOld(const TypeDescription& type) {
  std::vector<const Operation*> ops;
  for (const auto& op : type.operations)
    if (op.invoker && op.invoker->qualifies) ops.push_back(&op);
  // Sorting by name fixes the introspection order; the sort is stable, so operations sharing a
  // name stay in declaration order.
  std::stable_sort(ops.begin(), ops.end(), [](const Operation* a, const Operation* b) { return a->name < b->name; });
  std::vector<IntrospectMethod> out;
  for (const Operation* op : ops) {
    std::vector<std::string> in, outNames;
    // With no methods record the name lists stay empty, so any operation that has arguments hits
    // the fatal check in describeMethod.
    if (auto it = type.methods.find(op->name); it != type.methods.end()) {
      in = splitArg(it->second.in);
      outNames = splitArg(it->second.out);
    }
    out.push_back(describeMethod(type.typeName, op->name, *op->invoker, in, outNames));
  }
  return out;
}

std::vector<IntrospectSignal> getSignals(const TypeDescription& type) {
  std::vector<IntrospectSignal> out;
  for (const auto& s : type.signals) {
    if (!s.isRecord) continue;
    IntrospectSignal sig{s.name, {}};
    // The direction stays empty, so renderArgs writes no direction attribute for signal arguments.
    for (const auto& [name, sigText] : s.args) sig.args.push_back({name, sigText, ""});
    out.push_back(std::move(sig));
  }
  return out;
}

}  // namespace dbusutil

/*
 * Linear searches and filters over string lists. Contains and AddUnique build on Index, while Uniq
 * and FilterPrefix copy the matching elements into a new list in input order.
 */
#include "strv/strv.h"

#include <algorithm>
#include <unordered_set>

namespace strv {

std::optional<std::size_t> Index(std::span<const std::string> list, std::string_view s) {
  const auto it = std::ranges::find(list, s);
  if (it == list.end()) return std::nullopt;
  return static_cast<std::size_t>(it - list.begin());
}

bool Contains(std::span<const std::string> list, std::string_view s) { return Index(list, s).has_value(); }

bool AddUnique(Strv& list, std::string s) {
  if (Contains(list, s)) return false;
  list.push_back(std::move(s));
  return true;
}

Strv Uniq(std::span<const std::string> list) {
  Strv out;
  // The set holds views into `list`, which stays alive for the whole call.
  std::unordered_set<std::string_view> seen;
  for (const auto& s : list) {
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

Strv FilterPrefix(std::span<const std::string> list, std::string_view prefix) {
  Strv out;
  for (const auto& s : list) {
    if (s.starts_with(prefix)) out.push_back(s);
  }
  return out;
}

}  // namespace strv

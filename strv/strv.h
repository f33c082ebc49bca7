#pragma once

// Helpers for lists of texts (child node names, argument lists).
// Thread use: any thread; the lists are the caller's.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace strv {

using Strv = std::vector<std::string>;

// Position of the first element equal to `s`.
std::optional<std::size_t> Index(std::span<const std::string> list, std::string_view s);

bool Contains(std::span<const std::string> list, std::string_view s);

// Appends `s` unless it is already there; true when appended.
bool AddUnique(Strv& list, std::string s);

// The list without repeats, first occurrences in their order.
Strv Uniq(std::span<const std::string> list);

// The elements of `list` that start with `prefix`.
Strv FilterPrefix(std::span<const std::string> list, std::string_view prefix);

}  // namespace strv

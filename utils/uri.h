#pragma once

// URI recognition and path decoding for file arguments that may be given as
// "file:///..." URIs.
// Thread use: any thread.

#include <string>
#include <string_view>

namespace utils {

// True when `text` contains "://" and its first occurrence is not at the start.
bool IsURI(std::string_view text);

// For a URI, its percent-decoded path part (empty when it does not parse as
// a URI); any other text unchanged.
std::string DecodeURI(std::string_view text);

}  // namespace utils

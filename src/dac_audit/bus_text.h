// Texts from outside the daemon (a program's error output) made fit to be
// sent as a D-Bus string.
// Thread use: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace dac_audit {

// True when D-Bus accepts the text as a string: well-formed UTF-8 without
// NUL, surrogates or noncharacters (the bus library refuses those too).
bool IsBusText(std::string_view text);

// The text itself when D-Bus accepts it; otherwise a copy with U+FFFD in
// place of each ill-formed sequence (its longest valid beginning), each NUL
// and each noncharacter.
std::string ToBusText(std::string text);

}  // namespace dac_audit

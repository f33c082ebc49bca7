// A property's declaration text: the access and emit words, and their
// numeric kinds with their text forms.
//
// Thread use: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace dbusutil {

// Bit value 1: readable; bit value 2: writable.
enum AccessType : unsigned { kAccessRead = 1, kAccessWrite = 2, kAccessReadWrite = 3 };
// 0: no announcement; 1: announce the new value; 2: announce the name as invalidated.
enum EmitType : unsigned { kEmitFalse = 0, kEmitTrue = 1, kEmitInvalidates = 2 };

// "read", "write", "readwrite", else "invalid(N)".
std::string String(AccessType a);
// "false", "true", "invalidates", else "invalid(N)".
std::string String(EmitType e);

// Splits on "," without trimming; "access:" and "emit:" items set the kinds,
// later items win, others are ignored. Defaults: read, true. A bad word is a
// fault of the program's declarations and stops the process with
// "invalid access %q" or "invalid emit %q".
std::pair<AccessType, EmitType> parsePropTag(std::string_view tag);

}  // namespace dbusutil

/*
 * Turns a property's declaration text into its access and emit kinds, and gives those kinds their
 * text forms.
 */
#include "dbusutil/prop_tag.h"

#include <cstdio>

#include "dbusutil/debug_log.h"
#include "utils/quote.h"

namespace dbusutil {

std::string String(AccessType a) {
  switch (a) {
    case kAccessRead: return "read";
    case kAccessWrite: return "write";
    case kAccessReadWrite: return "readwrite";
  }
  // A value outside the enumerators, such as 7, gives "invalid(7)".
  return "invalid(" + std::to_string(static_cast<unsigned>(a)) + ")";
}

std::string String(EmitType e) {
  switch (e) {
    case kEmitFalse: return "false";
    case kEmitTrue: return "true";
    case kEmitInvalidates: return "invalidates";
  }
  return "invalid(" + std::to_string(static_cast<unsigned>(e)) + ")";
}

std::pair<AccessType, EmitType> parsePropTag(std::string_view tag) {
  AccessType access = kAccessRead;
  EmitType emit = kEmitTrue;
  size_t start = 0;
  for (;;) {
    const size_t comma = tag.find(',', start);
    // Items are not trimmed, so " access:rw" matches neither prefix and is ignored. Example:
    // "access:rw,emit:invalidates" gives readwrite and invalidates; an empty tag gives the
    // defaults, read and true.
    const std::string_view item = tag.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item.starts_with("access:")) {
      // Skips the seven characters of "access:".
      const std::string_view w = item.substr(7);
      if (w == "r" || w == "read") access = kAccessRead;
      else if (w == "w" || w == "write") access = kAccessWrite;
      else if (w == "rw" || w == "readwrite") access = kAccessReadWrite;
      else FatalProgrammingError("invalid access " + utils::Quote(w));
    } else if (item.starts_with("emit:")) {
      // Skips the five characters of "emit:".
      const std::string_view w = item.substr(5);
      if (w == "false") emit = kEmitFalse;
      else if (w == "true") emit = kEmitTrue;
      else if (w == "invalidates") emit = kEmitInvalidates;
      else FatalProgrammingError("invalid emit " + utils::Quote(w));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return {access, emit};
}

}  // namespace dbusutil

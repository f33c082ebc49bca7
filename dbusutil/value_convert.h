// The conversions a plain property field accepts for a value of another
// type: any number to any other number, and between the text types that
// share one underlying representation (string, object path, signature).
//
// Thread use: pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "dbusutil/value.h"

namespace dbusutil {

// The value converted to the basic type `targetSig`; nullopt when the two
// types do not convert. A value that already has the signature is returned
// unchanged.
std::optional<Value> ConvertValue(const Value& v, std::string_view targetSig);

}  // namespace dbusutil

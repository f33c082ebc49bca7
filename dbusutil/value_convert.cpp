/*
 * Turns a value into another basic D-Bus type. A matching signature returns a copy, the text types
 * s, o and g trade the same string, and numbers pass through numberTo and convertNumber, chosen by
 * the target letter. Booleans and containers convert only to their own signature.
 */
#include "dbusutil/value_convert.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace dbusutil {

namespace {

// 'b' is left out, so booleans never count as numbers; the one-letter check also excludes every
// container signature.
bool isNumeric(std::string_view sig) { return sig.size() == 1 && std::string_view("ynqiuxtd").find(sig[0]) != std::string_view::npos; }
bool isText(std::string_view sig) { return sig == "s" || sig == "o" || sig == "g"; }

// Integers wrap as two's complement; floating values are truncated toward
// zero and saturate at the target's limits (NaN gives 0), so no conversion
// has undefined behaviour.
template <class To, class From>
To convertNumber(From x) {
  if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
    if (std::isnan(x)) return 0;
    // Example: -3.7 into uint8_t truncates to -3, which is at or below 0, so it gives 0; 300.9
    // truncates to 300, which is at or above 255, so it gives 255.
    const long double t = std::trunc(static_cast<long double>(x));
    if (t <= static_cast<long double>(std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
    if (t >= static_cast<long double>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    return static_cast<To>(t);
  } else {
    // Integer targets wrap modulo their width, so int32 -1 to 'u' gives 4294967295 and int32 300
    // to 'y' gives 44.
    return static_cast<To>(x);
  }
}

template <class To>
std::optional<Value> numberTo(const Value& v, char target) {
  return std::visit(
      [&](const auto& x) -> std::optional<Value> {
        using X = std::decay_t<decltype(x)>;
        // A numeric signature whose payload holds a string, list or bool yields nullopt.
        if constexpr (std::is_arithmetic_v<X> && !std::is_same_v<X, bool>) {
          return Value(std::string(1, target), Value::Payload(std::in_place_type<To>, convertNumber<To>(x)));
        } else {
          return std::nullopt;
        }
      },
      v.payload());
}

}  // namespace

std::optional<Value> ConvertValue(const Value& v, std::string_view targetSig) {
  // Containers come back unchanged here, and the payload is not checked against the signature.
  if (v.signature() == targetSig) return v;
  if (isText(v.signature()) && isText(targetSig)) {
    const std::string* s = std::get_if<std::string>(&v.payload());
    if (!s) return std::nullopt;
    return Value(std::string(targetSig), *s);
  }
  if (!isNumeric(v.signature()) || !isNumeric(targetSig)) return std::nullopt;
  // targetSig[0] can be read because isNumeric accepted only one-letter signatures.
  switch (targetSig[0]) {
    case 'y': return numberTo<uint8_t>(v, 'y');
    case 'n': return numberTo<int16_t>(v, 'n');
    case 'q': return numberTo<uint16_t>(v, 'q');
    case 'i': return numberTo<int32_t>(v, 'i');
    case 'u': return numberTo<uint32_t>(v, 'u');
    case 'x': return numberTo<int64_t>(v, 'x');
    case 't': return numberTo<uint64_t>(v, 't');
    case 'd': return numberTo<double>(v, 'd');
    default: return std::nullopt;
  }
}

}  // namespace dbusutil

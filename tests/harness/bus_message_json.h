#pragma once
// Generic conversion between D-Bus message bodies and JSON, driven by the
// type signature, so that tests can make any call and read any reply:
//   y n q i u x t h -> numbers, d -> number, b -> bool, s o g -> strings,
//   a<T> -> array, a{KV} -> object (keys as text), (..) -> array,
//   v -> {"sig": <signature>, "value": <value>}.
// Free functions; a message is used by one thread at a time.

#include <systemd/sd-bus.h>

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zat::test {

// Appends one value per complete type of the signature, taken in order
// from the JSON array `values`. Dictionaries may also be given as arrays of
// [key, value] pairs.
std::expected<void, std::string> appendJson(sd_bus_message* m, std::string_view signature,
                                            const nlohmann::json& values);

// Reads all remaining values of the message into a JSON array.
std::expected<nlohmann::json, std::string> readJson(sd_bus_message* m);

// Splits a signature into its complete types ("sa{sv}i" -> s, a{sv}, i);
// empty on a malformed signature.
std::vector<std::string> splitSignature(std::string_view signature);

}  // namespace zat::test

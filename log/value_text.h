/*
 * Turns arbitrary C++ values into log text. AppendValue chooses a form at compile time by testing
 * the type against an ordered chain of cases, and the first case that matches wins: null, char
 * pointers, paths, text, bool, char, numbers, enums, error codes, exceptions, optional, expected
 * and variant wrappers, smart and raw pointers, pairs, maps, ranges, message() or what() types,
 * and finally operator<<. Arg keeps a value's address together with a render function made for its
 * type, so formatting waits until a message is actually written. render pads the whole text to the
 * width. Sprint and Sprintf render at once into a new string.
 */
#pragma once

// Text forms of logged values: the default form (what %v prints) and the
// printf-style verbs. Values are passed around type-erased as `Arg`, a pointer
// plus a render function, so that nothing is rendered for a suppressed message.
//
// Thread use: all functions are reentrant; an Arg must not outlive its value.

#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <ranges>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace logging {

// One parsed verb: "%-8.3f" is minus, width 8, precision 3, verb 'f'.
struct Conversion {
  // 'v' selects each type's default form.
  char verb = 'v';
  bool minus = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool sharp = false;
  // -1 means no width was given.
  int width = -1;
  // -1 means no precision was given. An explicit "%.f" gives 0 instead.
  int precision = -1;
};

// Non-template renderers, shared by all types.
void AppendText(std::string& out, std::string_view text, const Conversion& conv);
void AppendSigned(std::string& out, long long value, const Conversion& conv);
void AppendUnsigned(std::string& out, unsigned long long value, const Conversion& conv);
void AppendFloat(std::string& out, double value, const Conversion& conv);
void AppendBool(std::string& out, bool value, const Conversion& conv);
void AppendPointer(std::string& out, const void* value, const Conversion& conv);
void AppendNil(std::string& out, const Conversion& conv);
// Pads out[start..] to conv.width with spaces (left or right).
void PadFrom(std::string& out, std::size_t start, const Conversion& conv);

namespace detail {

// String literals match here as char arrays, ahead of the range case, so "abc" prints as abc
// rather than a list of codes.
template <class T>
concept TextLike = std::convertible_to<const T&, std::string_view> && !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>;

// Only plain char pointers match. Pointers to signed or unsigned char reach the raw-pointer case
// and print an address.
template <class T>
concept CharPointer = std::is_pointer_v<T> && std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>;

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };

template <class T>
concept HasMessage = requires(const T& v) {
  { v.message() } -> std::convertible_to<std::string_view>;
};

template <class T>
concept HasWhat = requires(const T& v) {
  { v.what() } -> std::convertible_to<const char*>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};

template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

// unique_ptr and shared_ptr match and print what they point to. weak_ptr has no get(), so it does
// not match.
template <class T>
concept SmartPointer = requires(const T& v) {
  typename T::element_type;
  { v.get() } -> std::convertible_to<const void*>;
};

// Needs mapped_type, so a std::set is not a map here and prints as a plain list.
template <class T>
concept MapLike = std::ranges::input_range<const T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

// Depends on U, so the static_assert fires only when the final branch is instantiated.
template <class T>
inline constexpr bool dependentFalse = false;

}  // namespace detail

// Appends the text of `value` for the verb in `conv` (without padding).
template <class T>
void AppendValue(std::string& out, const T& value, const Conversion& conv) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    AppendNil(out, conv);
  } else if constexpr (detail::CharPointer<U>) {
    if (value == nullptr) {
      AppendNil(out, conv);
    } else {
      AppendText(out, std::string_view(value), conv);
    }
  } else if constexpr (std::is_same_v<U, std::filesystem::path>) {
    // A path is also a range of paths; show it as the text it is.
    AppendText(out, value.native(), conv);
  } else if constexpr (detail::TextLike<U>) {
    AppendText(out, std::string_view(value), conv);
  } else if constexpr (std::is_same_v<U, bool>) {
    AppendBool(out, value, conv);
  } else if constexpr (std::is_same_v<U, char>) {
    // Text verbs print the character itself. Other verbs print its code, so 'A' with %d gives 65
    // and with %x gives 41.
    if (conv.verb == 'v' || conv.verb == 's' || conv.verb == 'c' || conv.verb == 'q') {
      AppendText(out, std::string_view(&value, 1), conv);
    } else {
      AppendSigned(out, value, conv);
    }
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    AppendSigned(out, value, conv);
  } else if constexpr (std::is_integral_v<U>) {
    AppendUnsigned(out, value, conv);
  } else if constexpr (std::is_floating_point_v<U>) {
    AppendFloat(out, static_cast<double>(value), conv);
  } else if constexpr (std::is_enum_v<U> && !detail::Streamable<U>) {
    AppendValue(out, std::to_underlying(value), conv);
  } else if constexpr (std::is_same_v<U, std::error_code> || std::is_same_v<U, std::error_condition>) {
    AppendText(out, value.message(), conv);
  } else if constexpr (detail::HasWhat<U> && std::is_base_of_v<std::exception, U>) {
    AppendText(out, value.what(), conv);
  } else if constexpr (std::is_same_v<U, std::exception_ptr>) {
    if (!value) {
      AppendNil(out, conv);
      return;
    }
    // Rethrows only to read the message. Exceptions not derived from std::exception print "unknown
    // exception".
    try {
      std::rethrow_exception(value);
    } catch (const std::exception& e) {
      AppendText(out, e.what(), conv);
    } catch (...) {
      AppendText(out, "unknown exception", conv);
    }
  } else if constexpr (detail::IsOptional<U>::value) {
    if (value) {
      AppendValue(out, *value, conv);
    } else {
      AppendNil(out, conv);
    }
  } else if constexpr (detail::IsExpected<U>::value) {
    // A void value prints <nil>. An error prints as its own value, with no marker telling it apart
    // from a success.
    if (value.has_value()) {
      if constexpr (std::is_void_v<typename U::value_type>) {
        AppendNil(out, conv);
      } else {
        AppendValue(out, *value, conv);
      }
    } else {
      AppendValue(out, value.error(), conv);
    }
  } else if constexpr (detail::IsVariant<U>::value) {
    // Renders the active alternative. A valueless variant makes std::visit throw
    // bad_variant_access.
    std::visit([&](const auto& alt) { AppendValue(out, alt, conv); }, value);
  } else if constexpr (std::is_same_v<U, std::monostate>) {
    AppendNil(out, conv);
  } else if constexpr (detail::SmartPointer<U>) {
    if (value) {
      AppendValue(out, *value, conv);
    } else {
      AppendNil(out, conv);
    }
  } else if constexpr (std::is_pointer_v<U>) {
    // Unlike smart pointers, raw pointers print the address, not the pointee.
    if (value == nullptr) {
      AppendNil(out, conv);
    } else {
      AppendPointer(out, static_cast<const void*>(value), conv);
    }
  } else if constexpr (detail::IsPair<U>::value) {
    // Example: pair(1, "a") prints {1 a}.
    out += '{';
    AppendValue(out, value.first, conv);
    out += ' ';
    AppendValue(out, value.second, conv);
    out += '}';
  } else if constexpr (detail::MapLike<U>) {
    // Iterates in the container's own order, so std::map{{1,"a"},{2,"b"}} prints map[1:a 2:b]. The
    // conv reaches every key and value, so %q quotes each string.
    out += "map[";
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) out += ' ';
      first = false;
      AppendValue(out, k, conv);
      out += ':';
      AppendValue(out, v, conv);
    }
    out += ']';
  } else if constexpr (std::ranges::input_range<const U>) {
    // Example: vector{1,2,3} prints [1 2 3]. Elements get the verb and precision but are not
    // padded one by one.
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ' ';
      first = false;
      AppendValue(out, element, conv);
    }
    out += ']';
  } else if constexpr (detail::HasMessage<U>) {
    // Error-like types of other libraries.
    AppendText(out, std::string_view(value.message()), conv);
  } else if constexpr (detail::HasWhat<U>) {
    AppendText(out, value.what(), conv);
  } else if constexpr (detail::Streamable<U>) {
    // Reached only when no earlier case matches, so types with both a range interface and
    // operator<< print as lists.
    std::ostringstream stream;
    stream << value;
    AppendText(out, stream.view(), conv);
  } else {
    static_assert(detail::dependentFalse<U>,
                  "this type cannot be logged: give it an operator<<, a message() or a what() member");
  }
}

// A logged value seen through its address; valid while the value lives.
class Arg {
 public:
  template <class T>
  static Arg Of(const T& value) noexcept {
    // The render function is chosen here from T, so later code needs no type information.
    return Arg(static_cast<const void*>(std::addressof(value)), &render<T>);
  }
  // Appends the value for `conv`, padded to the conv's width.
  void Format(std::string& out, const Conversion& conv) const { fn_(out, value_, conv); }

 private:
  using RenderFn = void (*)(std::string&, const void*, const Conversion&);
  Arg(const void* value, RenderFn fn) noexcept : value_(value), fn_(fn) {}

  template <class T>
  static void render(std::string& out, const void* value, const Conversion& conv) {
    // Padding covers the value's whole text once. Example: width 6 turns 42 into "    42", while
    // elements of a list stay unpadded.
    const std::size_t start = out.size();
    AppendValue(out, *static_cast<const T*>(value), conv);
    PadFrom(out, start, conv);
  }

  const void* value_;
  RenderFn fn_;
};

// Default forms joined by single spaces, no space at either end.
void JoinValues(std::string& out, std::span<const Arg> args);
// printf-style: %v default form, %s text, %d decimal, %x/%X/%o/%b, %f/%e/%g, %q, %t, %c, %p, %%.
void FormatValues(std::string& out, std::string_view format, std::span<const Arg> args);

template <class... A>
std::string Sprint(const A&... values) {
  std::string out;
  // Example: Sprint(1, "a", 2.5) gives "1 a 2.5".
  const Arg args[] = {Arg::Of(values)...};
  JoinValues(out, args);
  return out;
}
// An array of zero elements is ill-formed, so calls with no values need this overload.
inline std::string Sprint() { return {}; }

template <class... A>
std::string Sprintf(std::string_view format, const A&... values) {
  std::string out;
  // The same zero-length array rule forces the branch for a format with no values.
  if constexpr (sizeof...(A) == 0) {
    FormatValues(out, format, {});
  } else {
    const Arg args[] = {Arg::Of(values)...};
    FormatValues(out, format, args);
  }
  return out;
}

}  // namespace logging

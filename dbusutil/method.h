// How a C++ callable becomes a D-Bus method: its parameter types give the
// input signature (CallerName and CallMessage parameters are filled by the
// dispatcher and are not D-Bus arguments), its results give the output
// signature. Only callables whose last result is a BusError are methods:
//   BusError F(...)                      -> no output arguments
//   std::tuple<Outs..., BusError> F(...) -> outputs Outs...
//
// Thread use: a MethodInvoker is immutable once made and may be shared by all
// threads; Call runs on whichever thread the dispatcher chose.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "dbusutil/errors.h"
#include "dbusutil/value.h"

namespace dbusutil {

// The unique bus name of the connection that sent the call.
struct CallerName {
  std::string value;
  operator const std::string&() const { return value; }
  const std::string& str() const { return value; }
};

// A snapshot of the incoming call message, safe to read on any thread.
struct CallMessage {
  std::string sender;
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
  std::string signature;
  uint64_t serial = 0;
  bool expectReply = true;
  std::vector<Value> body;
};

// What the dispatcher hands a method: the caller, the message (only made
// when some parameter asks for it) and the decoded body.
struct CallInput {
  std::string sender;
  std::shared_ptr<const CallMessage> message;
  std::vector<Value> args;
};

struct MethodReply {
  BusError error;
  std::vector<Value> out;
};

// A type-erased method. `self` is the exported value for member functions and
// ignored for free callables.
struct MethodInvoker {
  bool qualifies = false;            // last result is a BusError
  bool wantsMessage = false;         // some parameter is a CallMessage
  std::vector<std::string> inSigs;   // one per D-Bus input argument
  std::vector<std::string> outSigs;  // one per D-Bus output argument
  std::string inSignature;           // inSigs joined
  std::function<MethodReply(void* self, CallInput& in)> call;
};

using InvokerPtr = std::shared_ptr<const MethodInvoker>;

namespace detail {

template <class T>
inline constexpr bool kIsCallerName = std::is_same_v<std::remove_cvref_t<T>, CallerName>;
template <class T>
inline constexpr bool kIsCallMessage = std::is_same_v<std::remove_cvref_t<T>, CallMessage>;
template <class T>
inline constexpr bool kIsFilled = kIsCallerName<T> || kIsCallMessage<T>;

template <class R>
struct ResultShape {
  static constexpr bool kQualifies = false;
};
template <>
struct ResultShape<BusError> {
  static constexpr bool kQualifies = true;
  using Outs = std::tuple<>;
};
template <class... Ts>
constexpr bool LastIsBusError() {
  if constexpr (sizeof...(Ts) == 0) {
    return false;
  } else {
    return std::is_same_v<std::tuple_element_t<sizeof...(Ts) - 1, std::tuple<Ts...>>, BusError>;
  }
}
template <class... Ts>
struct ResultShape<std::tuple<Ts...>> {
  static constexpr bool kQualifies = LastIsBusError<Ts...>();
  using Outs = decltype([]<size_t... I>(std::index_sequence<I...>) {
    return std::tuple<std::tuple_element_t<I, std::tuple<Ts...>>...>{};
  }(std::make_index_sequence<(sizeof...(Ts) > 0 ? sizeof...(Ts) - 1 : 0)>{}));
};

// Position of each parameter among the D-Bus arguments, -1 for filled ones.
template <class... A>
constexpr std::array<int, sizeof...(A)> BusIndexes() {
  int j = 0;
  return std::array<int, sizeof...(A)>{(kIsFilled<A> ? -1 : j++)...};
}

template <class Tuple>
struct OutSigs;
template <class... O>
struct OutSigs<std::tuple<O...>> {
  static std::vector<std::string> Get() { return {SignatureOf<O>()...}; }
};

template <class R, class... A, class Invoke>
MethodInvoker MakeInvoker(Invoke invoke) {
  MethodInvoker m;
  using Shape = ResultShape<std::remove_cvref_t<R>>;
  m.qualifies = Shape::kQualifies;
  if constexpr (Shape::kQualifies) {
    static_assert(((kIsFilled<A> || kHasDBusType<A>) && ...),
                  "A method parameter has no D-Bus mapping: use a mappable type (see SignatureOf), "
                  "CallerName or CallMessage.");
    m.wantsMessage = (kIsCallMessage<A> || ...);
    (
        [&] {
          if constexpr (!kIsFilled<A>) m.inSigs.push_back(SignatureOf<A>());
        }(),
        ...);
    for (const auto& s : m.inSigs) m.inSignature += s;
    m.outSigs = OutSigs<typename Shape::Outs>::Get();
    m.call = [invoke](void* self, CallInput& in) -> MethodReply {
      constexpr auto idx = BusIndexes<A...>();
      std::tuple<std::remove_cvref_t<A>...> params;
      bool ok = true;
      [&]<size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
              using P = std::remove_cvref_t<std::tuple_element_t<I, std::tuple<A...>>>;
              if constexpr (kIsCallerName<P>) {
                std::get<I>(params).value = in.sender;
              } else if constexpr (kIsCallMessage<P>) {
                if (in.message) std::get<I>(params) = *in.message;
              } else {
                const size_t j = static_cast<size_t>(idx[I]);
                ok = ok && j < in.args.size() && FromValue(in.args[j], std::get<I>(params));
              }
            }(),
            ...);
      }(std::index_sequence_for<A...>{});
      if (!ok) return MethodReply{MakeBusError(kErrInvalidArgs, std::string("Invalid arguments")), {}};
      auto result = std::apply([&](auto&... p) { return invoke(self, std::move(p)...); }, params);
      MethodReply reply;
      if constexpr (std::is_same_v<std::remove_cvref_t<R>, BusError>) {
        reply.error = std::move(result);
      } else {
        constexpr size_t n = std::tuple_size_v<std::remove_cvref_t<R>>;
        reply.error = std::move(std::get<n - 1>(result));
        if (!reply.error) {
          [&]<size_t... I>(std::index_sequence<I...>) {
            reply.out.reserve(sizeof...(I));
            (reply.out.push_back(ToValue(std::get<I>(result))), ...);
          }(std::make_index_sequence<n - 1>{});
        }
      }
      return reply;
    };
  }
  return m;
}

template <class F>
struct CallableTraits : CallableTraits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...) const> {
  template <class F>
  static MethodInvoker Make(F f) {
    return MakeInvoker<R, A...>([f = std::move(f)](void*, auto&&... a) { return f(std::forward<decltype(a)>(a)...); });
  }
};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...)> {
  template <class F>
  static MethodInvoker Make(F f) {
    return MakeInvoker<R, A...>(
        [f = std::move(f)](void*, auto&&... a) mutable { return f(std::forward<decltype(a)>(a)...); });
  }
};
template <class R, class... A>
struct CallableTraits<R (*)(A...)> {
  static MethodInvoker Make(R (*f)(A...)) {
    return MakeInvoker<R, A...>([f](void*, auto&&... a) { return f(std::forward<decltype(a)>(a)...); });
  }
};

}  // namespace detail

// A member function of T, called on the exported value.
template <class T, class R, class... A>
InvokerPtr MemberMethod(R (T::*fn)(A...)) {
  return std::make_shared<const MethodInvoker>(detail::MakeInvoker<R, A...>(
      [fn](void* self, auto&&... a) { return (static_cast<T*>(self)->*fn)(std::forward<decltype(a)>(a)...); }));
}
template <class T, class R, class... A>
InvokerPtr MemberMethod(R (T::*fn)(A...) const) {
  return std::make_shared<const MethodInvoker>(detail::MakeInvoker<R, A...>(
      [fn](void* self, auto&&... a) { return (static_cast<const T*>(self)->*fn)(std::forward<decltype(a)>(a)...); }));
}

// Any other callable (a lambda, a function pointer); it carries its own state.
template <class F>
InvokerPtr Fn(F f) {
  return std::make_shared<const MethodInvoker>(detail::CallableTraits<std::decay_t<F>>::Make(std::move(f)));
}

}  // namespace dbusutil

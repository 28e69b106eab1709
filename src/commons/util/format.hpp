// SPDX-License-Identifier: Apache-2.0
#pragma once
// printf-style messages with the placeholders %s, %d and %v, checked against their
// arguments at compile time:
//   %s  a text, or an error's message
//   %d  a decimal integer
//   %v  a value in its natural form: text, number, an error's message, "<nil>" for no error
//   %%  a percent sign
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "commons/util/error.hpp"

namespace commons {

namespace fmt_detail {

// Builds messages in two phases, a check while compiling and an assembly at run time. Constructing
// a FormatString from a literal runs check, which sorts the argument types into these kinds and
// matches them in order against the placeholders. Format then alternates between nextChunk, which
// copies literal text up to the next placeholder, and the append overload for the argument. The
// run-time half tests nothing again: it relies on the check having passed.
enum class Kind { Text, Integer, Error, MaybeError, Other };

template <class T>
consteval Kind kindOf() {
  using U = std::remove_cvref_t<std::decay_t<T>>;
  // bool comes first because it is an integral type too and would otherwise be accepted by %d.
  if constexpr (std::is_same_v<U, bool>) {
    return Kind::Other;
  } else if constexpr (std::is_integral_v<U>) {
    return Kind::Integer;
  } else if constexpr (std::is_same_v<U, Error>) {
    return Kind::Error;
  } else if constexpr (std::is_same_v<U, Status> || std::is_same_v<U, std::optional<Error>>) {
    return Kind::MaybeError;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Kind::Text;
  } else {
    return Kind::Other;
  }
}

// Throwing from a consteval function makes the call ill-formed: the message names the fault.
inline void formatStringError(const char*) {}

template <class... Args>
consteval void check(std::string_view f) {
  // The extra last element keeps the array from having size zero when there are no arguments; used
  // never reaches it.
  constexpr Kind kinds[] = {kindOf<Args>()..., Kind::Other};
  std::size_t used = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    // nextChunk relies on this rule when it reads the character after a percent sign.
    if (i + 1 == f.size()) throw "format string ends with a lone %";
    char c = f[++i];
    if (c == '%') continue;
    if (used >= sizeof...(Args)) throw "more placeholders than arguments";
    Kind k = kinds[used++];
    switch (c) {
      case 's':
        if (k != Kind::Text && k != Kind::Error) throw "%s needs a text or an error";
        break;
      case 'd':
        if (k != Kind::Integer) throw "%d needs an integer";
        break;
      case 'v':
        if (k == Kind::Other) throw "%v needs a text, an integer or an error";
        break;
      default: throw "unknown placeholder";
    }
  }
  if (used != sizeof...(Args)) throw "more arguments than placeholders";
}

inline void append(std::string& out, char, std::string_view v) { out += v; }
// A null pointer adds nothing; it must not reach the string's += operator, which needs a
// terminated text.
inline void append(std::string& out, char, const char* v) { out += (v ? v : ""); }
inline void append(std::string& out, char, const std::string& v) { out += v; }
inline void append(std::string& out, char, const Error& e) { out += e.message; }
inline void append(std::string& out, char, const Status& s) {
  out += s ? std::string_view("<nil>") : std::string_view(s.error().message);
}
inline void append(std::string& out, char, const std::optional<Error>& e) {
  out += e ? std::string_view(e->message) : std::string_view("<nil>");
}
// Character types count as integers here, so 'A' is written as 65.
template <std::integral T>
requires(!std::is_same_v<T, bool>) void append(std::string& out, char, T v) { out += std::to_string(v); }

}  // namespace fmt_detail

template <class... Args>
struct FormatString {
  std::string_view text;
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval FormatString(const S& s) : text(s) { fmt_detail::check<Args...>(text); }
};

namespace fmt_detail {
inline std::string_view nextChunk(std::string& out, std::string_view& rest, char& placeholder) {
  for (;;) {
    auto pos = rest.find('%');
    if (pos == std::string_view::npos) {
      out += rest;
      rest = {};
      placeholder = 0;
      return rest;
    }
    out += rest.substr(0, pos);
    // In range because check refused a text that ends in a lone percent sign. After "%%" the loop
    // goes on, so a literal percent sign uses up no argument.
    char c = rest[pos + 1];
    rest.remove_prefix(pos + 2);
    if (c == '%') {
      out += '%';
      continue;
    }
    placeholder = c;
    return rest;
  }
}
}  // namespace fmt_detail

// type_identity_t keeps fmt out of template deduction: Args come from the arguments alone, and the
// literal is then converted and checked against them.
template <class... Args>
std::string Format(FormatString<std::type_identity_t<Args>...> fmt, const Args&... args) {
  std::string out;
  std::string_view rest = fmt.text;
  char placeholder = 0;
  ((fmt_detail::nextChunk(out, rest, placeholder), fmt_detail::append(out, placeholder, args)), ...);
  // Copies what follows the last placeholder. For "a %s b%%" with "x", the fold adds "a " and "x",
  // and this call adds " b%".
  fmt_detail::nextChunk(out, rest, placeholder);
  return out;
}

}  // namespace commons

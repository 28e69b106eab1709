// SPDX-License-Identifier: Apache-2.0
#pragma once
// The daemon's one log channel: standard output, which systemd's journal keeps. The texts are
// fixed and asserted by the tests and the test bed.
#include <string_view>
#include <type_traits>

#include "commons/util/format.hpp"

namespace korvel {

// Writes line and a newline to standard output in one write, at once, escaped as EscapeLine
// says (\n, \r and \t in their short forms), so one message is always exactly one line.
void WriteLine(std::string_view line);

template <class... A>
void Log(commons::FormatString<std::type_identity_t<A>...> format, const A&... args) {
  WriteLine(commons::Format<A...>(format, args...));
}

}  // namespace korvel

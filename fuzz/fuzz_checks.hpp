// SPDX-License-Identifier: Apache-2.0
// What every harness asserts beside "no crash", written once: a broken property traps, so that
// the fuzzer keeps the input and the replay of the corpus fails.
#pragma once

#include <optional>

#include "commons/util/error.hpp"

namespace fuzz {

[[noreturn]] inline void violated() { __builtin_trap(); }

// An error is one line of printable ASCII that says something.
inline void checkErrorText(const std::optional<commons::Error>& error) {
  if (!error) return;
  if (error->message.empty()) violated();
  for (char c : error->message)
    if (c < 0x20 || c > 0x7E) violated();
}

}  // namespace fuzz

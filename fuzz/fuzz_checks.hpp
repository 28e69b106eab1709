// SPDX-License-Identifier: Apache-2.0
// What every harness asserts beside "no crash", written once: a broken property traps, so that
// the fuzzer keeps the input and the replay of the corpus fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "commons/stick/envelope.hpp"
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

// A harness's input as a document of its own, then, when it is an envelope, its payload: the
// text a stick gives and the one a signature covers.
template <class Check>
void checkTextAndPayload(const std::uint8_t* data, std::size_t size, Check check) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text);
  auto envelope = commons::DecodeEnvelope(text);
  if (envelope.value) check(envelope.value->Payload);
}

}  // namespace fuzz

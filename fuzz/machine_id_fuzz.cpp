// SPDX-License-Identifier: Apache-2.0
// The machine id file's text, as the identity of an "aud" claim is derived from it. Taken:
// exactly 32 hexadecimal digits, not all zero, with at most one line feed after them; the
// identity is then 32 lower-case digits of a version 4 UUID, the same for the digits in
// either case and with or without the line feed. Anything else is one of the two refusals.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/crypto/machine_id.hpp"
#include "fuzz_checks.hpp"

namespace {

using fuzz::violated;

bool isLowerHex(std::string_view text) { return text.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

bool isHex(std::string_view text) { return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos; }

std::string flippedCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto identity = commons::DeriveMachineIdentity(text, "id");
  const std::string_view digits = text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
  const bool wellFormed = digits.size() == 32 && isHex(digits);
  if (!identity) {
    const std::string& m = identity.error().message;
    if (m != "id: not a machine id" && m != "id: machine id not set") violated();
    if (wellFormed && m == "id: not a machine id") violated();
    return 0;
  }
  if (!wellFormed || digits.find_first_not_of('0') == std::string_view::npos) violated();
  if (identity->size() != commons::kMachineIdentityDigits || !isLowerHex(*identity)) violated();
  if ((*identity)[12] != '4' || std::string_view("89ab").find((*identity)[16]) == std::string_view::npos) violated();
  auto flipped = commons::DeriveMachineIdentity(flippedCase(digits), "id");
  auto ended = commons::DeriveMachineIdentity(std::string(digits) + "\n", "id");
  if (!flipped || *flipped != *identity || !ended || *ended != *identity) violated();
  return 0;
}

// SPDX-License-Identifier: Apache-2.0
// A revocation list as a stick brings it: the payload decoder, on its own and inside an
// envelope. Besides "no crash", a list that decodes holds a version in bounds and fingerprints
// only, comes back the same when written out as JSON and read again, and every error is one
// printable line that holds nothing of the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commons/fleet/revocations.hpp"
#include "commons/stick/envelope.hpp"
#include "fuzz_checks.hpp"

namespace {

using fuzz::violated;
using fuzz::checkErrorText;

// Written apart from korvelctl's quoting on purpose: a second opinion on the same text.
std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') out += {'\\', static_cast<char>(c)};
    else if (c < 0x20) out += {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
    else out += static_cast<char>(c);
  }
  return out + "\"";
}

std::string array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + quoted(items[i]);
  return out + "]";
}

void checkList(std::string_view text) {
  auto list = commons::DecodeRevocations(text);
  checkErrorText(list.error);
  if (list.value.has_value() == list.error.has_value()) violated();
  if (!list.value) return;
  const commons::RevocationList& l = *list.value;
  if (l.Version < 1 || l.Version > commons::kMaxRevocationVersion) violated();
  for (const std::string& key : l.Keys)
    if (!commons::IsKeyFingerprint(key)) violated();
  const std::string again = "{\"version\":" + std::to_string(l.Version) + ",\"jti\":" + array(l.Jti) +
                            ",\"tokens\":" + array(l.Tokens) + ",\"keys\":" + array(l.Keys) + "}";
  auto reread = commons::DecodeRevocations(again);
  if (!reread.value || !(*reread.value == l)) violated();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::checkTextAndPayload(data, size, [](std::string_view text) { checkList(text); });
  return 0;
}

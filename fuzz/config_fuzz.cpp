// SPDX-License-Identifier: Apache-2.0
// The configuration text: syntax, escapes and reference expansion. Besides "no crash and no
// hang" (the expansion budget), a parsed file written out again with every special character
// escaped must parse to the same entries, and every key must look up as present and fully
// expanded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/config/config.hpp"
#include "fuzz_checks.hpp"

namespace {

using fuzz::violated;

// Control characters by their letter escapes, the characters in special behind a backslash.
void appendEscaped(std::string& out, std::string_view text, std::string_view special) {
  for (char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\f': out += "\\f"; break;
      default:
        if (special.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
  }
}

std::string written(const commons::Config& config) {
  std::string text;
  for (const auto& [key, value] : config.Entries()) {
    appendEscaped(text, key, " :=#!\\");
    text += '=';
    // Only leading whitespace would be lost, but escaping every blank is simpler and as valid.
    appendEscaped(text, value, " \\");
    text += '\n';
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = commons::ParseConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;

  for (const auto& [key, value] : config->Entries()) {
    auto [expanded, present] = config->Lookup(key);
    if (!present || expanded.find("${") != std::string::npos) violated();
  }

  auto again = commons::ParseConfig(written(*config));
  if (!again || again->Entries() != config->Entries()) violated();
  return 0;
}

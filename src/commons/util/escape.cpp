// SPDX-License-Identifier: Apache-2.0
#include "commons/util/escape.hpp"

#include <algorithm>

#include "commons/util/hex.hpp"
#include "commons/util/utf8.hpp"

namespace commons {

namespace {

void appendUnicodeEscape(std::string& out, char32_t cp) {
  const bool basic = cp < 0x10000;
  out += basic ? "\\u" : "\\U";
  AppendHexDigits(out, cp, basic ? 4 : 8);
}

void appendByte(std::string& out, unsigned char byte, ControlSpelling spelling) {
  if (spelling == ControlSpelling::Short) {
    if (byte == '\n') return void(out += "\\n");
    if (byte == '\r') return void(out += "\\r");
    if (byte == '\t') return void(out += "\\t");
  }
  out += "\\x";
  AppendHexByte(out, byte);
}

}  // namespace

bool ShownAsEscape(char32_t cp) {
  // The first range that ends at or after cp holds it, or none does.
  const auto* range = std::ranges::lower_bound(kShownAsEscapes, cp, {}, &CodePointRange::last);
  return range != std::ranges::end(kShownAsEscapes) && range->first <= cp;
}

std::string EscapeLine(std::string_view text, ControlSpelling spelling) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7f) {
      out += text[i++];
      continue;
    }
    // A control, or a byte that starts no well-formed sequence, is one escaped byte.
    const Utf8Char d = byte < 0x80 ? Utf8Char{} : DecodeUtf8(text.substr(i));
    if (d.length == 0) {
      appendByte(out, byte, spelling);
      ++i;
      continue;
    }
    if (ShownAsEscape(d.codePoint)) {
      appendUnicodeEscape(out, d.codePoint);
    } else {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

}  // namespace commons

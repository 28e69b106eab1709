// SPDX-License-Identifier: Apache-2.0
#include "commons/util/escape.hpp"

#include <algorithm>

#include "commons/util/hex.hpp"
#include "commons/util/utf8.hpp"

namespace commons {

namespace {

// Turns a text into one that stays on a single line. EscapeLine walks it by position: ASCII
// controls go to appendControl, bytes from 0x80 up are decoded as UTF-8 and looked up in
// kShownAsEscapes, and what is left is copied.
bool shownAsEscape(char32_t cp) {
  return std::ranges::any_of(kShownAsEscapes, [cp](const CodePointRange& r) { return cp >= r.first && cp <= r.last; });
}

void appendUnicodeEscape(std::string& out, char32_t cp) {
  out += "\\u";
  // Four digits are enough for the whole table, whose highest code point is 0xfeff.
  AppendHexDigits(out, cp, 4);
}

void appendControl(std::string& out, unsigned char byte, ControlSpelling spelling) {
  if (spelling == ControlSpelling::Short) {
    if (byte == '\n') return void(out += "\\n");
    if (byte == '\r') return void(out += "\\r");
    if (byte == '\t') return void(out += "\\t");
  }
  out += "\\x";
  AppendHexByte(out, byte);
}

}  // namespace

std::string EscapeLine(std::string_view text, ControlSpelling spelling) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) {
      appendControl(out, byte, spelling);
      ++i;
      continue;
    }
    // ASCII keeps length 0 and skips the decoder. A malformed byte also gets length 0, so it is
    // copied alone and decoding resumes at the next byte.
    const Utf8Char d = byte < 0x80 ? Utf8Char{} : DecodeUtf8(text.substr(i));
    if (d.length != 0 && shownAsEscape(d.codePoint)) {
      appendUnicodeEscape(out, d.codePoint);
      i += d.length;
      continue;
    }
    out += text[i++];
  }
  return out;
}

}  // namespace commons

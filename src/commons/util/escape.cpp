// SPDX-License-Identifier: Apache-2.0
#include "commons/util/escape.hpp"

#include <algorithm>

namespace commons {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isContinuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

struct Decoded {
  char32_t codePoint = 0;
  std::size_t length = 0;  // 0: no well-formed sequence of two or three bytes starts here
};

// Every code point of the table takes two or three bytes; longer sequences are never escaped.
Decoded decodeShort(std::string_view rest) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  if (rest.size() >= 2 && b(0) >= 0xc2 && b(0) <= 0xdf && isContinuation(b(1))) {
    return {static_cast<char32_t>(((b(0) & 0x1fu) << 6) | (b(1) & 0x3fu)), 2};
  }
  if (rest.size() >= 3 && (b(0) & 0xf0) == 0xe0 && isContinuation(b(1)) && isContinuation(b(2))) {
    const auto cp = static_cast<char32_t>(((b(0) & 0x0fu) << 12) | ((b(1) & 0x3fu) << 6) | (b(2) & 0x3fu));
    const bool overlong = cp < 0x800, surrogate = cp >= 0xd800 && cp <= 0xdfff;
    if (!overlong && !surrogate) return {cp, 3};
  }
  return {};
}

bool shownAsEscape(char32_t cp) {
  return std::ranges::any_of(kShownAsEscapes, [cp](const CodePointRange& r) { return cp >= r.first && cp <= r.last; });
}

void appendUnicodeEscape(std::string& out, char32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xf];
}

void appendControl(std::string& out, unsigned char byte, ControlSpelling spelling) {
  if (spelling == ControlSpelling::Short) {
    if (byte == '\n') return void(out += "\\n");
    if (byte == '\r') return void(out += "\\r");
    if (byte == '\t') return void(out += "\\t");
  }
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xf];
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
    const Decoded d = byte < 0x80 ? Decoded{} : decodeShort(text.substr(i));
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

// SPDX-License-Identifier: Apache-2.0
// The line escapes, checked with a second UTF-8 decoder (the C library's, in the C.UTF-8
// locale) and a reader of the escapes written here: whatever the input, each spelling's line
// is valid UTF-8 without a control character, holds no code point of the escape table, and,
// for an input without a backslash (which lines keep as it is), reads back to the input.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>

#include "commons/util/escape.hpp"
#include "fuzz_checks.hpp"

namespace {

using fuzz::violated;

locale_t utf8Locale() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) violated();
  return locale;
}

// Every character of line through mbrtowc: none malformed, none a control, none escaped.
void checkShown(std::string_view line) {
  const locale_t previous = ::uselocale(utf8Locale());
  std::mbstate_t state{};
  for (std::size_t i = 0; i < line.size();) {
    wchar_t wc = 0;
    const std::size_t n = std::mbrtowc(&wc, line.data() + i, line.size() - i, &state);
    if (n == 0 || n > line.size() - i) violated();  // a NUL, or malformed or cut short
    const auto cp = static_cast<char32_t>(wc);
    if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && commons::ShownAsEscape(cp))) violated();
    i += n;
  }
  ::uselocale(previous);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the lines write lower case only
}

std::optional<std::uint32_t> hexAt(std::string_view line, std::size_t at, std::size_t digits) {
  if (at + digits > line.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const int d = hexValue(line[at + k]);
    if (d < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(d);
  }
  return value;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) return void(out += static_cast<char>(cp));
  const int extra = cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
  const unsigned lead = extra == 1 ? 0xc0 : extra == 2 ? 0xe0 : 0xf0;
  out += static_cast<char>(lead | (cp >> (6 * extra)));
  for (int k = extra - 1; k >= 0; --k) out += static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3f));
}

// The text a line shows, its escapes read back: each is a backslash and a letter.
std::string unescape(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] != '\\') {
      out += line[i++];
      continue;
    }
    if (i + 1 >= line.size()) violated();
    const char kind = line[i + 1];
    const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (digits == 0) {
      if (kind != 'n' && kind != 'r' && kind != 't') violated();
      out += kind == 'n' ? '\n' : kind == 'r' ? '\r' : '\t';
      i += 2;
      continue;
    }
    const auto value = hexAt(line, i + 2, digits);
    if (!value || (kind == 'U' && *value < 0x10000)) violated();
    if (kind == 'x') out += static_cast<char>(*value);
    else appendUtf8(out, *value);
    i += 2 + digits;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto spelling : {commons::ControlSpelling::Short, commons::ControlSpelling::Hex}) {
    const std::string line = commons::EscapeLine(text, spelling);
    checkShown(line);
    if (text.find('\\') == std::string_view::npos && unescape(line) != text) violated();
    if (spelling == commons::ControlSpelling::Hex && line.find("\\n") != std::string::npos &&
        text.find('\\') == std::string_view::npos)
      violated();
  }
  return 0;
}

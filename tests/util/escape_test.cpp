// SPDX-License-Identifier: Apache-2.0
#include "commons/util/escape.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/escape_cases.hpp"
#include "support/skip.hpp"

namespace commons {
namespace {

std::string utf8(char32_t cp) {
  std::string out;
  const int extra = cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
  out += static_cast<char>((extra == 1 ? 0xc0 : extra == 2 ? 0xe0 : 0xf0) | (cp >> (6 * extra)));
  for (int k = extra - 1; k >= 0; --k) out += static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3f));
  return out;
}

std::string escapeOf(char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  const int digits = cp < 0x10000 ? 4 : 8;
  std::string expected = digits == 4 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) expected += kHex[(cp >> shift) & 0xf];
  return expected;
}

bool inTable(char32_t cp) {
  for (const auto& r : kShownAsEscapes)
    if (cp >= r.first && cp <= r.last) return true;
  return false;
}

TEST(EscapeLine, EachClassInBothSpellings) {
  for (const auto& c : testsupport::EscapeCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeLine(c.text, ControlSpelling::Short), c.shortSpelling);
    EXPECT_EQ(EscapeLine(c.text, ControlSpelling::Hex), c.hexSpelling);
  }
}

// Every code point of the table is escaped, and the ones just outside each range are not;
// the ranges ascend without touching, as the lookup needs.
TEST(EscapeLine, TheTableHasNoGapsAndNoOverreach) {
  char32_t previousLast = 0x7e;  // the first range may begin right after ASCII
  for (const auto& r : kShownAsEscapes) {
    EXPECT_GT(r.first, previousLast + 1) << std::hex << static_cast<unsigned>(r.first);
    EXPECT_LE(r.first, r.last);
    previousLast = r.last;
    for (char32_t cp = r.first; cp <= r.last; ++cp) {
      if (cp >= 0xd800 && cp <= 0xdfff) continue;
      ASSERT_EQ(EscapeLine(utf8(cp), ControlSpelling::Hex), escapeOf(cp)) << std::hex << static_cast<unsigned>(cp);
    }
    for (char32_t cp : {r.first - 1, r.last + 1}) {
      if (cp >= 0x80 && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff) && !inTable(cp)) {
        EXPECT_EQ(EscapeLine(utf8(cp), ControlSpelling::Hex), utf8(cp)) << std::hex << static_cast<unsigned>(cp);
      }
    }
  }
}

// Read here apart from the generator: every format character, line or paragraph separator,
// space, C1 control and private use code point that the Unicode data lists is escaped.
TEST(EscapeLine, EveryInvisibleCharacterOfTheUnicodeDataIsEscaped) {
  std::ifstream data(KORVEL_UNICODE_DATA);
  if (!data) SKIP_OR_FAIL_IN_CI(std::string("no ") + KORVEL_UNICODE_DATA + " (unicode-data)");
  const std::set<std::string> categories = {"Cc", "Cf", "Zl", "Zp", "Zs", "Co"};
  std::size_t checked = 0;
  char32_t rangeFirst = 0;
  for (std::string line; std::getline(data, line);) {
    std::istringstream fields(line);
    std::string code, name, category;
    std::getline(fields, code, ';');
    std::getline(fields, name, ';');
    std::getline(fields, category, ';');
    const auto cp = static_cast<char32_t>(std::stoul(code, nullptr, 16));
    if (name.ends_with(", First>")) rangeFirst = cp;
    if (name.ends_with(", First>") || !categories.contains(category) || cp < 0x80) continue;
    for (char32_t c = name.ends_with(", Last>") ? rangeFirst : cp; c <= cp; ++c, ++checked)
      ASSERT_EQ(EscapeLine(utf8(c), ControlSpelling::Short), escapeOf(c)) << category << " " << code;
  }
  EXPECT_GT(checked, 137000u) << "the data lists fewer of these than Unicode 15 has";
}

}  // namespace
}  // namespace commons

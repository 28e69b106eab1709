// SPDX-License-Identifier: Apache-2.0
#include "commons/util/escape.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/escape_cases.hpp"

namespace commons {
namespace {

// Checks EscapeLine in two ways: sample texts compared in both spellings, and a sweep over
// kShownAsEscapes that visits each code point of a range and the two neighbours of that range.
// This helper turns a code point into the UTF-8 input for the sweep. It builds two- and three-byte
// forms only, so it must not be given a value below 0x80 or above 0xffff.
std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
  } else {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
  }
  out += static_cast<char>(0x80 | (cp & 0x3f));
  return out;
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

// Every code point of the table is escaped, and the ones just outside each range are not.
TEST(EscapeLine, TheTableHasNoGapsAndNoOverreach) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const auto& r : kShownAsEscapes) {
    for (char32_t cp = r.first; cp <= r.last; ++cp) {
      std::string expected = "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) expected += kHex[(cp >> shift) & 0xf];
      EXPECT_EQ(EscapeLine(utf8(cp), ControlSpelling::Hex), expected) << std::hex << static_cast<unsigned>(cp);
    }
    for (char32_t cp : {r.first - 1, r.last + 1}) {
      // Neighbours below 0x80 are left out because utf8() has no one-byte form, and a neighbour
      // inside an adjoining range is rightly escaped.
      if (cp >= 0x80 && !inTable(cp)) {
        EXPECT_EQ(EscapeLine(utf8(cp), ControlSpelling::Hex), utf8(cp)) << std::hex << static_cast<unsigned>(cp);
      }
    }
  }
}

}  // namespace
}  // namespace commons

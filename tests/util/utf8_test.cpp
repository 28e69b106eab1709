// SPDX-License-Identifier: Apache-2.0
// The one UTF-8 reading of the core, at the edges of table 3-7: every reader (configuration,
// JSON, the daemon's quoted names, the escaping of lines) takes a byte as a character or not
// by these rows.
#include "commons/util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  char32_t codePoint;  // of the first character
  std::size_t length;  // 0: none starts there
};

const Utf8Case kCases[] = {
    {"ASCII", "A", U'A', 1},
    {"NUL", std::string(1, '\0'), 0, 1},
    {"smallest two-byte", "\xc2\x80", 0x80, 2},
    {"overlong two-byte", "\xc1\xbf", 0, 0},
    {"smallest three-byte", "\xe0\xa0\x80", 0x800, 3},
    {"overlong three-byte", "\xe0\x9f\xbf", 0, 0},
    {"last before the surrogates", "\xed\x9f\xbf", 0xd7ff, 3},
    {"encoded surrogate", "\xed\xa0\x80", 0, 0},
    {"largest three-byte", "\xef\xbf\xbf", 0xffff, 3},
    {"smallest four-byte", "\xf0\x90\x80\x80", 0x10000, 4},
    {"overlong four-byte", "\xf0\x8f\xbf\xbf", 0, 0},
    {"largest code point", "\xf4\x8f\xbf\xbf", 0x10ffff, 4},
    {"above the largest", "\xf4\x90\x80\x80", 0, 0},
    {"lead byte F5", "\xf5\x80\x80\x80", 0, 0},
    {"lone continuation", "\x80", 0, 0},
    {"cut sequence", "\xe2\x82", 0, 0},
    {"continuation missing inside", "\xe2\x28\xa1", 0, 0},
};

TEST(Utf8Test, DecodesOnlyWellFormedSequences) {
  for (const Utf8Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const commons::Utf8Char decoded = commons::DecodeUtf8(c.bytes);
    EXPECT_EQ(decoded.length, c.length);
    EXPECT_EQ(commons::IsValidUtf8(c.bytes), c.length == c.bytes.size());
    if (c.length != 0) {
      EXPECT_EQ(decoded.codePoint, c.codePoint);
      std::string encoded;
      commons::AppendUtf8(encoded, c.codePoint);
      EXPECT_EQ(encoded, c.bytes);
    }
  }
  EXPECT_EQ(commons::DecodeUtf8("").length, 0u);
  EXPECT_TRUE(commons::IsValidUtf8(""));
}

TEST(Utf8Test, EachByteThatStartsNoCharacterBecomesOneReplacement) {
  EXPECT_EQ(commons::ToValidUtf8("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(commons::ToValidUtf8("a\xe2\x82z"), "a\xef\xbf\xbd\xef\xbf\xbdz");
  EXPECT_EQ(commons::ToValidUtf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(commons::ToValidUtf8(std::string("\0\xff", 2)), std::string("\0\xef\xbf\xbd", 4));
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
#pragma once
// UTF-8 as every reader of the core takes it: well-formed sequences only (Unicode table 3-7),
// so overlong forms, encoded surrogates, code points above U+10FFFF and cut-off sequences are
// never read as characters. Sticks and users choose these bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace commons {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct Utf8Char {
  char32_t codePoint = 0;
  std::size_t length = 0;  // 0: no well-formed sequence starts here
};

// The character at the front of bytes (ASCII included); length 0 for none or empty bytes.
Utf8Char DecodeUtf8(std::string_view bytes);

bool IsValidUtf8(std::string_view bytes);

// bytes with each byte that starts no well-formed sequence replaced by U+FFFD: valid UTF-8.
std::string ToValidUtf8(std::string_view bytes);

// The encoding of cp, which the caller keeps to U+10FFFF and off the surrogates.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace commons

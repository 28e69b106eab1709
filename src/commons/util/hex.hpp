// SPDX-License-Identifier: Apache-2.0
#pragma once
// Hexadecimal digits as every text of the core reads and writes them: read in either case,
// written in lower case.
#include <string>

namespace commons {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// The value of a hexadecimal digit, -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The last `digits` hexadecimal digits of value, leading zeros included.
inline void AppendHexDigits(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xF];
}

// byte as two digits.
inline void AppendHexByte(std::string& out, unsigned char byte) { AppendHexDigits(out, byte, 2); }

}  // namespace commons

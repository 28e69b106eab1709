// SPDX-License-Identifier: Apache-2.0
#include "commons/util/utf8.hpp"

namespace commons {

namespace {

// The narrowed ranges of the second byte shut out overlong forms, encoded surrogates and code
// points above U+10FFFF.
struct LeadByte {
  // Both ends of a row are included, and length counts the lead byte itself.
  unsigned char first, last;
  std::size_t length;
  // For example, ED stops at 9F because ED A0 80 would decode to the surrogate U+D800.
  unsigned char secondMin, secondMax;
};
constexpr LeadByte kLeadBytes[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF}, {0xED, 0xED, 3, 0x80, 0x9F},
    {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF}, {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

bool isContinuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

}  // namespace

Utf8Char DecodeUtf8(std::string_view bytes) {
  if (bytes.empty()) return {};
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (at(0) < 0x80) return {at(0), 1};
  for (const LeadByte& lead : kLeadBytes) {
    if (at(0) < lead.first || at(0) > lead.last) continue;
    // The size is tested first, so at(1) and the loop below stay inside bytes when a sequence is
    // cut off.
    if (bytes.size() < lead.length || at(1) < lead.secondMin || at(1) > lead.secondMax) return {};
    // The shift leaves the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2
    // 82 AC starts with 2, becomes 0x82 and ends as 0x20AC.
    char32_t cp = at(0) & (0x7Fu >> lead.length);
    for (std::size_t i = 1; i < lead.length; ++i) {
      if (!isContinuation(at(i))) return {};
      cp = (cp << 6) | (at(i) & 0x3Fu);
    }
    return {cp, lead.length};
  }
  // No row matched: a stray continuation byte, C0, C1, or F5 and above.
  return {};
}

bool IsValidUtf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t length = DecodeUtf8(bytes).length;
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

std::string ToValidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t length = DecodeUtf8(bytes).length;
    if (length == 0) {
      AppendUtf8(out, kReplacementCharacter);
      // Only one byte is dropped, so a valid character right after a broken sequence survives: E2
      // 82 41 gives two replacement characters and then "A".
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t cp) {
  const auto put = [&out](char32_t bits) { out += static_cast<char>(bits); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+FFFD, for instance, splits into F, 3F and 3D and comes out as EF BF BD.
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

}  // namespace commons

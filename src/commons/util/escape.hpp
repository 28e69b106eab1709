// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one rule for every line either program writes (standard output, system log, error
// texts): a text from a stick or a user may hold names and messages, but it can neither start
// a line of its own, nor steer a terminal, nor read as another text.
#include <string>
#include <string_view>

namespace commons {

// How line feed, carriage return and tab are spelt: the daemon's log has always written \n, \r
// and \t, the module's records \x0a, \x0d and \x09; log readers rely on either.
enum class ControlSpelling { Short, Hex };

// text with C0 controls and DEL written as \xNN (or the short forms), and the C1 controls,
// the direction marks and the invisible format characters of kShownAsEscapes written as
// \uXXXX (lower-case hex). Everything else, bytes that are not UTF-8 included, stays as it is.
std::string EscapeLine(std::string_view text, ControlSpelling spelling);

// The code points beyond ASCII that EscapeLine writes as \uXXXX, in ranges.
struct CodePointRange {
  char32_t first, last;
};
inline constexpr CodePointRange kShownAsEscapes[] = {
    {0x0080, 0x009f},  // C1 controls
    {0x061c, 0x061c},  // Arabic letter mark
    {0x200b, 0x200d},  // zero width space, non-joiner, joiner
    {0x200e, 0x200f},  // left-to-right and right-to-left marks
    {0x2028, 0x2029},  // line and paragraph separators
    {0x202a, 0x202e},  // direction embeddings and overrides
    {0x2060, 0x2060},  // word joiner
    {0x2066, 0x2069},  // direction isolates
    {0xfeff, 0xfeff},  // zero width no-break space (byte order mark)
};

}  // namespace commons

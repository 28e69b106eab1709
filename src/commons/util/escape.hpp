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

// text with C0 controls and DEL written as \xNN (or the short forms), each byte that starts no
// well-formed UTF-8 sequence as \xNN (a terminal that reads 8-bit controls takes a lone 0x9b
// for CSI), and the code points of kShownAsEscapes as \uXXXX, or \UXXXXXXXX beyond U+FFFF
// (lower-case hex). Everything else stays as it is.
std::string EscapeLine(std::string_view text, ControlSpelling spelling);

struct CodePointRange {
  char32_t first, last;
};

// The code points beyond ASCII that are written as escapes, in ascending ranges: the C1
// controls, the format characters (Cf: marks, joiners, direction controls, tags), the line and
// paragraph separators, every space but U+0020, private use and the noncharacters. Generated
// at build time from the Unicode data (escape_table.py), never typed by hand.
inline constexpr CodePointRange kShownAsEscapes[] = {
#include "commons/util/escape_table.inc"
};

// Whether cp is in kShownAsEscapes.
bool ShownAsEscape(char32_t cp);

}  // namespace commons

// SPDX-License-Identifier: Apache-2.0
#pragma once
// Each class of character that the programs' lines write as an escape, and some that they keep,
// with what both spellings make of them: one table for the core's test and for each channel.
#include <string>
#include <vector>

namespace testsupport {

struct EscapeCase {
  const char* name;
  std::string text;
  std::string shortSpelling;  // the daemon's standard output
  std::string hexSpelling;    // the module's standard output and system log records
};

inline const std::vector<EscapeCase>& EscapeCases() {
  static const std::vector<EscapeCase> cases = {
      {"line feed", "a\nb", "a\\nb", "a\\x0ab"},
      {"carriage return", "a\rb", "a\\rb", "a\\x0db"},
      {"tab", "a\tb", "a\\tb", "a\\x09b"},
      {"other C0 controls", std::string("\0\x01\x1b[2J\x1f", 7), "\\x00\\x01\\x1b[2J\\x1f", "\\x00\\x01\\x1b[2J\\x1f"},
      {"DEL", "del\x7f", "del\\x7f", "del\\x7f"},
      {"C1 controls, first and last", "\xc2\x80-\xc2\x9b-\xc2\x9f", "\\u0080-\\u009b-\\u009f",
       "\\u0080-\\u009b-\\u009f"},
      {"Arabic letter mark", "\xd8\x9c", "\\u061c", "\\u061c"},
      {"zero width space, non-joiner, joiner",
       "comm\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d"
       "and.json",
       "comm\\u200b\\u200c\\u200dand.json", "comm\\u200b\\u200c\\u200dand.json"},
      {"left-to-right and right-to-left marks", "\xe2\x80\x8e\xe2\x80\x8f", "\\u200e\\u200f", "\\u200e\\u200f"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u2028b\\u2029", "a\\u2028b\\u2029"},
      {"embeddings and overrides",
       "\xe2\x80\xaa\xe2\x80\xae"
       "rlo",
       "\\u202a\\u202erlo", "\\u202a\\u202erlo"},
      {"word joiner",
       "a\xe2\x81\xa0"
       "b",
       "a\\u2060b", "a\\u2060b"},
      {"isolates", "\xe2\x81\xa6\xe2\x81\xa9", "\\u2066\\u2069", "\\u2066\\u2069"},
      {"byte order mark",
       "\xef\xbb\xbf"
       "auth.json",
       "\\ufeffauth.json", "\\ufeffauth.json"},
      {"spaces other than U+0020", "\xc2\xa0 \xe2\x80\xaf \xe3\x80\x80", "\\u00a0 \\u202f \\u3000",
       "\\u00a0 \\u202f \\u3000"},
      {"soft hyphen and Mongolian vowel separator", "\xc2\xad \xe1\xa0\x8e", "\\u00ad \\u180e", "\\u00ad \\u180e"},
      {"invisible operators", "\xe2\x81\xa1\xe2\x81\xa4", "\\u2061\\u2064", "\\u2061\\u2064"},
      {"deprecated format characters", "\xe2\x81\xaa\xe2\x81\xaf", "\\u206a\\u206f", "\\u206a\\u206f"},
      {"interlinear annotation", "\xef\xbf\xb9\xef\xbf\xbb", "\\ufff9\\ufffb", "\\ufff9\\ufffb"},
      {"tags beyond U+FFFF", "\xf3\xa0\x80\x81 \xf3\xa0\x80\xa0 \xf3\xa0\x81\xbf",
       "\\U000e0001 \\U000e0020 \\U000e007f", "\\U000e0001 \\U000e0020 \\U000e007f"},
      {"private use and noncharacters", "\xee\x80\x80 \xef\xbf\xbe \xf4\x8f\xbf\xbf", "\\ue000 \\ufffe \\U0010ffff",
       "\\ue000 \\ufffe \\U0010ffff"},
      // Kept: printable text beyond ASCII, and the neighbours of the escaped ranges.
      {"text kept", "caf\xc3\xa9 \xc2\xa1 \xe2\x80\x90 \xe2\x81\xa5 \xef\xbb\xbe \xf0\x9f\x94\x91",
       "caf\xc3\xa9 \xc2\xa1 \xe2\x80\x90 \xe2\x81\xa5 \xef\xbb\xbe \xf0\x9f\x94\x91",
       "caf\xc3\xa9 \xc2\xa1 \xe2\x80\x90 \xe2\x81\xa5 \xef\xbb\xbe \xf0\x9f\x94\x91"},
      // Each byte that starts no well-formed sequence (a lone lead, a cut sequence, an overlong
      // form, a surrogate, a lone C1 byte that a terminal reads as a control) is written escaped.
      {"bytes that are no UTF-8", "\xff \xe2\x80 \xe0\x80\x8b \xed\xa0\x80 \xc2",
       "\\xff \\xe2\\x80 \\xe0\\x80\\x8b \\xed\\xa0\\x80 \\xc2",
       "\\xff \\xe2\\x80 \\xe0\\x80\\x8b \\xed\\xa0\\x80 \\xc2"},
      {"lone C1 bytes", "\x9b[2J\x85", "\\x9b[2J\\x85", "\\x9b[2J\\x85"},
      {"a cut sequence before a control", "\xe2\x80\x0a!", "\\xe2\\x80\\n!", "\\xe2\\x80\\x0a!"},
  };
  return cases;
}

}  // namespace testsupport

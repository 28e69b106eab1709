// SPDX-License-Identifier: Apache-2.0
#include "korvel/state.hpp"

#include <errno.h>
#include <unistd.h>

#include <string>

namespace korvel {

State state;

namespace {

// A message is one line whatever its arguments hold: names and errors that come from a stick
// may contain line ends or terminal controls, which are written as escapes instead.
void appendEscaped(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte != 0x7f) {
    out += c;
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c == '\t') {
    out += "\\t";
  } else {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
}

// Characters that show nothing yet change how a line reads: the C1 controls and the marks that
// turn the direction of text around ("rlo\u202enosj.txt" displays as "rlotxt.json"). Names on
// a stick reach the log, so these are written as \uXXXX. Returns the bytes taken, or 0.
std::size_t appendIfDeceptive(std::string& out, std::string_view rest) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto u = [&](unsigned cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xf];
  };
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  if (rest.size() >= 2 && b(0) == 0xc2 && b(1) >= 0x80 && b(1) <= 0x9f) {
    u(b(1));
    return 2;
  }
  if (rest.size() >= 3 && b(0) == 0xe2 && (b(1) == 0x80 || b(1) == 0x81)) {
    const unsigned cp = 0x2000u + ((b(1) & 0x3fu) << 6) + (b(2) & 0x3fu);
    const bool directional = cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
                             (cp >= 0x2066 && cp <= 0x2069);
    if (directional) {
      u(cp);
      return 3;
    }
  }
  return 0;
}

}  // namespace

void WriteLine(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  for (std::size_t i = 0; i < line.size();) {
    if (std::size_t taken = appendIfDeceptive(out, line.substr(i))) {
      i += taken;
      continue;
    }
    appendEscaped(out, line[i++]);
  }
  out += '\n';
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failed log write
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace korvel

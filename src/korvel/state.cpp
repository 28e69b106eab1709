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

}  // namespace

void WriteLine(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  for (char c : line) appendEscaped(out, c);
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

// SPDX-License-Identifier: Apache-2.0
#include "korvel/state.hpp"

#include <errno.h>
#include <unistd.h>

#include <string>

#include "commons/util/escape.hpp"

namespace korvel {

State state;

void WriteLine(std::string_view line) {
  // Names and errors that come from a stick may hold line ends, terminal controls or marks
  // that make a name read as another.
  std::string out = commons::EscapeLine(line, commons::ControlSpelling::Short);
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

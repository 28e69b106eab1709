// SPDX-License-Identifier: Apache-2.0
#include "korvel/log_line.hpp"

#include <unistd.h>

#include <string>

#include "commons/util/escape.hpp"
#include "commons/util/file.hpp"

namespace korvel {

void WriteLine(std::string_view line) {
  // Names and errors that come from a stick may hold line ends, terminal controls or marks
  // that make a name read as another.
  std::string out = commons::EscapeLine(line, commons::ControlSpelling::Short);
  out += '\n';
  (void)commons::WriteAll(STDOUT_FILENO, "stdout", out);  // nowhere to report a failed log write
}

}  // namespace korvel

// SPDX-License-Identifier: Apache-2.0
#include "commons/util/sys_error.hpp"

#include <string.h>

#include "commons/util/format.hpp"

namespace commons {

namespace {
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// "No such file" becomes "no such file", but an acronym keeps its letters ("CPU time limit
// exceeded", "I/O possible").
std::string lowerFirst(const char* text) {
  std::string s(text);
  const bool acronym = s.size() > 1 && (isUpper(s[1]) || s[1] == '/');
  if (!s.empty() && isUpper(s[0]) && !acronym) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}
}  // namespace

std::string ErrnoText(int err) {
  const char* d = strerrordesc_np(err);
  return d ? lowerFirst(d) : Format("errno %d", err);
}

std::string SignalText(int sig) {
  const char* d = sigdescr_np(sig);
  return d ? lowerFirst(d) : Format("signal %d", sig);
}

Error SysError(std::string_view op, std::string_view path, int err) {
  return Error{Format("%s %s: %s", op, path, ErrnoText(err))};
}

}  // namespace commons

// SPDX-License-Identifier: Apache-2.0
#include "support.hpp"

#include <cstdio>
#include <fstream>

namespace bench {

// Setup and measurement helpers; Die prints with an explicit length because a string_view need not
// end in NUL, then exits with status 2.
void Die(std::string_view what) {
  std::fprintf(stderr, "bench: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(2);
}

const testsupport::SigningKey& RunKey() {
  static const testsupport::SigningKey key;
  return key;
}

IoCounters ReadIoCounters() {
  std::ifstream in("/proc/self/io");
  IoCounters c;
  std::string name;
  std::uint64_t value = 0;
  // Splitting at whitespace leaves the colon on the name: "wchar: 512" gives "wchar:" and 512.
  while (in >> name >> value) {
    if (name == "wchar:") c.wchar = value;
    else if (name == "write_bytes:") c.writeBytes = value;
    else if (name == "rchar:") c.rchar = value;
  }
  if (c.wchar == 0 && c.rchar == 0) Die("/proc/self/io is not readable");
  return c;
}

}  // namespace bench

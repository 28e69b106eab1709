// SPDX-License-Identifier: Apache-2.0
// Starts a program in a private mount namespace in which some fixed paths show directories of
// the caller's:   korvel_bench_nsrun SCRATCH SOURCE:TARGET... -- PROGRAM [ARGUMENTS...]
// SCRATCH is an existing directory for the throw-away overlay layers. The program replaces
// this process, so the caller sees it under the process id it started.
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/mounts.hpp"

int main(int argc, char** argv) {
  int i = 2;
  std::vector<testsupport::Bind> binds;
  for (; i < argc && std::string(argv[i]) != "--"; ++i) {
    const std::string mapping = argv[i];
    const std::size_t colon = mapping.find(':');
    if (colon == std::string::npos) break;
    binds.push_back({mapping.substr(0, colon), mapping.substr(colon + 1), true});
  }
  if (argc < 2 || i + 1 >= argc || std::string(argv[i]) != "--") {
    std::fputs("usage: korvel_bench_nsrun SCRATCH SOURCE:TARGET... -- PROGRAM [ARGUMENTS...]\n", stderr);
    return 2;
  }
  // A benchmark that runs against the host's real files must not report.
  if (const std::string error = testsupport::EnterPrivateMounts(binds, argv[1]); !error.empty()) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return 2;
  }
  ::execv(argv[i + 1], argv + i + 1);
  std::fprintf(stderr, "bench: exec %s: %s\n", argv[i + 1], ::strerror(errno));
  return 127;
}

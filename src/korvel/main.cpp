// SPDX-License-Identifier: Apache-2.0
// korvel, the root daemon that runs signed commands from plugged-in sticks. Every text it
// logs (its lines on standard output, which the journal keeps, and the lines of each
// command's log file) is fixed: the tests assert each one to the byte and administrators match
// on them, so do not reword one.
#include <string_view>

#include "korvel/daemon.hpp"

// The daemon takes its settings from its configuration file only, and ignores its arguments;
// the one exception prints this machine's identity, as envelopes name it, and exits.
int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--print-machine-id") return korvel::PrintMachineId();
  return korvel::RunDaemon();
}

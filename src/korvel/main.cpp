// SPDX-License-Identifier: Apache-2.0
// korvel, the root daemon that runs signed commands from plugged-in sticks. Every text it
// logs (its lines on standard output, which the journal keeps, and the lines of each
// command's log file) is fixed: the tests assert each one to the byte and administrators match
// on them, so do not reword one.
#include <cstdio>
#include <string_view>

#include "commons/util/version.hpp"
#include "korvel/daemon.hpp"

namespace {

constexpr const char* kUsage = R"(usage: korvel
       korvel --print-machine-id
       korvel --help | --version

Without an option, run as the root daemon: mount each added partition, run the signed
command.json on it and copy its log back (korvel(8)). Its settings come from
/etc/korvel/korvel.conf only.

  --print-machine-id  print this machine's identity, as a command's --for names it, and exit
  --help              print this help and exit
  --version           print the version and exit
)";

}  // namespace

// The daemon takes its settings from its configuration file only, and ignores its arguments;
// the exceptions print something and exit, so that probing the program never starts the daemon.
int main(int argc, char** argv) {
  const std::string_view option = argc == 2 ? argv[1] : "";
  if (option == "--print-machine-id") return korvel::PrintMachineId();
  if (option == "--help" || option == "-h") return std::fputs(kUsage, stdout) < 0 ? 1 : 0;
  if (option == "--version") return std::printf("korvel %s\n", commons::kVersion) < 0 ? 1 : 0;
  return korvel::RunDaemon();
}

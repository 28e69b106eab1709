// SPDX-License-Identifier: Apache-2.0
// korvelctl: the key holder's tool. Makes the key pair, signs command and authorization
// envelopes, and checks an envelope with the same code the daemon and the module use.
#include <cstdio>

#include "commands.hpp"
#include "commons/util/version.hpp"
#include "options.hpp"

int main(int argc, char** argv) {
  using namespace korvelctl;
  auto parsed = ParseCommandLine(argc, argv);
  if (!parsed) return UsageError(parsed.error().message);
  switch (parsed->kind) {
    case Parsed::Kind::Help: std::fputs(GeneralUsage().c_str(), stdout); return 0;
    case Parsed::Kind::CommandHelp: std::fputs(CommandUsage(*parsed->command).c_str(), stdout); return 0;
    case Parsed::Kind::Version: std::printf("korvelctl %s\n", commons::kVersion); return 0;
    case Parsed::Kind::Run: break;
  }
  return RunCommand(std::string(parsed->command->name), parsed->args);
}

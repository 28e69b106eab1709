// SPDX-License-Identifier: Apache-2.0
#include "pam-tovra/args.hpp"

#include <charconv>
#include <optional>
#include <string_view>

#include "commons/util/format.hpp"

namespace tovra {

namespace {

constexpr std::string_view kWaitPrefix = "wait=";

// Digits only: no sign, no blank, no unit, so that "wait=+5" or "wait=5s" is refused, not guessed.
std::optional<int> waitSeconds(std::string_view value) {
  // The limit of three digits fits kMaxWaitSeconds and keeps the number far from overflow; "005"
  // passes as 5, while "0005" is refused for its length alone.
  if (value.empty() || value.size() > 3) return std::nullopt;
  int seconds = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // from_chars stops at the first character that is no digit: "5s" gives 5 with end at the "s", so
  // only the comparison of end refuses it. "+5" fails with an error, and "-5" parses but falls
  // below the minimum.
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  if (seconds < kMinWaitSeconds || seconds > kMaxWaitSeconds) return std::nullopt;
  return seconds;
}

void takeArgument(std::string_view arg, ModuleArgs& args) {
  if (arg == "deny_remote") {
    args.denyRemote = true;
  } else if (arg == "conv") {
    args.conv = true;
  } else if (arg == "debug") {
    args.debug = true;
  } else if (arg.starts_with(kWaitPrefix)) {
    if (auto seconds = waitSeconds(arg.substr(kWaitPrefix.size()))) {
      // Only a valid value is stored, so with "wait=5 wait=x" the wait stays at 5 seconds and the
      // second argument is reported.
      args.wait = std::chrono::seconds(*seconds);
    } else {
      args.ignored.push_back(commons::Format("Ignoring module argument %s: SECONDS must be %d to %d", arg,
                                             kMinWaitSeconds, kMaxWaitSeconds));
    }
  } else {
    args.ignored.push_back(commons::Format("Ignoring unknown module argument %s", arg));
  }
}

}  // namespace

ModuleArgs ParseModuleArgs(int argc, const char* const* argv) {
  ModuleArgs args;
  if (argv == nullptr) return args;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr) takeArgument(argv[i], args);
  }
  return args;
}

}  // namespace tovra

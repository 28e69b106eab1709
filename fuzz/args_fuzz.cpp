// SPDX-License-Identifier: Apache-2.0
// The module arguments of a PAM line: the input cut at each NUL byte into arguments. Each
// argument is either taken (deny_remote, conv, debug, wait=SECONDS in range) or named in one
// line of `ignored`; later ones override earlier ones; nothing else changes the result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pam-tovra/args.hpp"
#include "fuzz_checks.hpp"

namespace {

using fuzz::violated;

constexpr std::size_t kMaxArguments = 32;

std::vector<std::string> arguments(std::string_view input) {
  std::vector<std::string> out;
  while (out.size() < kMaxArguments) {
    const std::size_t nul = input.find('\0');
    out.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  return out;
}

bool sameArgs(const tovra::ModuleArgs& a, const tovra::ModuleArgs& b) {
  return a.denyRemote == b.denyRemote && a.conv == b.conv && a.debug == b.debug && a.wait == b.wait &&
         a.ignored == b.ignored;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args = arguments(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  const tovra::ModuleArgs parsed = tovra::ParseModuleArgs(static_cast<int>(argv.size()), argv.data());

  std::size_t taken = 0;
  bool deny = false, conv = false, debug = false;
  for (const auto& a : args) {
    deny |= a == "deny_remote";
    conv |= a == "conv";
    debug |= a == "debug";
    taken += a == "deny_remote" || a == "conv" || a == "debug";
  }
  if (parsed.denyRemote != deny || parsed.conv != conv || parsed.debug != debug) violated();
  const auto seconds = parsed.wait.count();
  if (seconds != 0 && (seconds < tovra::kMinWaitSeconds || seconds > tovra::kMaxWaitSeconds)) violated();
  // Each argument is taken or ignored, never both, never dropped.
  std::size_t waits = 0;
  for (const auto& a : args) waits += a.starts_with("wait=");
  if (parsed.ignored.size() > args.size() - taken || parsed.ignored.size() + taken + waits < args.size()) violated();
  for (const auto& line : parsed.ignored)
    if (!line.starts_with("Ignoring ")) violated();
  // One argument alone: the last of a line decides, as on its own.
  if (!args.empty()) {
    const char* last = args.back().c_str();
    const tovra::ModuleArgs alone = tovra::ParseModuleArgs(1, &last);
    if (alone.wait.count() != 0 && parsed.wait != alone.wait) violated();
  }
  if (!sameArgs(parsed, tovra::ParseModuleArgs(static_cast<int>(argv.size()), argv.data()))) violated();
  return 0;
}

// SPDX-License-Identifier: Apache-2.0
#pragma once
// The runner's log files as its tests look for them; the rest is the kit's (support/).
#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace testsupport {

// Every "log_command.N.log" in dir, sorted.
inline std::vector<std::string> LogFilesIn(const std::string& dir) {
  static const std::regex kName(R"(log_command\.[0-9]{1,10}\.log)");
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (std::regex_match(entry.path().filename().string(), kName)) found.push_back(entry.path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace testsupport

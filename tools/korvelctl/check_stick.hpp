// SPDX-License-Identifier: Apache-2.0
#pragma once
// korvelctl check-stick DIR: whether machines with the default settings will read the stick
// mounted on DIR, before it travels.
#include <string>
#include <vector>

namespace korvelctl {

struct StickReport {
  std::vector<std::string> lines;     // what was found, one line each
  std::vector<std::string> problems;  // what would keep the machines from reading it
};

// Error-free: what cannot be looked at is a problem of the report.
StickReport CheckStickDir(const std::string& dir);

}  // namespace korvelctl

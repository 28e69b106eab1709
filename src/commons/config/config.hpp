// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/util/error.hpp"

namespace commons {

// One deliverable's key/value settings. Values are kept as written (after escapes) and have
// their "${name}" references expanded at lookup.
class Config {
 public:
  // The value with its references expanded, and whether the key is present.
  std::pair<std::string, bool> Lookup(std::string_view key) const;

  // Entries as read from the file, before expansion.
  const std::map<std::string, std::string, std::less<>>& Entries() const { return entries_; }
  void Set(std::string key, std::string value) { entries_[std::move(key)] = std::move(value); }

 private:
  std::map<std::string, std::string, std::less<>> entries_;
};

// Decodes and parses the text of a configuration file and checks that every value expands.
// The error texts are for tests and fuzzing only; no user ever sees them.
Result<Config> ParseConfig(std::string_view text);

// The items of a setting that lists names: separated by commas, the blanks (spaces, tabs)
// around each dropped, and the empty ones left out, in the order given.
std::vector<std::string_view> ListItems(std::string_view value);

// Never fails and never logs: an unreadable or malformed file, or one with a value whose
// references cannot be expanded, gives an empty Config. So does a file over 1 MiB, which
// keeps an endless or huge file from exhausting memory.
Config LoadConfig(std::string_view path);

}  // namespace commons

#pragma once
#include <map>
#include <string>
#include <string_view>
#include <utility>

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

// Never fails and never logs: an unreadable or malformed file, or one with a value whose
// references cannot be expanded, gives an empty Config.
Config LoadConfig(std::string_view path);

}  // namespace commons

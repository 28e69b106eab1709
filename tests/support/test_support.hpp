// SPDX-License-Identifier: Apache-2.0
#pragma once
// What every test binary needs of the file system: a temporary directory and whole files.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

bool IsRoot();

// A directory under $TMPDIR (or /tmp), searchable by everyone so that unprivileged children
// can reach it, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Throws when the file cannot be written; the mode is set whatever the umask.
void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644);
std::optional<std::string> ReadFile(const std::string& path);

}  // namespace testsupport

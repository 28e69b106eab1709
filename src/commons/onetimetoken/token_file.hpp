// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/onetimetoken/token_store.hpp"
#include "commons/util/error.hpp"
#include "commons/util/unique_fd.hpp"

namespace commons {

// Opens (creating it with mode when missing) a file of used ids for a TokenStore: read-write,
// close-on-exec, never on a standard descriptor, where a process started with standard output
// closed would have its output written over the recorded ids. Error: "open PATH: description".
Result<UniqueFd> OpenTokenFile(const std::string& path, mode_t mode);

// The ids recorded in the file at path, read without writing or locking it (a first look, as
// TokenStore's own); a missing file holds none. Errors: "open PATH: ...", the store's.
Result<std::vector<std::string>> ReadTokenFileIfAny(const std::string& path);

// Opens path with flags (close-on-exec added), first creating it with mode when it is missing.
// A file this creates as root is made root's, user and group: a setuid login host runs with
// its caller's group, which a new file would take otherwise. Should that fail, the new file is
// removed again. A new file's name is synced into its directory. Errors: "open PATH:
// description", "chown PATH: description", the directory sync's.
Result<UniqueFd> OpenCreatingAsRoot(const std::string& path, int flags, mode_t mode);

// The store in the file at path, opened (made with mode) by the first Spend and kept for
// the next: a verdict that spends no id leaves no file behind. Errors: OpenTokenFile's and
// the store's.
class TokenFileOnUse final : public OneTimeIds {
 public:
  TokenFileOnUse(std::string path, mode_t mode) : path_(std::move(path)), mode_(mode) {}
  Result<bool> Spend(std::string_view id) override;

 private:
  std::string path_;
  mode_t mode_;
  UniqueFd file_;
  std::optional<TokenStore> store_;
};

}  // namespace commons

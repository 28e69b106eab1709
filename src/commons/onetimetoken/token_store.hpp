// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/onetimetoken/one_time_ids.hpp"
#include "commons/util/error.hpp"
#include "commons/util/unique_fd.hpp"

namespace commons {

// Longest token file line, carriage return included, that fits with its LF in 64 KiB.
inline constexpr std::size_t kMaxTokenLineBytes = 65'535;

// A token (or jti) that a store line holds and reads back as the same: no LF, no carriage
// return at its end, within the line bound. The store refuses any other.
bool FitsOnOneLine(std::string_view token);

// How long a login waits for the store's lock, which another login holds while it records a
// token: a login stuck there must not hang every other one.
inline constexpr std::chrono::milliseconds kTokenStoreLockWait{5'000};

// The used one-time tokens, in memory and in the token file (one token per line, LF ended).
// The store does not own the file descriptor it is made with.
//
// Logins run in separate processes that share the file, so the store never trusts its own
// copy of the list: each IsValid holds an exclusive lock from reading the file to recording the
// token, and nothing else takes it. The lock is taken on "<token file>.lock" (mode 0600) beside
// it, never on the token file itself, which anyone may read and so lock. Under the lock, a
// token file that another file has replaced at its path is opened again (the store then owns
// that descriptor), so that no token is recorded into a file nobody reads. A record counts only
// once it is synced, and no step of a save can leave a token that was already on disk out of
// the file, even when cut short by a crash or a full disk.
class TokenStore final : public OneTimeIds {
 public:
  // store: the open token file (read-write, not O_APPEND), positioned at its start.
  static Result<TokenStore> NewTokenStore(int store);

  // true: the token was fresh and is now recorded (in the list and durably in the file);
  // false: used before; an error: fresh, but recording failed ("error when saving token store : %v"),
  // or "token cannot be stored" (nothing written) for a token that holds an LF, ends in a
  // carriage return or is longer than a line may be: it could never be read back as the same
  // line, so it would stay fresh forever, or make the whole file unreadable.
  Result<bool> IsValid(std::string_view token);
  Result<bool> Spend(std::string_view id) override { return IsValid(id); }

  // The same for several tokens under one lock and one save: how many were fresh. Nothing is
  // written when none is, or when any of them cannot be stored.
  Result<std::size_t> RecordAll(const std::vector<std::string>& tokens);

  const std::vector<std::string>& Tokens() const { return Tokens_; }

 private:
  TokenStore(int store, std::string name) : store_(store), name_(std::move(name)) {}
  void adoptFileLines(std::vector<std::string> lines);
  Result<std::string> readUnderLock();
  Status followReplacedFile();

  std::vector<std::string> Tokens_;
  // Tokens whose save failed: not on disk, yet used as far as this store is concerned.
  std::vector<std::string> unsaved_;
  int store_;
  UniqueFd reopened_;  // the token file opened again at its path, once it was replaced
  std::string name_;   // the file's path, for error texts and for finding a replacement
};

}  // namespace commons

#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "commons/util/error.hpp"

namespace commons {

// The used one-time tokens, in memory and in the token file (one token per line, LF ended).
// The store does not own the file descriptor.
class TokenStore {
 public:
  // store: the open token file (read-write), positioned at its start.
  static Result<TokenStore> NewTokenStore(int store);

  // true: the token was fresh and is now recorded (in the list and durably in the file);
  // false: used before; an error: fresh, but recording failed ("error when saving token store : %v").
  Result<bool> IsValid(std::string_view token);

  const std::vector<std::string>& Tokens() const { return Tokens_; }

 private:
  explicit TokenStore(int store) : store_(store) {}
  std::vector<std::string> Tokens_;
  int store_;
};

}  // namespace commons

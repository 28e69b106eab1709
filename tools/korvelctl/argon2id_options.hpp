// SPDX-License-Identifier: Apache-2.0
#pragma once
// What sign-auth's --argon2id and its cost options write: the slow, salted digest of the
// password in place of the fast one (commons/crypto/argon2id.hpp).
#include <optional>
#include <string>
#include <string_view>

#include "commons/crypto/argon2id.hpp"
#include "commons/util/error.hpp"

namespace korvelctl {

struct Argon2idOptions {
  bool chosen = false;                // --argon2id
  std::optional<std::string> memory;  // --argon2id-memory MIB
  std::optional<std::string> passes;  // --argon2id-passes N
  std::optional<std::string> lanes;   // --argon2id-lanes N
};

// The cost to write, none without --argon2id; an error (a usage error) for a value that is no
// plain number, a cost option without --argon2id, or a cost the machines would refuse.
commons::Result<std::optional<commons::Argon2idCost>> Argon2idCostFromOptions(const Argon2idOptions& options);

// {"username":...,"argon2id":...,"token":...}
std::string Argon2idAuthPayloadText(std::string_view username, std::string_view phc, std::string_view token);

}  // namespace korvelctl

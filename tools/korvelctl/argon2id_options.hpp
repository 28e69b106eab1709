// SPDX-License-Identifier: Apache-2.0
#pragma once
// What sign-auth's --argon2id and its cost options write: the slow, salted digest of the
// password in place of the fast one (commons/crypto/argon2id.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commons/crypto/argon2id.hpp"
#include "commons/util/error.hpp"
#include "given.hpp"

namespace korvelctl {

// A cost option's value: 1 to 9999 in plain digits (every bound lies far below). Error:
// "--argon2id-memory takes a whole number, not 64M".
commons::Result<std::uint32_t> ReadArgon2idCount(std::string_view option, std::string_view text);

struct Argon2idOptions {
  bool chosen = false;          // --argon2id
  Given<std::uint32_t> memory;  // --argon2id-memory MIB
  Given<std::uint32_t> passes;  // --argon2id-passes N
  Given<std::uint32_t> lanes;   // --argon2id-lanes N
};

// The cost to write, none without --argon2id; an error (a usage error) for a cost option
// without --argon2id, a value that is no plain number, or a cost the machines would refuse.
commons::Result<std::optional<commons::Argon2idCost>> Argon2idCostFromOptions(const Argon2idOptions& options);

// {"username":...,"argon2id":...,"token":...}
std::string Argon2idAuthPayloadText(std::string_view username, std::string_view phc, std::string_view token);

}  // namespace korvelctl

// SPDX-License-Identifier: Apache-2.0
#pragma once
// A verified payload read once for all that its verdict asks of it: the payload's own record,
// its claims and, for an authorization, how it proves the password. Each part is as its own
// decoder would give it alone (DecodeCommandPayload, DecodeAuthPayload, DecodeClaims,
// DecodeArgon2idMember), type errors and all, so that the refusals and their order stay the
// same; the text is gone through once rather than once per part.
#include <optional>
#include <string>
#include <string_view>

#include "commons/json/record_decoder.hpp"
#include "commons/stick/envelope.hpp"
#include "commons/verdict/claims.hpp"

namespace commons {

struct CommandRead {
  Decoded<OrvanCommandPayload> record;
  Decoded<Claims> claims;
};

struct AuthorizationRead {
  Decoded<OrvanAuthPayload> record;
  Decoded<Claims> claims;
  Decoded<std::optional<std::string>> argon2id;
  bool sha256Member = false;  // a member names "sha256", whatever its value
};

CommandRead ReadCommand(std::string_view payload);
AuthorizationRead ReadAuthorization(std::string_view payload);

}  // namespace commons

// SPDX-License-Identifier: Apache-2.0
#pragma once
// A command's verdict: the signer found once among the trusted keys (a key that may sign
// commands, not revoked), the payload read once for its record and its claims, the claims
// checked here and now, then its "jti" spent. The daemon logs each step from what the verdict
// found, so the verdict hands back how far it got as well as whether the command may run.
#include <optional>
#include <string>

#include "commons/onetimetoken/one_time_ids.hpp"
#include "commons/stick/envelope.hpp"
#include "commons/util/error.hpp"
#include "commons/verdict/claims.hpp"
#include "commons/verdict/keyring.hpp"

namespace commons {

struct CommandVerdict {
  // Why no trusted key signed it (the main key's verdict; refusedKey names a key that verified
  // but may not sign commands, or is revoked); when unset, signer is.
  std::optional<NoSigner> noSigner;
  std::optional<Signer> signer;
  // The payload, once it was read: "impossible to parse payload : ERROR" when it could not be.
  Result<OrvanCommandPayload> payload = Fail("not judged");
  // Its "jti", once the claims let it be judged here, also when it was run before.
  std::optional<std::string> jti;
  // None: the command may run now. Else the refusal: the claims' (claims.hpp), "command already
  // run", "command refused : error when recording jti : ERROR".
  Status admitted = Fail("not judged");
};

// The jti is spent last, so that a command refused for anything else never uses it up, and
// before anything of the command starts: a crash after it costs that run, never runs it twice.
CommandVerdict JudgeCommand(const OrvanJson& envelope, const TrustedKeys& keys, OneTimeIds& jtis, const Here& here);

}  // namespace commons

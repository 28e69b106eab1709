// SPDX-License-Identifier: Apache-2.0
#pragma once
// An authorization's verdict: the signer found once among the trusted keys, then the checks of
// its payload under that key (OrvanJson::IsOkForAuth), read once, the one-time token last.
#include <string>
#include <string_view>

#include "commons/crypto/public_key.hpp"
#include "commons/onetimetoken/one_time_ids.hpp"
#include "commons/stick/envelope.hpp"
#include "commons/util/error.hpp"
#include "commons/verdict/claims.hpp"
#include "commons/verdict/keyring.hpp"

namespace commons {

// The fingerprint of the key that signed an accepted authorization; empty without a keyring and
// without revocations, where there is only one key to name. With a keyring, a key that verified but may not
// sign logins, or is revoked, refuses it as unsigned: "json signature mismatch : key FINGERPRINT
// is for commands only" (or "... is revoked"); a key the envelope names may be the only one tried, though the
// main key would verify it. Other refusals are IsOkForAuth's, in its order.
Result<std::string> JudgeAuthorization(const OrvanJson& envelope, const TrustedKeys& keys, OneTimeIds& tokens,
                                       std::string_view username, std::string_view pwd, const Here& here);

// The same short of a login: no user name or password to check, so neither is. What the key
// holder's tool tells of an authorization ("would accept it now, with the user's password").
Result<std::string> JudgeAuthorizationShortOfLogin(const OrvanJson& envelope, const TrustedKeys& keys,
                                                   OneTimeIds& tokens, const Here& here);

}  // namespace commons

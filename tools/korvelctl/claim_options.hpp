// SPDX-License-Identifier: Apache-2.0
#pragma once
// What binds an envelope the key holder signs: --for, --expires, --not-before and --once
// become the payload's claims (commons/verdict/claims.hpp), and verify puts them in plain words.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/verdict/claims.hpp"
#include "commons/util/error.hpp"

namespace korvelctl {

struct ClaimOptions {
  std::vector<std::string> forIds;       // --for, as often as given
  std::optional<std::string> expires;    // --expires
  std::optional<std::string> notBefore;  // --not-before
  bool once = false;                     // --once
};

// A time as the options take it, relative to now: a duration of whole units ("90s", "30m",
// "24h", "7d", "2w", or several, "1d12h") from now, or an RFC 3339 time in whole seconds
// ("2027-01-31T00:00:00Z", "2027-01-31 01:00:00+01:00").
commons::Result<std::int64_t> ParseWhen(std::string_view text, std::int64_t now);

// The claims the options ask for, at time now, and "iat", now; machine identities are written
// in lower case.
commons::Result<commons::Claims> ClaimsFromOptions(const ClaimOptions& options, std::int64_t now);

// Whether the claims bind the envelope to anything ("iat" binds nothing by itself).
bool HasClaims(const commons::Claims& claims);

// A payload object's text with the claims' members ("iat" among them) added before its
// closing brace, and nothing changed without any.
std::string WithClaims(std::string payload, const commons::Claims& claims);

// A fresh command id: 16 random bytes, base64url.
commons::Result<std::string> NewJti();

// "2027-01-31T00:00:00Z".
std::string Rfc3339(std::int64_t secondsSinceEpoch);

// verify's lines for the claims, none for none.
std::vector<std::string> DescribeClaims(const commons::Claims& claims);

}  // namespace korvelctl

// SPDX-License-Identifier: Apache-2.0
#pragma once
// What binds an envelope the key holder signs: --for, --expires, --not-before and --once
// become the payload's claims (commons/verdict/claims.hpp), and verify puts them in plain words.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/util/error.hpp"
#include "commons/verdict/claims.hpp"
#include "given.hpp"

namespace korvelctl {

// A time as the options take it: a duration of whole units ("90s", "30m", "24h", "7d", "2w",
// or several, "1d12h") from now, or an RFC 3339 time in whole seconds ("2027-01-31T00:00:00Z",
// "2027-01-31 01:00:00+01:00"). Read when the command line is; a duration becomes a time only
// at the now of the claims it goes into, the same now as their "iat".
struct When {
  std::string text;          // as given, for the errors that name it
  std::int64_t seconds = 0;  // the duration, or the time since the epoch
  bool fromNow = false;
};

// A machine identity or key fingerprint as given, with its hexadecimal letters in lower case,
// as the machines write them; other characters stay as they are.
std::string LowerHex(std::string_view text);

// Error: "not a duration (24h, 7d) nor an RFC 3339 time in whole seconds (...)".
commons::Result<When> ReadWhen(std::string_view text);

// The time a When names at now. Error: "outside 1970 to 9999".
commons::Result<std::int64_t> WhenAt(const When& when, std::int64_t now);

// ReadWhen, then WhenAt.
commons::Result<std::int64_t> ParseWhen(std::string_view text, std::int64_t now);

// ReadWhen for the option named, whose errors name the option and its text
// ("--expires 5x: not a duration ...").
commons::Result<When> ReadWhenOption(std::string_view option, std::string_view text);

struct ClaimOptions {
  std::vector<std::string> forIds;  // --for, as often as given
  Given<When> expires;              // --expires
  Given<When> notBefore;            // --not-before
  bool once = false;                // --once
};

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

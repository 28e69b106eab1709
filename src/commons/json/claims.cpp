// SPDX-License-Identifier: Apache-2.0
#include "commons/json/claims.hpp"

#include <time.h>

#include <algorithm>
#include <utility>

#include "commons/crypto/machine_id.hpp"
#include "commons/json/record_decoder.hpp"
#include "commons/util/format.hpp"

namespace commons {

namespace {

// The std::unexpected return converts to both Status and Result<Claims>, so CheckClaims and
// AcceptClaims build their refusals through the same helper.
std::unexpected<Error> refused(PayloadKind kind, std::string_view why) {
  return Fail(Format("%s %s", ClaimNoun(kind), why));
}

Status checkAudience(const std::vector<std::string>& audience, const Here& here, PayloadKind kind) {
  // An empty list names no machine, so this one is not named either: no need to ask.
  if (audience.empty()) return refused(kind, "not for this machine");
  Result<std::string> identity = here.machineIdentity();
  if (!identity) return refused(kind, Format("refused : machine identity unknown : %s", identity.error()));
  // Compared byte for byte: the key holder's tool writes identities exactly as printed.
  if (std::find(audience.begin(), audience.end(), *identity) == audience.end())
    return refused(kind, "not for this machine");
  return {};
}

}  // namespace

std::string_view ClaimNoun(PayloadKind kind) { return kind == PayloadKind::Command ? "command" : "authorization"; }

Decoded<Claims> DecodeClaims(std::string_view payload, PayloadKind kind) {
  Claims claims;
  const JsonField fields[] = {
      {"aud", PresentTextList{&claims.Aud}},
      {"nbf", PresentInteger{&claims.Nbf, 0, kMaxNumericDate}},
      {"exp", PresentInteger{&claims.Exp, 0, kMaxNumericDate}},
      {"jti", PresentText{&claims.Jti}},
  };
  // An authorization drops the last table entry, leaving three of the four, so "jti" must stay
  // last and any claim shared by both kinds goes before it.
  const std::size_t count = kind == PayloadKind::Command ? std::size(fields) : std::size(fields) - 1;
  Result<DecodeOutcome> outcome = DecodeRecord(payload, "claims", std::span(fields, count));
  if (!outcome) return {std::nullopt, std::move(outcome.error())};
  // Unlike the envelope decoders, the literal null gives a value here: claims with nothing set,
  // which CheckClaims then accepts as bound to nothing.
  if (outcome->isNull) return {Claims{}, std::nullopt};
  return {std::move(claims), std::move(outcome->typeError)};
}

Here ThisMachineNow(std::string machineIdFile) {
  // The clock is read once, now, while the identity is read only when the function is called. The
  // lambda owns its copy of the path, so a Here may outlive the argument.
  return Here{static_cast<std::int64_t>(::time(nullptr)),
              [path = std::move(machineIdFile)] { return ReadMachineIdentity(path); }};
}

Status CheckClaims(const Claims& claims, const Here& here, PayloadKind kind) {
  // Only an absent "aud" skips this step; a present but empty list goes in and is refused.
  if (claims.Aud)
    if (auto named = checkAudience(*claims.Aud, here, kind); !named) return named;
  // Without time claims the clock is not looked at, so a machine whose clock was never set can
  // still accept such a payload.
  if (!claims.Nbf && !claims.Exp) return {};
  // Refused rather than judged: an unset clock would pass every expiry and fail every start.
  if (here.now < kClockSetSince) return refused(kind, "refused : clock not set");
  if (claims.Nbf && here.now < *claims.Nbf) return refused(kind, "not yet valid");
  // The window is half open: with nbf 1700000000 and exp 1700000060, the seconds ending in 000 to
  // 059 pass and 060 is expired. Equal bounds let no second pass.
  if (claims.Exp && here.now >= *claims.Exp) return refused(kind, "expired");
  return {};
}

Result<Claims> AcceptClaims(std::string_view payload, PayloadKind kind, const Here& here) {
  Decoded<Claims> decoded = DecodeClaims(payload, kind);
  // The error is tested before the value, since a type error can come with partly filled claims
  // that must not be judged.
  if (decoded.error) return refused(kind, Format("refused : impossible to parse claims : %s", *decoded.error));
  Claims claims = std::move(decoded.value).value_or(Claims{});
  if (auto checked = CheckClaims(claims, here, kind); !checked) return std::unexpected(checked.error());
  return claims;
}

}  // namespace commons

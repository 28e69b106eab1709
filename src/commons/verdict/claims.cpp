// SPDX-License-Identifier: Apache-2.0
#include "commons/verdict/claims.hpp"

#include <time.h>

#include <algorithm>
#include <utility>

#include "commons/config/config.hpp"
#include "commons/crypto/machine_id.hpp"
#include "commons/json/record_decoder.hpp"
#include "commons/util/format.hpp"

namespace commons {

namespace {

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

// In the order the checks take them, so that the first missing one is named.
Status checkRequired(const Claims& claims, const RequiredClaims& required, PayloadKind kind) {
  if (required.unknown) return refused(kind, Format("refused : unknown required claim %s", *required.unknown));
  if (required.Aud && !claims.Aud) return refused(kind, "refused : required claim aud missing");
  if (required.Exp && !claims.Exp) return refused(kind, "refused : required claim exp missing");
  if (required.Jti && kind == PayloadKind::Command && !claims.Jti)
    return refused(kind, "refused : required claim jti missing");
  return {};
}

void requireOne(RequiredClaims& required, std::string_view name) {
  if (name == "aud") required.Aud = true;
  else if (name == "exp") required.Exp = true;
  else if (name == "jti") required.Jti = true;
  else if (!required.unknown) required.unknown = std::string(name);
}

}  // namespace

RequiredClaims ParseRequiredClaims(std::string_view list) {
  RequiredClaims required;
  for (std::string_view name : ListItems(list)) requireOne(required, name);
  return required;
}

std::string_view ClaimNoun(PayloadKind kind) { return kind == PayloadKind::Command ? "command" : "authorization"; }

std::vector<JsonField> ClaimFields(Claims& claims, PayloadKind kind) {
  std::vector<JsonField> fields = {
      {"aud", PresentTextList{&claims.Aud}},
      {"nbf", PresentInteger{&claims.Nbf, 0, kMaxNumericDate}},
      {"exp", PresentInteger{&claims.Exp, 0, kMaxNumericDate}},
      {"iat", PresentInteger{&claims.Iat, 0, kMaxNumericDate}},
  };
  if (kind == PayloadKind::Command) fields.push_back({"jti", PresentText{&claims.Jti}});
  return fields;
}

Decoded<Claims> DecodeClaims(std::string_view payload, PayloadKind kind) {
  Claims claims;
  const auto fields = ClaimFields(claims, kind);
  Result<DecodeOutcome> outcome = DecodeRecord(payload, kClaimsName, fields);
  return ToDecodedOrEmpty(std::move(claims), std::move(outcome));
}

Here ThisMachineNow(std::string machineIdFile) {
  return Here{static_cast<std::int64_t>(::time(nullptr)),
              [path = std::move(machineIdFile)] { return ReadMachineIdentity(path); }};
}

Status CheckClaims(const Claims& claims, const Here& here, PayloadKind kind) {
  if (auto demanded = checkRequired(claims, here.required, kind); !demanded) return demanded;
  if (claims.Aud)
    if (auto named = checkAudience(*claims.Aud, here, kind); !named) return named;
  if (!claims.Nbf && !claims.Exp) return {};
  // Refused rather than judged: an unset clock would pass every expiry and fail every start.
  if (here.now < kClockSetSince) return refused(kind, "refused : clock not set");
  // A clock wound back behind what this machine has already seen would revive what expired.
  if (here.now < here.floor) return refused(kind, "refused : clock behind");
  if (claims.Nbf && here.now < *claims.Nbf) return refused(kind, "not yet valid");
  if (claims.Exp && here.now >= *claims.Exp) return refused(kind, "expired");
  return {};
}

void NoteAccepted(const Here& here, const Claims& claims) {
  if (here.noteIssuedAt && claims.Iat) here.noteIssuedAt(*claims.Iat);
}

Result<Claims> AcceptClaims(std::string_view payload, PayloadKind kind, const Here& here) {
  return AcceptClaims(DecodeClaims(payload, kind), kind, here);
}

Result<Claims> AcceptClaims(Decoded<Claims> decoded, PayloadKind kind, const Here& here) {
  if (decoded.error) return refused(kind, Format("refused : impossible to parse claims : %s", *decoded.error));
  Claims claims = std::move(decoded.value).value_or(Claims{});
  if (auto checked = CheckClaims(claims, here, kind); !checked) return std::unexpected(checked.error());
  return claims;
}

}  // namespace commons

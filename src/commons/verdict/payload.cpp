// SPDX-License-Identifier: Apache-2.0
#include "commons/verdict/payload.hpp"

#include <utility>

#include "commons/verdict/password_check.hpp"

namespace commons {

namespace {

// A syntax error is every part's, as each decoder alone would have met it.
Result<DecodeOutcome> outcomeOf(const Status& read, DecodeOutcome outcome) {
  if (!read) return std::unexpected(read.error());
  return outcome;
}

}  // namespace

CommandRead ReadCommand(std::string_view payload) {
  OrvanCommandPayload record;
  Claims claims;
  const auto recordFields = CommandPayloadFields(record);
  const auto claimFields = ClaimFields(claims, PayloadKind::Command);
  DecodeOutcome recordOutcome, claimsOutcome;
  const RecordFields records[] = {{kCommandPayloadName, recordFields, &recordOutcome},
                                  {kClaimsName, claimFields, &claimsOutcome}};
  const Status read = DecodeRecords(payload, records);
  return {ToDecoded(std::move(record), outcomeOf(read, std::move(recordOutcome))),
          ToDecodedOrEmpty(std::move(claims), outcomeOf(read, std::move(claimsOutcome)))};
}

AuthorizationRead ReadAuthorization(std::string_view payload) {
  OrvanAuthPayload record;
  Claims claims;
  std::optional<std::string> phc;
  bool sha256Member = false;
  const auto recordFields = AuthPayloadFields(record, &sha256Member);
  const auto claimFields = ClaimFields(claims, PayloadKind::Auth);
  const JsonField phcField[] = {Argon2idField(phc)};
  DecodeOutcome recordOutcome, claimsOutcome, phcOutcome;
  const RecordFields records[] = {{kAuthPayloadName, recordFields, &recordOutcome},
                                  {kClaimsName, claimFields, &claimsOutcome},
                                  {kAuthPayloadName, phcField, &phcOutcome}};
  const Status read = DecodeRecords(payload, records);
  return {ToDecoded(std::move(record), outcomeOf(read, std::move(recordOutcome))),
          ToDecodedOrEmpty(std::move(claims), outcomeOf(read, std::move(claimsOutcome))),
          ToDecodedOrEmpty(std::move(phc), outcomeOf(read, std::move(phcOutcome))), sha256Member};
}

}  // namespace commons

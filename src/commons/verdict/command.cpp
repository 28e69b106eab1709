// SPDX-License-Identifier: Apache-2.0
#include "commons/verdict/command.hpp"

#include <utility>

#include "commons/util/format.hpp"
#include "commons/verdict/payload.hpp"

namespace commons {

namespace {

Status spendJti(OneTimeIds& jtis, const std::string& jti) {
  Result<bool> fresh = jtis.Spend(jti);
  if (!fresh) return Fail(Format("command refused : error when recording jti : %s", fresh.error()));
  if (!*fresh) return Fail("command already run");
  return {};
}

void admit(CommandVerdict& verdict, Decoded<Claims> decoded, OneTimeIds& jtis, const Here& here) {
  auto claims = AcceptClaims(std::move(decoded), PayloadKind::Command, here);
  if (!claims) {
    verdict.admitted = std::unexpected(claims.error());
    return;
  }
  verdict.jti = claims->Jti;
  if (claims->Jti)
    if (verdict.admitted = spendJti(jtis, *claims->Jti); !verdict.admitted) return;
  NoteAccepted(here, *claims);
  verdict.admitted = {};
}

}  // namespace

CommandVerdict JudgeCommand(const OrvanJson& envelope, const TrustedKeys& keys, OneTimeIds& jtis, const Here& here) {
  CommandVerdict verdict;
  auto signer = FindSigner(envelope, keys.main, keys.keyring, {KeyRole::Commands, keys.revoked});
  if (!signer) {
    verdict.noSigner = std::move(signer.error());
    return verdict;
  }
  verdict.signer = std::move(*signer);
  CommandRead read = ReadCommand(envelope.Payload);
  if (read.record.error) {
    verdict.payload = Fail(Format("impossible to parse payload : %s", *read.record.error));
    return verdict;
  }
  verdict.payload = std::move(read.record.value).value_or(OrvanCommandPayload{});
  admit(verdict, std::move(read.claims), jtis, here);
  return verdict;
}

}  // namespace commons

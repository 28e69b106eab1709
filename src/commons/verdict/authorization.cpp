// SPDX-License-Identifier: Apache-2.0
#include "commons/verdict/authorization.hpp"

#include "commons/crypto/signature.hpp"
#include "commons/verdict/claims.hpp"
#include "commons/stick/envelope.hpp"
#include "commons/verdict/password_check.hpp"
#include "commons/onetimetoken/token_store.hpp"
#include "commons/util/format.hpp"

namespace commons {

namespace {

// The payload's checks, for a signature already verified.
Status acceptSigned(const OrvanJson& envelope, TokenStore& tokenStore, std::string_view username, std::string_view pwd,
                    const Here& here) {
  const std::string& payload = envelope.Payload;
  Decoded<OrvanAuthPayload> decoded = DecodeAuthPayload(payload);
  if (decoded.error) return Fail(Format("impossible to parse payload as auth payload : %v", *decoded.error));
  // The literal null decodes to nothing: an authorization with every field empty.
  const OrvanAuthPayload auth = decoded.value.value_or(OrvanAuthPayload{});
  auto bound = AcceptClaims(payload, PayloadKind::Auth, here);
  if (!bound) return std::unexpected(bound.error());

  if (auth.Username != username) return Fail("username mismatch");
  if (auto password = CheckPassword(payload, auth.Sha256, pwd); !password) return password;

  // Last, so that an attempt that fails any other check never uses up the token.
  Result<bool> fresh = tokenStore.IsValid(auth.Token);
  if (!fresh) return std::unexpected(fresh.error());
  if (!*fresh) return Fail("token already used");
  NoteAccepted(here, *bound);
  return {};
}

}  // namespace

Status OrvanJson::IsOkForAuth(const PublicKey& pubKey, TokenStore& tokenStore, std::string_view username,
                              std::string_view pwd) const {
  return IsOkForAuth(pubKey, tokenStore, username, pwd, ThisMachineNow());
}

Status OrvanJson::IsOkForAuth(const PublicKey& pubKey, TokenStore& tokenStore, std::string_view username,
                              std::string_view pwd, const Here& here) const {
  // The verifier's reason stays here: a forger learns nothing from the answer.
  if (!CheckSign(pubKey)) return Fail("json signature mismatch");
  return acceptSigned(*this, tokenStore, username, pwd, here);
}

Result<std::string> JudgeAuthorization(const OrvanJson& envelope, const TrustedKeys& keys, TokenStore& tokenStore,
                                       std::string_view username, std::string_view pwd, const Here& here) {
  if (keys.keyring.empty() && (keys.revoked == nullptr || keys.revoked->empty())) {
    if (auto verdict = envelope.IsOkForAuth(keys.main, tokenStore, username, pwd, here); !verdict)
      return std::unexpected(verdict.error());
    return std::string();
  }
  auto found = FindSigner(envelope, keys.main, keys.keyring, {KeyRole::Logins, keys.revoked});
  if (!found) {
    // The verifier's reason stays here, as IsOkForAuth keeps it.
    const auto& refused = found.error().refusedKey;
    return Fail(refused ? "json signature mismatch : " + *refused : "json signature mismatch");
  }
  if (auto verdict = acceptSigned(envelope, tokenStore, username, pwd, here); !verdict)
    return std::unexpected(verdict.error());
  return std::move(found->fingerprint);
}

}  // namespace commons

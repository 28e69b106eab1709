// SPDX-License-Identifier: Apache-2.0
#include "commons/verdict/authorization.hpp"

#include "commons/crypto/signature.hpp"
#include "commons/onetimetoken/token_store.hpp"
#include "commons/util/format.hpp"
#include "commons/verdict/password_check.hpp"
#include "commons/verdict/payload.hpp"

namespace commons {

namespace {

struct Login {
  std::string_view username;
  std::string_view pwd;
};

// The payload's checks, for a signature already verified; without a login, all but its own.
Status acceptSigned(const OrvanJson& envelope, OneTimeIds& tokens, const Login* login, const Here& here) {
  AuthorizationRead read = ReadAuthorization(envelope.Payload);
  if (read.record.error) return Fail(Format("impossible to parse payload as auth payload : %v", *read.record.error));
  // The literal null decodes to nothing: an authorization with every field empty.
  const OrvanAuthPayload auth = read.record.value.value_or(OrvanAuthPayload{});
  auto bound = AcceptClaims(std::move(read.claims), PayloadKind::Auth, here);
  if (!bound) return std::unexpected(bound.error());

  if (login) {
    if (auth.Username != login->username) return Fail("username mismatch");
    if (auto password = CheckPassword(read, login->pwd); !password) return password;
  }

  // Last, so that an attempt that fails any other check never uses up the token.
  Result<bool> fresh = tokens.Spend(auth.Token);
  if (!fresh) return std::unexpected(fresh.error());
  if (!*fresh) return Fail("token already used");
  NoteAccepted(here, *bound);
  return {};
}

Result<std::string> judge(const OrvanJson& envelope, const TrustedKeys& keys, OneTimeIds& tokens, const Login* login,
                          const Here& here) {
  auto found = FindSigner(envelope, keys.main, keys.keyring, {KeyRole::Logins, keys.revoked});
  if (!found) {
    // The verifier's reason stays here: a forger learns nothing from the answer.
    const auto& refused = found.error().refusedKey;
    return Fail(refused ? "json signature mismatch : " + *refused : "json signature mismatch");
  }
  if (auto verdict = acceptSigned(envelope, tokens, login, here); !verdict) return std::unexpected(verdict.error());
  return std::move(found->fingerprint);
}

}  // namespace

Status OrvanJson::IsOkForAuth(const PublicKey& pubKey, TokenStore& tokenStore, std::string_view username,
                              std::string_view pwd) const {
  return IsOkForAuth(pubKey, tokenStore, username, pwd, ThisMachineNow());
}

Status OrvanJson::IsOkForAuth(const PublicKey& pubKey, TokenStore& tokenStore, std::string_view username,
                              std::string_view pwd, const Here& here) const {
  const std::vector<KeyringKey> none;
  const Login login{username, pwd};
  if (auto verdict = judge(*this, {pubKey, none}, tokenStore, &login, here); !verdict)
    return std::unexpected(verdict.error());
  return {};
}

Result<std::string> JudgeAuthorization(const OrvanJson& envelope, const TrustedKeys& keys, OneTimeIds& tokens,
                                       std::string_view username, std::string_view pwd, const Here& here) {
  const Login login{username, pwd};
  return judge(envelope, keys, tokens, &login, here);
}

Result<std::string> JudgeAuthorizationShortOfLogin(const OrvanJson& envelope, const TrustedKeys& keys,
                                                   OneTimeIds& tokens, const Here& here) {
  return judge(envelope, keys, tokens, nullptr, here);
}

}  // namespace commons

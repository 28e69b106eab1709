// SPDX-License-Identifier: Apache-2.0
#include "commons/verdict/password_check.hpp"

#include <openssl/crypto.h>

#include "commons/crypto/argon2id.hpp"
#include "commons/crypto/signature.hpp"
#include "commons/json/record_decoder.hpp"
#include "commons/util/format.hpp"
#include "commons/verdict/payload.hpp"

namespace commons {

namespace {

// The digest of the typed password is compared without an early exit, so that the time taken
// tells nothing about how much of it matched. Its length is public: always 43 characters.
bool sameDigest(std::string_view typed, std::string_view expected) {
  return typed.size() == expected.size() && CRYPTO_memcmp(typed.data(), expected.data(), typed.size()) == 0;
}

Status checkSha256(std::string_view sha256, std::string_view pwd) {
  // A digest that could not be computed is empty and must never match an empty "sha256". It
  // is wiped before its memory is freed: it is as good as the password to an offline guesser.
  std::string typed = sha256_B64(pwd);
  const bool same = !typed.empty() && sameDigest(typed, sha256);
  OPENSSL_cleanse(typed.data(), typed.size());
  if (!same) return Fail("password mismatch");
  return {};
}

// Any "sha256" member counts, even null or of another type: only its absence lets the
// slow digest stand alone.
Status checkArgon2id(bool sha256Member, std::string_view phc, std::string_view pwd) {
  if (sha256Member) return Fail("argon2id refused : sha256 present too");
  Result<bool> same = VerifyArgon2id(phc, pwd);
  if (!same) return Fail(Format("argon2id refused : %s", same.error()));
  if (!*same) return Fail("password mismatch");
  return {};
}

}  // namespace

JsonField Argon2idField(std::optional<std::string>& phc) { return {"argon2id", PresentText{&phc}}; }

Decoded<std::optional<std::string>> DecodeArgon2idMember(std::string_view payload) {
  std::optional<std::string> phc;
  const JsonField fields[] = {Argon2idField(phc)};
  Result<DecodeOutcome> outcome = DecodeRecord(payload, kAuthPayloadName, fields);
  return ToDecodedOrEmpty(std::move(phc), std::move(outcome));
}

Status CheckPassword(const AuthorizationRead& read, std::string_view pwd) {
  const auto& argon2id = read.argon2id;
  if (argon2id.error) return Fail(Format("impossible to parse payload as auth payload : %v", *argon2id.error));
  const std::string sha256 = read.record.value ? read.record.value->Sha256 : std::string();
  if (!argon2id.value || !*argon2id.value) return checkSha256(sha256, pwd);
  return checkArgon2id(read.sha256Member, **argon2id.value, pwd);
}

Status CheckPassword(std::string_view payload, std::string_view sha256, std::string_view pwd) {
  AuthorizationRead read = ReadAuthorization(payload);
  read.record.value = OrvanAuthPayload{.Username = {}, .Sha256 = std::string(sha256), .Token = {}};
  return CheckPassword(read, pwd);
}

}  // namespace commons

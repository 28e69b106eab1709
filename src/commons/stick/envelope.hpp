// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/crypto/public_key.hpp"
#include "commons/json/record_decoder.hpp"
#include "commons/util/error.hpp"
#include "commons/util/file.hpp"

namespace commons {

class TokenStore;
struct Here;

struct OrvanCommandPayload {
  std::string Command;
  std::vector<std::string> Args;
  friend bool operator==(const OrvanCommandPayload&, const OrvanCommandPayload&) = default;
};

struct OrvanAuthPayload {
  std::string Username;
  std::string Sha256;
  std::string Token;
  friend bool operator==(const OrvanAuthPayload&, const OrvanAuthPayload&) = default;
};

// The signed envelope: the payload text (unescaped) and its base64url signature text. Beside
// them, outside what is signed, "kid": the fingerprint of the key that signed (as JWS names
// its key), which tells the machines the one key to try; empty when absent.
struct OrvanJson {
  std::string Payload;
  std::string Sign;
  std::string Kid = {};
  friend bool operator==(const OrvanJson&, const OrvanJson&) = default;

  // None when Sign is a valid ES512 signature of Payload under pubKey.
  Status CheckSign(const PublicKey& pubKey) const;

  // Error: "impossible to parse payload : %s".
  Result<OrvanCommandPayload> GetCommandPayload() const;

  // Signature, claims (claims.hpp), user name, password digest, then the one-time token
  // (recorded when fresh). The claims are checked against here, by default this machine now.
  Status IsOkForAuth(const PublicKey& pubKey, TokenStore& tokenStore, std::string_view username,
                     std::string_view pwd) const;
  Status IsOkForAuth(const PublicKey& pubKey, TokenStore& tokenStore, std::string_view username, std::string_view pwd,
                     const Here& here) const;
};

// Largest envelope file LoadJson reads; real ones are a few hundred bytes.
inline constexpr std::size_t kMaxEnvelopeBytes = 1 << 20;

// {"payload": ..., "sign": ..., "kid": ...} followed by a line end; "kid", the signer's
// fingerprint, lies outside the signed payload and is left out when empty.
std::string EnvelopeText(std::string_view payload, std::string_view rawSignature, std::string_view kid = {});

// Takes ownership of the stream and closes it on every path.
Decoded<OrvanJson> LoadJson(File jsonReader);

// LoadJson's first half: the envelope file's bytes, at most kMaxEnvelopeBytes, the stream
// closed on every path. Errors: ReadAll's.
Result<std::string> ReadEnvelopeText(File jsonReader);

// Decoders by the JSON rules shared by every document the system reads; errors are the
// JSON reader's own.
Decoded<OrvanJson> DecodeEnvelope(std::string_view text);
Decoded<OrvanCommandPayload> DecodeCommandPayload(std::string_view text);
Decoded<OrvanAuthPayload> DecodeAuthPayload(std::string_view text);

// The records' names in a type error, and their members bound to a record, for a reading that
// fills other records from the same text (commons/verdict/payload.hpp). sha256Seen, when given,
// is set by any member naming "sha256", whatever its value.
inline constexpr std::string_view kCommandPayloadName = "command payload";
inline constexpr std::string_view kAuthPayloadName = "auth payload";
std::array<JsonField, 2> CommandPayloadFields(OrvanCommandPayload& payload);
std::array<JsonField, 3> AuthPayloadFields(OrvanAuthPayload& payload, bool* sha256Seen = nullptr);

}  // namespace commons

// SPDX-License-Identifier: Apache-2.0
// Everything a stick's envelope can hold goes through these decoders first: the envelope, both
// payloads with their claims and slow password digest, and the base64url signature text. Besides "no crash", each
// decoded record must be valid UTF-8, must come back unchanged when written out as JSON and read again, and no
// signature may ever verify under a key made after the input was written.
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/crypto/argon2id.hpp"
#include "commons/crypto/public_key.hpp"
#include "commons/crypto/signature.hpp"
#include "commons/verdict/claims.hpp"
#include "commons/stick/envelope.hpp"
#include "commons/verdict/password_check.hpp"
#include "commons/verdict/payload.hpp"
#include "fuzz_checks.hpp"

namespace {

using fuzz::violated;
using fuzz::checkErrorText;

// Written apart from the reader's own check on purpose: a second opinion on the same rule.
bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = lead < 0x80 ? 1 : lead >> 5 == 0x6 ? 2 : lead >> 4 == 0xE ? 3 : lead >> 3 == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kShortest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out + '"';
}

std::string listed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + quoted(items[i]);
  return out + "]";
}

template <class Record>
void requireRoundTrip(const Record& record, const std::string& json,
                      commons::Decoded<Record> (*decode)(std::string_view)) {
  commons::Decoded<Record> again = decode(json);
  if (again.error || !again.value || !(*again.value == record)) violated();
}

void checkEnvelope(const commons::OrvanJson& e) {
  if (!isValidUtf8(e.Payload) || !isValidUtf8(e.Sign) || !isValidUtf8(e.Kid)) violated();
  requireRoundTrip(
      e, "{\"payload\":" + quoted(e.Payload) + ",\"sign\":" + quoted(e.Sign) + ",\"kid\":" + quoted(e.Kid) + "}",
      commons::DecodeEnvelope);
}

void checkCommand(const commons::OrvanCommandPayload& p) {
  if (!isValidUtf8(p.Command)) violated();
  for (const auto& arg : p.Args)
    if (!isValidUtf8(arg)) violated();
  requireRoundTrip(p, "{\"command\":" + quoted(p.Command) + ",\"args\":" + listed(p.Args) + "}",
                   commons::DecodeCommandPayload);
}

void checkAuth(const commons::OrvanAuthPayload& p) {
  if (!isValidUtf8(p.Username) || !isValidUtf8(p.Sha256) || !isValidUtf8(p.Token)) violated();
  requireRoundTrip(
      p,
      "{\"username\":" + quoted(p.Username) + ",\"sha256\":" + quoted(p.Sha256) + ",\"token\":" + quoted(p.Token) + "}",
      commons::DecodeAuthPayload);
}

// What was read is within the rules, and reads back the same from the members a signer writes.
void checkClaims(const commons::Claims& c, commons::PayloadKind kind) {
  for (const auto& bound : {c.Nbf, c.Exp, c.Iat})
    if (bound && (*bound < 0 || *bound > commons::kMaxNumericDate)) violated();
  if (c.Jti && (kind != commons::PayloadKind::Command || !isValidUtf8(*c.Jti))) violated();
  std::string json = "{";
  if (c.Aud) {
    for (const auto& id : *c.Aud)
      if (!isValidUtf8(id)) violated();
    json += "\"aud\":" + listed(*c.Aud) + ",";
  }
  if (c.Nbf) json += "\"nbf\":" + std::to_string(*c.Nbf) + ",";
  if (c.Exp) json += "\"exp\":" + std::to_string(*c.Exp) + ",";
  if (c.Iat) json += "\"iat\":" + std::to_string(*c.Iat) + ",";
  if (c.Jti) json += "\"jti\":" + quoted(*c.Jti) + ",";
  if (json.size() > 1) json.pop_back();
  commons::Decoded<commons::Claims> again = commons::DecodeClaims(json + "}", kind);
  if (again.error || !again.value || !(*again.value == c)) violated();
}

// Error texts reach the logs, and the stick chooses the bytes they quote: one line of
// printable ASCII only.
// Made at start-up, so no input can carry a signature that is valid for it.
const commons::PublicKey& freshKey() {
  static const std::unique_ptr<commons::PublicKey> key = [] {
    EVP_PKEY* made = EVP_EC_gen("P-521");
    if (!made) violated();
    return std::make_unique<commons::PublicKey>(made);
  }();
  return *key;
}

void checkSignature(const commons::OrvanJson& e) {
  auto checked = e.CheckSign(freshKey());
  if (checked) violated();
  checkErrorText(checked.error());
  auto raw = commons::Base64UrlDecode(e.Sign);
  if (!raw) return;
  auto reencoded = commons::Base64UrlDecode(commons::Base64UrlEncode(*raw));
  if (!reencoded || *reencoded != *raw) violated();
}

// Decoded and checked as both deliverables do, against a fixed clock and identity.
void decodeAndCheckClaims(std::string_view payload) {
  const commons::Here here{1'800'000'000,
                           [] { return commons::Result<std::string>("0747fff30b0648a5afcf8cb8b7214f49"); }};
  for (auto kind : {commons::PayloadKind::Command, commons::PayloadKind::Auth}) {
    auto claims = commons::DecodeClaims(payload, kind);
    checkErrorText(claims.error);
    if (claims.value && !claims.error) checkClaims(*claims.value, kind);
    auto accepted = commons::AcceptClaims(payload, kind, here);
    if (!accepted) checkErrorText(accepted.error());
    if (accepted && claims.error) violated();  // a claim that could not be read never passes
  }
}

// The slow digest's PHC string: what is accepted lies within the bounds and has one spelling.
// Nothing is derived here, since the bounds allow a quarter of a GiB per derivation.
void decodeArgon2id(std::string_view payload) {
  auto member = commons::DecodeArgon2idMember(payload);
  checkErrorText(member.error);
  if (!member.value || !*member.value) return;
  auto params = commons::ParseArgon2id(**member.value);
  if (!params) return checkErrorText(params.error());
  const commons::Argon2idBounds& b = commons::kArgon2idBounds;
  if (params->lanes < 1 || params->lanes > b.maxLanes || params->memoryKiB < 8 * params->lanes ||
      params->memoryKiB > b.maxMemoryKiB || params->passes < 1 || params->passes > b.maxPasses ||
      std::uint64_t{params->memoryKiB} * params->passes > b.maxMemoryPasses || params->salt.size() < b.minSalt ||
      params->salt.size() > b.maxSalt || params->tag.size() < b.minTag || params->tag.size() > b.maxTag)
    violated();
  if (commons::EncodeArgon2id(*params) != **member.value) violated();
}

template <class T>
bool same(const commons::Decoded<T>& a, const commons::Decoded<T>& b) {
  return a.value == b.value && (a.error ? b.error && a.error->message == b.error->message : !b.error);
}

// One reading of a payload gives each part exactly what its decoder gives alone, type errors
// included, so that a verdict's refusals cannot tell the two apart.
void checkOneReading(std::string_view payload) {
  const commons::CommandRead command = commons::ReadCommand(payload);
  if (!same(command.record, commons::DecodeCommandPayload(payload)) ||
      !same(command.claims, commons::DecodeClaims(payload, commons::PayloadKind::Command)))
    violated();
  const commons::AuthorizationRead auth = commons::ReadAuthorization(payload);
  if (!same(auth.record, commons::DecodeAuthPayload(payload)) ||
      !same(auth.claims, commons::DecodeClaims(payload, commons::PayloadKind::Auth)) ||
      !same(auth.argon2id, commons::DecodeArgon2idMember(payload)))
    violated();
  std::optional<std::string> sha256;
  const commons::JsonField alone[] = {{"sha256", commons::PresentText{&sha256}}};
  auto outcome = commons::DecodeRecord(payload, "auth payload", alone);
  if (outcome && !outcome->isNull && !auth.record.error && auth.sha256Member != (outcome->typeError || sha256))
    violated();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto envelope = commons::DecodeEnvelope(text);
  checkErrorText(envelope.error);
  if (envelope.value) {
    checkEnvelope(*envelope.value);
    checkSignature(*envelope.value);
    // The payload text is itself a document; decoding it is where a real envelope leads.
    auto command = envelope.value->GetCommandPayload();
    if (command) checkCommand(*command);
    else checkErrorText(command.error());
    auto auth = commons::DecodeAuthPayload(envelope.value->Payload);
    if (auth.value) checkAuth(*auth.value);
    decodeAndCheckClaims(envelope.value->Payload);
    decodeArgon2id(envelope.value->Payload);
    checkOneReading(envelope.value->Payload);
  }
  checkOneReading(text);

  auto command = commons::DecodeCommandPayload(text);
  checkErrorText(command.error);
  if (command.value) checkCommand(*command.value);
  auto auth = commons::DecodeAuthPayload(text);
  checkErrorText(auth.error);
  if (auth.value) checkAuth(*auth.value);
  decodeAndCheckClaims(text);
  decodeArgon2id(text);
  return 0;
}

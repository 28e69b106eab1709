// SPDX-License-Identifier: Apache-2.0
#include "commons/stick/envelope.hpp"

#include <array>
#include <utility>

#include "commons/crypto/signature.hpp"
#include "commons/json/json_writer.hpp"
#include "commons/json/record_decoder.hpp"
#include "commons/util/format.hpp"

namespace commons {

// The stream is closed here rather than by the caller's temporary, so it is shut whatever
// the read gave and before any decoding starts.
Result<std::string> ReadEnvelopeText(File stream) {
  Result<std::string> text = ReadAll(stream, kMaxEnvelopeBytes);
  stream.fd.reset();
  return text;
}

Decoded<OrvanJson> LoadJson(File jsonReader) {
  Result<std::string> text = ReadEnvelopeText(std::move(jsonReader));
  if (!text) return {std::nullopt, std::move(text.error())};
  return DecodeEnvelope(*text);
}

Decoded<OrvanJson> DecodeEnvelope(std::string_view text) {
  OrvanJson envelope;
  const JsonField fields[] = {{"payload", &envelope.Payload}, {"sign", &envelope.Sign}, {"kid", &envelope.Kid}};
  Result<DecodeOutcome> outcome = DecodeRecord(text, "envelope", fields);
  return ToDecoded(std::move(envelope), std::move(outcome));
}

std::array<JsonField, 2> CommandPayloadFields(OrvanCommandPayload& payload) {
  return {{{"command", &payload.Command}, {"args", &payload.Args}}};
}

std::array<JsonField, 3> AuthPayloadFields(OrvanAuthPayload& payload, bool* sha256Seen) {
  return {{{"username", &payload.Username}, {"sha256", &payload.Sha256, sha256Seen}, {"token", &payload.Token}}};
}

Decoded<OrvanCommandPayload> DecodeCommandPayload(std::string_view text) {
  OrvanCommandPayload payload;
  const auto fields = CommandPayloadFields(payload);
  Result<DecodeOutcome> outcome = DecodeRecord(text, kCommandPayloadName, fields);
  return ToDecoded(std::move(payload), std::move(outcome));
}

Decoded<OrvanAuthPayload> DecodeAuthPayload(std::string_view text) {
  OrvanAuthPayload payload;
  const auto fields = AuthPayloadFields(payload);
  Result<DecodeOutcome> outcome = DecodeRecord(text, kAuthPayloadName, fields);
  return ToDecoded(std::move(payload), std::move(outcome));
}

Result<OrvanCommandPayload> OrvanJson::GetCommandPayload() const {
  Decoded<OrvanCommandPayload> decoded = DecodeCommandPayload(Payload);
  if (decoded.error) return Fail(Format("impossible to parse payload : %s", *decoded.error));
  return std::move(decoded.value).value_or(OrvanCommandPayload{});
}

Status OrvanJson::CheckSign(const PublicKey& pubKey) const {
  Result<std::string> signature = Base64UrlDecode(Sign);
  if (!signature) return std::unexpected(signature.error());
  return CheckES512Sign(pubKey, Payload, *signature);
}

std::string EnvelopeText(std::string_view payload, std::string_view rawSignature, std::string_view kid) {
  std::string text = "{\"payload\":" + JsonQuote(payload) + ",\"sign\":\"" + Base64UrlEncode(rawSignature) + "\"";
  if (!kid.empty()) text += ",\"kid\":" + JsonQuote(kid);
  return text + "}\n";
}

}  // namespace commons

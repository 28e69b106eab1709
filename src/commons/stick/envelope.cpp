// SPDX-License-Identifier: Apache-2.0
#include "commons/stick/envelope.hpp"

#include <utility>

#include "commons/crypto/signature.hpp"
#include "commons/json/json_writer.hpp"
#include "commons/json/record_decoder.hpp"
#include "commons/util/format.hpp"

namespace commons {

namespace {

// Nothing partly filled survives a syntax error, and the literal null fills no record.
template <class T>
Decoded<T> toDecoded(T record, Result<DecodeOutcome> outcome) {
  if (!outcome) return {std::nullopt, std::move(outcome.error())};
  if (outcome->isNull) return {};
  return {std::move(record), std::move(outcome->typeError)};
}

}  // namespace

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
  return toDecoded(std::move(envelope), std::move(outcome));
}

Decoded<OrvanCommandPayload> DecodeCommandPayload(std::string_view text) {
  OrvanCommandPayload payload;
  const JsonField fields[] = {{"command", &payload.Command}, {"args", &payload.Args}};
  Result<DecodeOutcome> outcome = DecodeRecord(text, "command payload", fields);
  return toDecoded(std::move(payload), std::move(outcome));
}

Decoded<OrvanAuthPayload> DecodeAuthPayload(std::string_view text) {
  OrvanAuthPayload payload;
  const JsonField fields[] = {{"username", &payload.Username}, {"sha256", &payload.Sha256}, {"token", &payload.Token}};
  Result<DecodeOutcome> outcome = DecodeRecord(text, "auth payload", fields);
  return toDecoded(std::move(payload), std::move(outcome));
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

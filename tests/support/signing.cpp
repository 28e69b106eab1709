// SPDX-License-Identifier: Apache-2.0
#include "support/signing.hpp"

#include <stdexcept>

#include "commons/crypto/signature.hpp"

namespace testsupport {
namespace {

// Makes a P-521 key pair and signs payloads with it, turning any error Result of the crypto calls
// into an exception. Envelope goes through Sign, which encodes what SignRaw returns.
template <class T>
T valueOrThrow(commons::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message);
  return std::move(*result);
}

}  // namespace

// Each member is built from the one before it, so their declaration order in the class matters.
SigningKey::SigningKey()
    : key_(valueOrThrow(commons::GenerateP521Key())),
      publicPem_(valueOrThrow(commons::PublicKeyPem(key_.get()))),
      public_(valueOrThrow(commons::ParsePublicKeyPem(publicPem_))) {}

std::string SigningKey::PrivatePem() const { return valueOrThrow(commons::PrivateKeyPem(key_.get())); }

std::string SigningKey::SignRaw(std::string_view payload) const {
  return valueOrThrow(commons::SignES512(key_.get(), payload));
}

std::string SigningKey::Sign(std::string_view payload) const { return commons::Base64UrlEncode(SignRaw(payload)); }

std::string SigningKey::Envelope(std::string_view payload) const { return EnvelopeJson(payload, Sign(payload)); }

// The payload is embedded as a quoted JSON string, not as a nested object.
std::string EnvelopeJson(std::string_view payload, std::string_view sign) {
  return "{\"payload\":" + commons::JsonQuote(payload) + ",\"sign\":" + commons::JsonQuote(sign) + "}";
}

}  // namespace testsupport

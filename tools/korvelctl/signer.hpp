// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the key holder needs to make envelopes: a P-521 key pair and ES512 signatures in the
// raw form the machines verify.
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/crypto/public_key.hpp"
#include "commons/util/error.hpp"

namespace korvelctl {

using PrivateKey = std::unique_ptr<EVP_PKEY, commons::EvpPkeyDeleter>;

commons::Result<PrivateKey> GenerateP521Key();

// PKCS#8 PEM of the private key, and the SubjectPublicKeyInfo PEM ("PUBLIC KEY") of its
// public half with an uncompressed point, the form the machines load.
commons::Result<std::string> PrivateKeyPem(EVP_PKEY* key);
commons::Result<std::string> PublicKeyPem(EVP_PKEY* key);

commons::Result<PrivateKey> ReadPrivateKeyPem(std::string_view pem);

// The 132-byte signature r || s, each half left-padded to 66 bytes: other tools often drop
// leading zero bytes, and such signatures are rejected by the machines.
commons::Result<std::string> SignES512(EVP_PKEY* key, std::string_view payload);

// A JSON string literal (quotes included) that decodes to exactly text.
std::string JsonQuote(std::string_view text);

std::string CommandPayloadText(std::string_view command, const std::vector<std::string>& args);
std::string AuthPayloadText(std::string_view username, std::string_view sha256, std::string_view token);

// {"payload": ..., "sign": ..., "kid": ...} followed by a line end; "kid", the signer's
// fingerprint, lies outside the signed payload and is left out when empty.
std::string EnvelopeText(std::string_view payload, std::string_view rawSignature, std::string_view kid = {});

// A fresh one-time token: 32 random bytes, base64url.
commons::Result<std::string> NewToken();

}  // namespace korvelctl

// SPDX-License-Identifier: Apache-2.0
#pragma once
// A P-521 private key and ES512 signatures in the raw form the machines verify: the key
// holder's (korvelctl) and each machine's own, which signs its receipts.
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "commons/crypto/ossl.hpp"
#include "commons/util/error.hpp"

namespace commons {

using PrivateKey = EvpPkeyPtr;

Result<PrivateKey> GenerateP521Key();

// PKCS#8 PEM of the private key, and the SubjectPublicKeyInfo PEM ("PUBLIC KEY") of its
// public half with an uncompressed point, the form the machines load.
Result<std::string> PrivateKeyPem(EVP_PKEY* key);
Result<std::string> PublicKeyPem(EVP_PKEY* key);

// PKCS#8 or traditional PEM, which must be an EC key on P-521.
Result<PrivateKey> ReadPrivateKeyPem(std::string_view pem);

// The 132-byte signature r || s, each half left-padded to 66 bytes: other tools often drop
// leading zero bytes, and such signatures are rejected by the machines.
Result<std::string> SignES512(EVP_PKEY* key, std::string_view payload);

}  // namespace commons

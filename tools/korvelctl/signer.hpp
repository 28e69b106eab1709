// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the key holder needs to make envelopes: a P-521 key pair and ES512 signatures in the
// raw form the machines verify.
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/crypto/private_key.hpp"
#include "commons/crypto/public_key.hpp"
#include "commons/json/json_writer.hpp"
#include "commons/stick/envelope.hpp"
#include "commons/util/error.hpp"

namespace korvelctl {

// Moved to the core, where the daemon signs its receipts with them too.
using commons::EnvelopeText;
using commons::GenerateP521Key;
using commons::JsonQuote;
using commons::PrivateKey;
using commons::PrivateKeyPem;
using commons::PublicKeyPem;
using commons::ReadPrivateKeyPem;
using commons::SignES512;

std::string CommandPayloadText(std::string_view command, const std::vector<std::string>& args);
std::string AuthPayloadText(std::string_view username, std::string_view sha256, std::string_view token);

// A fresh one-time token: 32 random bytes, base64url.
commons::Result<std::string> NewToken();

}  // namespace korvelctl

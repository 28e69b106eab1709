// SPDX-License-Identifier: Apache-2.0
#pragma once
// The payloads the key holder signs, and fresh tokens. The key pair, the ES512 signature in
// the raw form the machines verify and the envelope's text are the core's, included here.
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

std::string CommandPayloadText(std::string_view command, const std::vector<std::string>& args);
std::string AuthPayloadText(std::string_view username, std::string_view sha256, std::string_view token);

// A fresh one-time token: 32 random bytes, base64url.
commons::Result<std::string> NewToken();

}  // namespace korvelctl

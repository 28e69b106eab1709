// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <string>
#include <string_view>

#include "commons/crypto/public_key.hpp"
#include "commons/util/error.hpp"

namespace commons {

// base64url without padding. CR and LF are skipped; "=" and any other character outside the
// alphabet, and a length of 1 modulo 4, are errors; leftover bits are ignored.
Result<std::string> Base64UrlDecode(std::string_view text);
std::string Base64UrlEncode(std::string_view bytes);

// ES512: signature is the raw 132 bytes r || s. Errors: "signature length mismatch. %d != %d",
// "signature mismatch".
Status CheckES512Sign(const PublicKey& pubKey, std::string_view payload, std::string_view signature);

// The password digest text: base64url (no padding) of SHA-256 over the bytes of toHash.
std::string sha256_B64(std::string_view toHash);

}  // namespace commons

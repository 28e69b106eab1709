// SPDX-License-Identifier: Apache-2.0
#pragma once
// The JSON texts the system writes: quoted strings and the signed envelope around a payload.
#include <string>
#include <string_view>

namespace commons {

// A JSON string literal (quotes included) that decodes to exactly text.
std::string JsonQuote(std::string_view text);

// {"payload": ..., "sign": ..., "kid": ...} followed by a line end; "kid", the signer's
// fingerprint, lies outside the signed payload and is left out when empty.
std::string EnvelopeText(std::string_view payload, std::string_view rawSignature, std::string_view kid = {});

}  // namespace commons

// SPDX-License-Identifier: Apache-2.0
#pragma once
// Standard-alphabet base64 (RFC 4648 section 4), used for PEM bodies. The base64url forms of the
// envelope live in signature.hpp.
#include <optional>
#include <string>
#include <string_view>

namespace commons {

// text holds only base64 characters and padding, no white space. The length must be a multiple
// of 4, with at most two "=" and only at the end. None when the text breaks any of these rules.
std::optional<std::string> decodeBase64Padded(std::string_view text);

}  // namespace commons

// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace commons {

// The decoded body of the first well-formed PEM block in text (RFC 7468), whatever its label.
// Text around blocks is ignored, and so are RFC 1421 header lines at the top of a block and
// the blank line after them; lines may end in CR LF. A candidate without its matching END line,
// or whose body is not base64, is passed over and the search goes on after it. None when no
// block is well formed.
std::optional<std::string> firstPemBlockBody(std::string_view text);

}  // namespace commons

// SPDX-License-Identifier: Apache-2.0
#pragma once
// The JSON texts the system writes: quoted strings (the envelope around a payload is
// commons/stick/envelope.hpp's).
#include <string>
#include <string_view>
#include <vector>

namespace commons {

// A JSON string literal (quotes included) that decodes to exactly text.
std::string JsonQuote(std::string_view text);

// A JSON array of string literals, one per item, in order.
std::string JsonQuoteList(const std::vector<std::string>& items);

}  // namespace commons

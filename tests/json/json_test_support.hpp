// SPDX-License-Identifier: Apache-2.0
#pragma once
// Table rows for the decoders and readable failure output for their records.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "commons/stick/envelope.hpp"

namespace commons {

inline void PrintTo(const OrvanJson& e, std::ostream* os) {
  *os << "{Payload: " << testing::PrintToString(e.Payload) << ", Sign: " << testing::PrintToString(e.Sign) << "}";
}
inline void PrintTo(const OrvanCommandPayload& p, std::ostream* os) {
  *os << "{Command: " << testing::PrintToString(p.Command) << ", Args: " << testing::PrintToString(p.Args) << "}";
}
inline void PrintTo(const OrvanAuthPayload& p, std::ostream* os) {
  *os << "{Username: " << testing::PrintToString(p.Username) << ", Sha256: " << testing::PrintToString(p.Sha256)
      << ", Token: " << testing::PrintToString(p.Token) << "}";
}

// An error's text, or "" for none.
inline std::string MessageOf(const std::optional<Error>& error) { return error ? error->message : ""; }

// One document and what decoding it must give: the record (none for a syntax error or the
// literal null) and the first error ("" for none).
template <class T>
struct DecodeCase {
  std::string document;
  std::optional<T> value;
  std::string error;
};

template <class T>
void ExpectDecodes(Decoded<T> (*decode)(std::string_view), const std::vector<DecodeCase<T>>& cases) {
  for (const DecodeCase<T>& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.document));
    const Decoded<T> got = decode(c.document);
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(MessageOf(got.error), c.error);
  }
}

}  // namespace commons

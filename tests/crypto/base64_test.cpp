// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>

#include "commons/crypto/signature.hpp"

namespace commons {
namespace {

using namespace std::string_literals;

// Both members are std::string because bytes may contain NUL: "\0\0\0"s keeps its three bytes,
// where a plain literal would end at the first.
struct Vector {
  std::string bytes;
  std::string text;
};

// RFC 4648 section 10, in the URL alphabet and without padding, plus the two characters that
// differ from the standard alphabet.
const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg"},
    {"fo", "Zm8"},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg"},
    {"fooba", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy"},
    {"\xfb\xff", "-_8"},
    {"\0\0\0"s, "AAAA"},
};

// FB FF splits into the 6-bit values 62, 63 and 60, the last filled up with two zero bits, which
// gives "-_8".
TEST(Base64Url, EncodesAndDecodesReferenceVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.text);
    EXPECT_EQ(Base64UrlEncode(v.bytes), v.text);
    EXPECT_EQ(Base64UrlDecode(v.text), v.bytes);
  }
}

TEST(Base64Url, RoundTripsEveryLengthAndByteValue) {
  std::string bytes;
  for (int n = 0; n < 300; ++n) {
    SCOPED_TRACE(n);
    std::string text = Base64UrlEncode(bytes);
    // Four thirds of the length, rounded up: 4 bytes give (16 + 2) / 3 = 6 characters.
    EXPECT_EQ(text.size(), (bytes.size() * 4 + 2) / 3);
    EXPECT_EQ(Base64UrlDecode(text), bytes);
    // 7 and 256 share no factor, so the first 256 steps append each byte value once.
    bytes.push_back(static_cast<char>(n * 7 + 3));
  }
}

struct DecodeCase {
  const char* name;
  std::string text;
  Result<std::string> expected;
};

// The offset counts bytes of the text as given, skipped line ends included: in "Zm9v\r\nY\r\n" the
// Y is at 6.
std::unexpected<Error> illegalAt(int offset) {
  return Fail("illegal base64 data at input byte " + std::to_string(offset));
}

// An incomplete last group is reported at its first character, so "Zm9vY" fails at 4. "Zh" and
// "Zg" differ just in the 4 spare bits, and both decode to "f".
TEST(Base64Url, DecodeTable) {
  const DecodeCase cases[] = {
      {"CR LF anywhere is skipped", "Zm\r\n9v\nYm\rFy\r\n", "foobar"},
      {"bits after the last byte are not examined", "Zh", "f"},
      {"bits after the last byte are not examined (3 chars)", "Zm_", "fo"},
      {"padding", "Zg==", illegalAt(2)},
      {"padding after a full group", "Zm9v=", illegalAt(4)},
      {"standard alphabet plus", "+_8", illegalAt(0)},
      {"standard alphabet slash", "-/8", illegalAt(1)},
      {"space", "Zm 9v", illegalAt(2)},
      {"tab", "Zm9v\t", illegalAt(4)},
      {"NUL", "Zm\0"s, illegalAt(2)},
      {"byte above 127", "Zm\xc3\xa9", illegalAt(2)},
      {"one character", "Z", illegalAt(0)},
      {"one character after a group", "Zm9vY", illegalAt(4)},
      {"one character once line ends are skipped", "Zm9v\r\nY\r\n", illegalAt(6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Base64UrlDecode(c.text), c.expected);
  }
}

}  // namespace
}  // namespace commons

// SPDX-License-Identifier: Apache-2.0
// The reader's syntax checks and string decoding, seen through the envelope decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commons/stick/envelope.hpp"
#include "json_test_support.hpp"

namespace commons {
namespace {

using namespace std::string_literals;

// Checks the JSON reader's grammar, string decoding and depth limit by feeding documents to
// DecodeEnvelope. Broken syntax must give an exact message and offset and no record, whereas
// ill-formed UTF-8 inside a string is repaired with this replacement character and reported as no
// error. The depth tests build their input with two small generators and expect the limit to act
// like a syntax error, overriding any type mismatch found earlier.
const std::string kFffd = "\xEF\xBF\xBD";

// Nothing partly filled survives a syntax error, not even members decoded before it.
TEST(JsonReader, SyntaxErrorsLeaveNoRecord) {
  // Offsets point at the offending byte, or at the document's length when input ends too soon. A
  // syntax error replaces an earlier type mismatch: in the row with "payload":1 the mismatch at 11
  // gives way to the stray x at 25. A leading zero ends the number, so 01 fails at the 1 as text
  // after a finished pair. Literals with an embedded NUL need the s suffix, or they would stop at
  // it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "unexpected end of JSON input at offset 0"},
      {" \t\r\n", "unexpected end of JSON input at offset 4"},
      {"\xEF\xBB\xBF{}", "invalid character '\\xef' looking for beginning of value at offset 0"},
      {"{}\0"s, "invalid character '\\x00' after top-level value at offset 2"},
      {"{} {}", "invalid character '{' after top-level value at offset 3"},
      {"null x", "invalid character 'x' after top-level value at offset 5"},
      {R"({"payload":1,"sign":"s"} x)", "invalid character 'x' after top-level value at offset 25"},
      {"{\"payload\":\"a\0\"}"s, "invalid character '\\x00' in string literal at offset 13"},
      {"{\"x\":\"\t\"}", "invalid character '\\x09' in string literal at offset 6"},
      {R"({"payload":"\x"})", "invalid character 'x' in string escape code at offset 13"},
      {R"({"payload":"\u12G4"})", "invalid character 'G' in \\u hexadecimal character escape at offset 16"},
      {R"({"payload":"abc)", "unexpected end of JSON input at offset 15"},
      {R"({"payload":"p","sign":)", "unexpected end of JSON input at offset 22"},
      {R"({"payload" 1})", "invalid character '1' after object key at offset 11"},
      {R"({"payload":"p" "sign":"s"})", "invalid character '\"' after object key:value pair at offset 15"},
      {R"({"payload":"p",})", "invalid character '}' looking for beginning of object key string at offset 15"},
      {"{'payload':1}", "invalid character '\\'' looking for beginning of object key string at offset 1"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {R"({"x":[1,{"y":[true,false,null]]})", "invalid character ']' after object key:value pair at offset 30"},
      {R"({"x":tru})", "invalid character '}' in literal true (expecting 'e') at offset 8"},
      {R"({"x":nul)", "unexpected end of JSON input at offset 8"},
      {R"({"x":01})", "invalid character '1' after object key:value pair at offset 6"},
      {R"({"x":-})", "invalid character '}' in numeric literal at offset 6"},
      {R"({"x":1.})", "invalid character '}' after decimal point in numeric literal at offset 7"},
      {R"({"x":1e+})", "invalid character '}' in exponent of numeric literal at offset 8"},
      {R"({"x":+1})", "invalid character '+' looking for beginning of value at offset 5"},
      {"{\"x\":\xC3\xA9}", "invalid character '\\xc3' looking for beginning of value at offset 5"},
  };
  for (const auto& [document, error] : cases) {
    SCOPED_TRACE(testing::PrintToString(document));
    const Decoded<OrvanJson> got = DecodeEnvelope(document);
    // A literal null also gives no record, so the message check below is what tells a syntax error
    // from it.
    EXPECT_EQ(got.value, std::nullopt);
    EXPECT_EQ(MessageOf(got.error), error);
  }
}

// Each byte that starts no well-formed UTF-8 sequence becomes one U+FFFD of its own.
TEST(JsonReader, StringsAreUnescapedAndMadeValidUtf8) {
  // A surrogate pair joins into one character: D83D and DE00 give 10000 + 3D * 400 + 200 = 1F600
  // in hex. An unpaired half becomes one U+FFFD and whatever follows it is read afresh, so in D83D
  // D83D DE00 the first half is replaced and the second still finds its partner.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(\/)", "/"},
      {R"(\u00e9\u00C9)", "\xC3\xA9\xC3\x89"},
      {R"(\"\\\b\f\n\r\t)", "\"\\\b\f\n\r\t"},
      {R"(\u0000)", "\0"s},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\ud83dx)", kFffd + "x"},
      {R"(\ud83d)", kFffd},
      {R"(\ud83d\u0041)", kFffd + "A"},
      {R"(\ude00\ud83d\ud83d\ude00)", kFffd + kFffd + "\xF0\x9F\x98\x80"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F"},
      {"\xFF\x80"
       "a",
       kFffd + kFffd + "a"},
      {"\xC0\xAF", kFffd + kFffd},                          // overlong "/"
      {"\xE0\x80\xAF", kFffd + kFffd + kFffd},              // overlong "/"
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // U+D800 encoded
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // U+110000
      {"\xE2\x82"
       "x",
       kFffd + kFffd + "x"},                    // cut short
      {"\xF0\x9F\x98", kFffd + kFffd + kFffd},  // cut short by the quote
  };
  for (const auto& [escaped, text] : cases) {
    SCOPED_TRACE(testing::PrintToString(escaped));
    // The row's text is pasted between the quotes as JSON source, so a sequence cut short is
    // followed directly by the closing quote, which must still end the string.
    const Decoded<OrvanJson> got = DecodeEnvelope(R"({"payload":")" + escaped + R"("})");
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(got.value, (OrvanJson{text, ""}));
    EXPECT_EQ(MessageOf(got.error), "");
  }
}

// Depth 2 gives [[]]; the bracket that opens level n is at offset n - 1.
std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth 2 gives {"a":{"a":null}}. Each level adds five bytes in front, so level n opens at offset
// 5 * (n - 1), and the null inside adds no level.
std::string nestedObjects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  return text + "null" + std::string(depth, '}');
}

// The outermost array or object counts as the first level.
TEST(JsonReader, NestingIsBoundedAt512Levels) {
  // The enclosing object uses up a level: with {"x": in front, 512 arrays reach level 513, whose
  // bracket is at 5 + 511 = 516. For objects alone, level 513 opens at 512 * 5 = 2560. At exactly
  // 512 levels the array is merely of the wrong type and an empty record remains; one more and
  // there is none. The ten-mebibyte row must stop at the same offset as 513 brackets.
  ExpectDecodes<OrvanJson>(
      DecodeEnvelope,
      {
          {nestedArrays(512), OrvanJson{}, "cannot unmarshal array into envelope of type object at offset 0"},
          {nestedArrays(513), std::nullopt, "exceeded max depth at offset 512"},
          {R"({"x":)" + nestedArrays(511) + "}", OrvanJson{}, ""},
          {R"({"x":)" + nestedArrays(512) + "}", std::nullopt, "exceeded max depth at offset 516"},
          {nestedObjects(512), OrvanJson{}, ""},
          {nestedObjects(513), std::nullopt, "exceeded max depth at offset 2560"},
          {std::string(10 << 20, '['), std::nullopt, "exceeded max depth at offset 512"},
      });
}

}  // namespace
}  // namespace commons

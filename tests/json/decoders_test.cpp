// SPDX-License-Identifier: Apache-2.0
// The envelope and both payload records, decoded by the shared rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commons/stick/envelope.hpp"
#include "json_test_support.hpp"

namespace commons {
namespace {

TEST(DecodeEnvelope, FillsFieldsByTheSharedRules) {
  const std::string hugeNumber = "-" + std::string(400, '9') + ".5E+10";
  ExpectDecodes<OrvanJson>(
      DecodeEnvelope,
      {
          {R"({"payload":"p","sign":"s"})", OrvanJson{"p", "s"}, ""},
          {R"({"PAYLOAD":"p","Sign":"s"})", OrvanJson{"p", "s"}, ""},
          {"{\"payload\":\"p\",\"\xC5\xBFign\":\"s\"}", OrvanJson{"p", "s"}, ""},
          {R"({"\u017fIGN":"s"})", OrvanJson{"", "s"}, ""},
          {R"({"\u212Aign":"k","signs":"x","sig":"y"})", OrvanJson{}, ""},
          {R"({"comment":{"deep":[1,{"x":null}]},"payload":"p","n":1e999999,"m":)" + hugeNumber +
               R"(,"t":true,"f":false})",
           OrvanJson{"p", ""}, ""},
          {R"({"sign":"a","sign":"b"})", OrvanJson{"", "b"}, ""},
          {R"({"sign":"exact","SIGN":"folded"})", OrvanJson{"", "folded"}, ""},
          {R"({"SIGN":"folded","sign":"exact"})", OrvanJson{"", "exact"}, ""},
          {R"({"sign":"a","sign":null,"payload":null})", OrvanJson{"", "a"}, ""},
          {"{}", OrvanJson{}, ""},
          // The signer's name beside the signature, read by the same rules.
          {R"({"payload":"p","sign":"s","kid":"0123456789abcdef"})", OrvanJson{"p", "s", "0123456789abcdef"}, ""},
          {R"({"KID":"a","kid":null})", OrvanJson{"", "", "a"}, ""},
          {R"({"kid":7,"sign":"s"})", OrvanJson{"", "s"},
           "cannot unmarshal number into field kid of type string at offset 7"},
          {"null", std::nullopt, ""},
          {" null\n", std::nullopt, ""},
          {R"({"payload":1,"sign":"s"})", OrvanJson{"", "s"},
           "cannot unmarshal number into field payload of type string at offset 11"},
          {R"({"payload":"p","sign":true,"payload":{"a":1},"sign":"s"})", OrvanJson{"p", "s"},
           "cannot unmarshal boolean into field sign of type string at offset 22"},
          {R"({"PAYLOAD":[]})", OrvanJson{}, "cannot unmarshal array into field payload of type string at offset 11"},
          {"[1]", OrvanJson{}, "cannot unmarshal array into envelope of type object at offset 0"},
          {R"("text")", OrvanJson{}, "cannot unmarshal string into envelope of type object at offset 0"},
          {" 12", OrvanJson{}, "cannot unmarshal number into envelope of type object at offset 1"},
          {"false", OrvanJson{}, "cannot unmarshal boolean into envelope of type object at offset 0"},
      });
}

TEST(DecodeCommandPayload, FillsCommandAndArgs) {
  // A second args array replaces the first rather than adding to it, and a null for the whole
  // array keeps what was there. Inside an array, a null or wrongly typed element still takes its
  // place as an empty string, so later arguments keep their index: ["a",5,"c"] gives "a", "", "c"
  // and names args[1].
  ExpectDecodes<OrvanCommandPayload>(
      DecodeCommandPayload, {
                                {R"({"command":"ls","args":["-l","/"]})", OrvanCommandPayload{"ls", {"-l", "/"}}, ""},
                                {R"({"COMMAND":"ls","Args":[]})", OrvanCommandPayload{"ls", {}}, ""},
                                {R"({"command":"a","command":"b"})", OrvanCommandPayload{"b", {}}, ""},
                                {R"({"args":["a"],"args":null})", OrvanCommandPayload{"", {"a"}}, ""},
                                {R"({"args":["a"],"ARGS":["b","c"]})", OrvanCommandPayload{"", {"b", "c"}}, ""},
                                {R"({"args":["a",null,"c"]})", OrvanCommandPayload{"", {"a", "", "c"}}, ""},
                                {"null", std::nullopt, ""},
                                {R"({"args":["a",5,"c"],"command":"x"})", OrvanCommandPayload{"x", {"a", "", "c"}},
                                 "cannot unmarshal number into field args[1] of type string at offset 13"},
                                {R"({"args":[["a"],2]})", OrvanCommandPayload{"", {"", ""}},
                                 "cannot unmarshal array into field args[0] of type string at offset 9"},
                                {R"({"args":"a","command":"x"})", OrvanCommandPayload{"x", {}},
                                 "cannot unmarshal string into field args of type array of strings at offset 8"},
                                {R"({"command":["ls"]})", OrvanCommandPayload{},
                                 "cannot unmarshal array into field command of type string at offset 11"},
                                {R"(["ls"])", OrvanCommandPayload{},
                                 "cannot unmarshal array into command payload of type object at offset 0"},
                            });
}

TEST(DecodeAuthPayload, FillsUserDigestAndToken) {
  // The key with U+212A in place of K must match token both as raw UTF-8 and as an escape. The raw
  // literal is split before EN because a C++ hex escape would otherwise take the E as another
  // digit.
  ExpectDecodes<OrvanAuthPayload>(
      DecodeAuthPayload,
      {
          {R"({"username":"u","sha256":"h","token":"t"})", OrvanAuthPayload{"u", "h", "t"}, ""},
          {"{\"USERNAME\":\"u\",\"SHA256\":\"h\",\"TO\xE2\x84\xAA"
           "EN\":\"t\"}",
           OrvanAuthPayload{"u", "h", "t"}, ""},
          {R"({"to\u212Aen":"t","extra":[1,2]})", OrvanAuthPayload{"", "", "t"}, ""},
          {"null", std::nullopt, ""},
          {R"({"token":5,"username":"u"})", OrvanAuthPayload{"u", "", ""},
           "cannot unmarshal number into field token of type string at offset 9"},
          {"[]", OrvanAuthPayload{}, "cannot unmarshal array into auth payload of type object at offset 0"},
      });
}

TEST(GetCommandPayload, WrapsEveryReaderError) {
  // The value is compared only in rows that expect success; error rows leave it empty.
  struct Case {
    std::string payload;
    OrvanCommandPayload value;
    std::string error;
  };
  // Unlike DecodeCommandPayload, a null payload succeeds here with an empty record, and a type
  // mismatch yields no record at all. Mismatches and syntax errors get the same prefix, with
  // offsets counted inside the payload text.
  const std::vector<Case> cases = {
      {R"({"command":"ls","args":["-l"]})", {"ls", {"-l"}}, ""},
      {"null", {}, ""},
      {"[1]",
       {},
       "impossible to parse payload : cannot unmarshal array into command payload of type object at offset 0"},
      {R"({"args":[1]})",
       {},
       "impossible to parse payload : cannot unmarshal number into field args[0] of type string at offset 9"},
      {R"({"command":"ls"} {})",
       {},
       "impossible to parse payload : invalid character '{' after top-level value at offset 17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const Result<OrvanCommandPayload> got = OrvanJson{c.payload, "unused"}.GetCommandPayload();
    // Success reads as an empty message, so this one comparison catches both an unexpected error
    // and an unexpected success.
    EXPECT_EQ(got ? "" : got.error().message, c.error);
    if (got) {
      EXPECT_EQ(*got, c.value);
    }
  }
}

}  // namespace
}  // namespace commons

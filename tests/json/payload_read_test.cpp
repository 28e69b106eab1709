// SPDX-License-Identifier: Apache-2.0
// A payload read once for a verdict: each part (the record, the claims, the argon2id member)
// carries its own first type error, as its decoder alone would, however the members interleave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commons/verdict/payload.hpp"

namespace commons {
namespace {

template <class T>
std::string errorOf(const Decoded<T>& decoded) {
  return decoded.error ? decoded.error->message : "";
}

TEST(ReadAuthorization, EachPartKeepsItsOwnFirstTypeError) {
  struct Case {
    std::string payload;
    std::string record, claims, argon2id;  // each part's error, "" for none
    bool sha256Member;
  };
  const std::vector<Case> cases = {
      {R"({"exp":"x","username":5,"argon2id":7,"nbf":true})",
       "cannot unmarshal number into field username of type string at offset 22",
       "cannot unmarshal string into field exp of type integer at offset 7",
       "cannot unmarshal number into field argon2id of type string at offset 35", false},
      // Null is a type error for a claim and the argon2id member, not for the record's fields;
      // any member that folds to "sha256" counts as one.
      {R"({"ſha256":null,"ARGON2ID":null,"Aud":null})", "",
       "cannot unmarshal null into field aud of type string or array of strings at offset 38",
       "cannot unmarshal null into field argon2id of type string at offset 27", true},
      {"[1]", "cannot unmarshal array into auth payload of type object at offset 0",
       "cannot unmarshal array into claims of type object at offset 0",
       "cannot unmarshal array into auth payload of type object at offset 0", false},
      {R"({"token":"t",)", "unexpected end of JSON input at offset 13", "unexpected end of JSON input at offset 13",
       "unexpected end of JSON input at offset 13", false},
      {"null", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const AuthorizationRead read = ReadAuthorization(c.payload);
    EXPECT_EQ(errorOf(read.record), c.record);
    EXPECT_EQ(errorOf(read.claims), c.claims);
    EXPECT_EQ(errorOf(read.argon2id), c.argon2id);
    EXPECT_EQ(read.sha256Member, c.sha256Member);
  }
}

TEST(ReadCommand, FillsTheRecordAndTheClaimsInOneReading) {
  const CommandRead read = ReadCommand(R"({"jti":"j-1","Command":"/bin/ls","exp":2000000000,"args":["-l"]})");
  ASSERT_TRUE(read.record.value);
  EXPECT_EQ(*read.record.value, (OrvanCommandPayload{"/bin/ls", {"-l"}}));
  ASSERT_TRUE(read.claims.value);
  EXPECT_EQ(read.claims.value->Jti, "j-1");
  EXPECT_EQ(read.claims.value->Exp, 2000000000);
  EXPECT_EQ(errorOf(read.record), "");
  EXPECT_EQ(errorOf(read.claims), "");

  const CommandRead mixed = ReadCommand(R"({"jti":1,"args":{}})");
  EXPECT_EQ(errorOf(mixed.record), "cannot unmarshal object into field args of type array of strings at offset 16");
  EXPECT_EQ(errorOf(mixed.claims), "cannot unmarshal number into field jti of type string at offset 7");
}

}  // namespace
}  // namespace commons

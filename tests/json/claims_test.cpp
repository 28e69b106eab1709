// SPDX-License-Identifier: Apache-2.0
// The claims of a payload, through the real decoder and check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commons/verdict/claims.hpp"
#include "json_test_support.hpp"

namespace commons {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;  // 2027-01-15T08:00:00Z
// The identity that here() reports and that the rows name as audience. It contains letters, so the
// same id in capitals is a different text. Audiences are compared exactly: capitals, a leading
// space or a trailing line end each make it another machine.
constexpr const char* kHere = "0747fff30b0648a5afcf8cb8b7214f49";
// The current second and its two neighbours as text, to be spliced into raw JSON. They mark the
// edges: an exp equal to kNow has expired while kNow + 1 is accepted, and an nbf equal to kNow is
// valid while kNow + 1 is too early.
const std::string kNowText = std::to_string(kNow);
const std::string kBefore = std::to_string(kNow - 1);
const std::string kAfter = std::to_string(kNow + 1);

// The identity is handed over as a function, so it can be left unasked when no audience needs it.
// The demanded claims and the time floor keep their defaults here.
Here here(std::int64_t now = kNow) {
  return Here{now, [] { return Result<std::string>(kHere); }};
}

using List = std::vector<std::string>;

// Builds the claims a row expects. An argument given as {} means the claim is absent, which for
// aud is not the same as an empty list. nbf comes before exp and both have the same type, so
// swapping them compiles without a word.
Claims bound(std::optional<List> aud, std::optional<std::int64_t> nbf = {}, std::optional<std::int64_t> exp = {},
             std::optional<std::string> jti = {}) {
  Claims claims;
  claims.Aud = std::move(aud);
  claims.Nbf = nbf;
  claims.Exp = exp;
  claims.Jti = std::move(jti);
  return claims;
}

struct ClaimCase {
  const char* name;
  // Decides whether messages speak of a "command" or an "authorization", and whether jti is read
  // at all.
  PayloadKind kind;
  // Raw text rather than built JSON, so that duplicate names, odd capitals and number forms such
  // as -0 or 18e8 reach the decoder as written.
  std::string payload;
  Claims claims;      // what was accepted; unused when refused
  std::string error;  // "": accepted
  // Last and with a default, so that only the rows about the clock have to give it. With an nbf of
  // 0, kClockSetSince is accepted as a set clock; with an exp ahead, one second less is refused.
  std::int64_t now = kNow;
};

// Starts the parse errors of commands only. Rows for authorizations write theirs out, since those
// begin with "authorization refused".
const std::string kParse = "command refused : impossible to parse claims : ";

// GoogleTest finds this through the namespace of ClaimCase and prints the row's name on a failure,
// instead of the bytes of the struct.
void PrintTo(const ClaimCase& c, std::ostream* os) { *os << c.name; }

class AcceptClaimsTable : public ::testing::TestWithParam<ClaimCase> {};

// Each row goes through AcceptClaims, so a payload has to pass both the decoding and the check
// against the clock and the identity.
TEST_P(AcceptClaimsTable, DecodesThenChecks) {
  const ClaimCase& c = GetParam();
  SCOPED_TRACE(c.payload);
  Result<Claims> got = AcceptClaims(c.payload, c.kind, here(c.now));
  // Acceptance is turned into an empty text, so this one comparison catches a wrong refusal, a
  // wrong acceptance and a wrong message.
  EXPECT_EQ(got ? "" : got.error().message, c.error);
  // Both conditions are needed: a refused result holds no claims to read, and a row that expects a
  // refusal gives none to compare.
  if (got && c.error.empty()) {
    // The claims are optional values, so a claim the payload does not carry must come out absent,
    // not as 0 or an empty text. Comparing them one by one lets a failure name the claim.
    EXPECT_EQ(got->Aud, c.claims.Aud);
    EXPECT_EQ(got->Nbf, c.claims.Nbf);
    EXPECT_EQ(got->Exp, c.claims.Exp);
    EXPECT_EQ(got->Jti, c.claims.Jti);
    EXPECT_EQ(got->Iat, c.claims.Iat);
  }
}

using K = PayloadKind;

// Offsets count bytes from 0 to the bad value: in {"aud":5} the 5 stands at 7. In the row with a
// number as second element the id fills bytes 9 to 40, its closing quote is 41, the comma 42 and
// the 5 is at 43. Of duplicate names the last wins, whatever their capitals, but an unreadable
// earlier one still refuses the payload. The names become test names, so they must be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Claims, AcceptClaimsTable,
    ::testing::Values(
        // Nothing bound: as before the claims existed.
        ClaimCase{"NoClaims", K::Command, R"({"command":"ls","args":[]})", {}, ""},
        ClaimCase{"NullPayload", K::Command, "null", {}, ""},
        ClaimCase{"NoClaimsOnAnUnsetClock", K::Auth, R"({"username":"u"})", {}, "", 0},
        // aud
        ClaimCase{"AudText", K::Command, R"({"aud":")" + std::string(kHere) + R"("})", bound(List{kHere}), ""},
        ClaimCase{"AudArray", K::Command, R"({"aud":["0000",")" + std::string(kHere) + R"("]})",
                  bound(List{"0000", kHere}), ""},
        ClaimCase{"AudOtherMachine",
                  K::Command,
                  R"({"aud":"6d3f5be1a0c24c2e8a8b9a1e0f7b2c11"})",
                  {},
                  "command not for this machine"},
        ClaimCase{"AudEmptyArrayIsNoMachine", K::Command, R"({"aud":[]})", {}, "command not for this machine"},
        ClaimCase{"AudEmptyText", K::Auth, R"({"aud":""})", {}, "authorization not for this machine"},
        ClaimCase{"AudInCapitals",
                  K::Command,
                  R"({"aud":"0747FFF30B0648A5AFCF8CB8B7214F49"})",
                  {},
                  "command not for this machine"},
        ClaimCase{"AudWithSpaces",
                  K::Command,
                  R"({"aud":[" 0747fff30b0648a5afcf8cb8b7214f49"]})",
                  {},
                  "command not for this machine"},
        ClaimCase{"AudWithLineEnd",
                  K::Command,
                  R"({"aud":"0747fff30b0648a5afcf8cb8b7214f49\n"})",
                  {},
                  "command not for this machine"},
        ClaimCase{"AudNumber",
                  K::Command,
                  R"({"aud":5})",
                  {},
                  kParse + "cannot unmarshal number into field aud of type string or array of strings at offset 7"},
        ClaimCase{"AudNull",
                  K::Command,
                  R"({"aud":null})",
                  {},
                  kParse + "cannot unmarshal null into field aud of type string or array of strings at offset 7"},
        ClaimCase{"AudObject",
                  K::Auth,
                  R"({"aud":{"id":"x"}})",
                  {},
                  "authorization refused : impossible to parse claims : cannot unmarshal object into field aud of "
                  "type string or array of strings at offset 7"},
        ClaimCase{"AudElementNumber",
                  K::Command,
                  R"({"aud":[")" + std::string(kHere) + R"(",5]})",
                  {},
                  kParse + "cannot unmarshal number into field aud[1] of type string at offset 43"},
        ClaimCase{"AudElementNull",
                  K::Command,
                  R"({"aud":[null]})",
                  {},
                  kParse + "cannot unmarshal null into field aud[0] of type string at offset 8"},
        // nbf and exp, at the second
        ClaimCase{"ExpOneSecondAhead", K::Command, R"({"exp":)" + kAfter + "}", bound({}, {}, kNow + 1), ""},
        ClaimCase{"ExpNow", K::Command, R"({"exp":)" + kNowText + "}", {}, "command expired"},
        ClaimCase{"ExpPast", K::Auth, R"({"exp":)" + kBefore + "}", {}, "authorization expired"},
        ClaimCase{"NbfNow", K::Command, R"({"nbf":)" + kNowText + "}", bound({}, kNow), ""},
        ClaimCase{"NbfOneSecondAhead", K::Command, R"({"nbf":)" + kAfter + "}", {}, "command not yet valid"},
        ClaimCase{"NbfAuth", K::Auth, R"({"nbf":)" + kAfter + "}", {}, "authorization not yet valid"},
        ClaimCase{"WindowOfOneSecond", K::Command, R"({"nbf":)" + kNowText + R"(,"exp":)" + kAfter + "}",
                  bound({}, kNow, kNow + 1), ""},
        ClaimCase{"NegativeZero", K::Command, R"({"nbf":-0})", bound({}, 0), ""},
        ClaimCase{"LatestDate", K::Command, R"({"exp":253402300799})", bound({}, {}, 253402300799), ""},
        ClaimCase{"PastLatestDate",
                  K::Command,
                  R"({"exp":253402300800})",
                  {},
                  kParse + "number out of range for field exp at offset 7"},
        ClaimCase{
            "Negative", K::Command, R"({"nbf":-1})", {}, kParse + "number out of range for field nbf at offset 7"},
        ClaimCase{"HugeNumber",
                  K::Command,
                  R"({"exp":)" + std::string(400, '9') + "}",
                  {},
                  kParse + "number out of range for field exp at offset 7"},
        ClaimCase{"Fraction",
                  K::Command,
                  R"({"exp":1800000000.5})",
                  {},
                  kParse + "cannot unmarshal number into field exp of type integer at offset 7"},
        ClaimCase{"Exponent",
                  K::Command,
                  R"({"exp":18e8})",
                  {},
                  kParse + "cannot unmarshal number into field exp of type integer at offset 7"},
        ClaimCase{"ExpText",
                  K::Command,
                  R"({"exp":"1800000001"})",
                  {},
                  kParse + "cannot unmarshal string into field exp of type integer at offset 7"},
        ClaimCase{"ExpNull",
                  K::Command,
                  R"({"exp":null})",
                  {},
                  kParse + "cannot unmarshal null into field exp of type integer at offset 7"},
        ClaimCase{"NbfBoolean",
                  K::Auth,
                  R"({"nbf":true})",
                  {},
                  "authorization refused : impossible to parse claims : cannot unmarshal boolean into field nbf of "
                  "type integer at offset 7"},
        // The clock
        ClaimCase{"UnsetClockWithExpiry",
                  K::Command,
                  R"({"exp":)" + kAfter + "}",
                  {},
                  "command refused : clock not set",
                  kClockSetSince - 1},
        ClaimCase{"UnsetClockWithStart", K::Auth, R"({"nbf":0})", {}, "authorization refused : clock not set", 0},
        ClaimCase{"ClockJustSet", K::Command, R"({"nbf":0})", bound({}, 0), "", kClockSetSince},
        ClaimCase{"UnsetClockWithAudOnly", K::Command, R"({"aud":")" + std::string(kHere) + R"("})", bound(List{kHere}),
                  "", 0},
        // jti
        ClaimCase{"Jti", K::Command, R"({"jti":"q1w2"})", bound({}, {}, {}, "q1w2"), ""},
        ClaimCase{"JtiNumber",
                  K::Command,
                  R"({"jti":12})",
                  {},
                  kParse + "cannot unmarshal number into field jti of type string at offset 7"},
        ClaimCase{"JtiIsNoClaimOfAnAuthorization", K::Auth, R"({"jti":12})", {}, ""},
        // Key rules shared with every other field
        ClaimCase{"FoldedNames", K::Command,
                  R"({"AUD":")" + std::string(kHere) + R"(","Nbf":1,"EXP":)" + kAfter + R"(,"jTi":"a"})",
                  bound(List{kHere}, 1, kNow + 1, "a"), ""},
        ClaimCase{"LastDuplicateWins", K::Command, R"({"exp":1,"exp":)" + kAfter + "}", bound({}, {}, kNow + 1), ""},
        ClaimCase{"FoldedDuplicateLastWins", K::Command, R"({"exp":)" + kAfter + R"(,"Exp":1})", {}, "command expired"},
        ClaimCase{"UnreadableDuplicateStillRejects",
                  K::Command,
                  R"({"exp":"x","exp":)" + kAfter + "}",
                  {},
                  kParse + "cannot unmarshal string into field exp of type integer at offset 7"},
        ClaimCase{"OtherNamesAreNoClaims", K::Command, R"({"expires":1,"au d":5,"issued":"x"})", {}, ""},
        // iat: of both kinds, by the rules of nbf and exp; it binds nothing by itself
        ClaimCase{"Iat", K::Auth, R"({"iat":1})",
                  [] {
                    // bound() takes no iat, so this row fills its claims in a lambda that is
                    // called on the spot.
                    Claims c;
                    c.Iat = 1;
                    return c;
                  }(),
                  ""},
        ClaimCase{"IatText",
                  K::Command,
                  R"({"iat":"x"})",
                  {},
                  kParse + "cannot unmarshal string into field iat of type integer at offset 7"},
        ClaimCase{"IatOutOfRange",
                  K::Auth,
                  R"({"iat":-1})",
                  {},
                  "authorization refused : impossible to parse claims : number out of range for field iat at offset 7"},
        ClaimCase{"AudCheckedFirst", K::Command, R"({"aud":[],"exp":1})", {}, "command not for this machine"}),
    [](const auto& row) { return std::string(row.param.name); });

// Calls CheckClaims directly with claims built by hand, so no decoding takes part.
TEST(CheckClaims, AnUnknownIdentityRefusesOnlyWhenAnAudienceNeedsIt) {
  // The clock is an ordinary set one, so only the failing identity lookup can cause a refusal.
  const Here lost{kNow, [] { return Result<std::string>(Fail("open /etc/machine-id: no such file or directory")); }};
  Claims named;
  // A named audience has to be compared with the machine's own id, so the failed lookup refuses
  // the command and its cause is passed on in the message.
  named.Aud = List{kHere};
  EXPECT_EQ(CheckClaims(named, lost, PayloadKind::Command).error().message,
            "command refused : machine identity unknown : open /etc/machine-id: no such file or directory");
  // An empty list matches no machine whatever its id is, so the answer is the plain "not for this
  // machine" and the lookup error does not appear.
  named.Aud = List{};
  EXPECT_EQ(CheckClaims(named, lost, PayloadKind::Auth).error().message, "authorization not for this machine");
  // Without an audience the identity does not matter, and the claims are accepted although it is
  // unknown.
  EXPECT_TRUE(CheckClaims(Claims{}, lost, PayloadKind::Command));
}

}  // namespace
}  // namespace commons

namespace commons {
namespace {

// REQUIRE_CLAIMS as the administrator writes it, against payloads of both kinds.
TEST(RequiredClaimsTest, EachDemandedClaimMustBePresent) {
  // Demands are checked for presence first, then the claims themselves. With jti demanded,
  // {"exp":1} is refused for the missing jti, not as expired. With aud demanded, an empty aud
  // array counts as present and fails only later, as not for this machine.
  const struct {
    // Only aud, exp and jti can be demanded. Names are matched exactly, so EXP is unknown here
    // although a payload may spell its members in any capitals. Spaces around a name are dropped,
    // and empty items demand nothing.
    const char* list;
    PayloadKind kind;
    const char* payload;
    const char* error;  // "": accepted
  } cases[] = {
      {"", PayloadKind::Command, R"({"command":"ls"})", ""},
      {" , ", PayloadKind::Command, R"({"command":"ls"})", ""},
      {"exp", PayloadKind::Command, R"({"command":"ls"})", "command refused : required claim exp missing"},
      {"exp", PayloadKind::Command, R"({"exp":253402300799})", ""},
      {" aud ,exp", PayloadKind::Auth, R"({"exp":253402300799})", "authorization refused : required claim aud missing"},
      {"aud,exp", PayloadKind::Auth, R"({"aud":[],"exp":253402300799})", "authorization not for this machine"},
      {"jti", PayloadKind::Command, R"({"exp":1})", "command refused : required claim jti missing"},
      {"jti", PayloadKind::Command, R"({"jti":"a"})", ""},
      // An authorization's token already makes it single-use: jti demands nothing of it.
      {"jti", PayloadKind::Auth, R"({"username":"u"})", ""},
      // Before the claims' own checks: a demand is about the envelope, whatever the clock says.
      {"exp", PayloadKind::Command, R"({"nbf":253402300799})", "command refused : required claim exp missing"},
      // A misspelt demand refuses everything rather than nothing.
      {"exp,expires", PayloadKind::Command, R"({"exp":253402300799})",
       "command refused : unknown required claim expires"},
      {"nbf", PayloadKind::Auth, R"({"nbf":1})", "authorization refused : unknown required claim nbf"},
      {"EXP", PayloadKind::Command, R"({"exp":253402300799})", "command refused : unknown required claim EXP"},
  };
  // The rows' large exp value lies far beyond kNow, so expiry does not get in the way of what they
  // show about demands.
  for (const auto& c : cases) {
    // Both texts are traced because several rows share a payload and differ only in the list.
    SCOPED_TRACE(std::string(c.list) + " / " + c.payload);
    // The parsed list travels as part of the machine's Here. An unknown name in it is no error at
    // this point; it comes out as a refusal once a payload is judged.
    Here demanding{kNow, [] { return Result<std::string>(kHere); }, ParseRequiredClaims(c.list)};
    Result<Claims> got = AcceptClaims(c.payload, c.kind, demanding);
    EXPECT_EQ(got ? "" : got.error().message, c.error);
  }
}

TEST(RequiredClaimsTest, ParsesNamesBetweenCommas) {
  EXPECT_EQ(ParseRequiredClaims(""), RequiredClaims{});
  // Tabs and spaces around names and the comma at the end are ignored, and the order of the names
  // does not matter.
  EXPECT_EQ(ParseRequiredClaims("jti,\texp , aud,"), (RequiredClaims{true, true, true, std::nullopt}));
  // The first unknown name is kept for the message, with its inner space, and z after it is not
  // recorded. The known exp is still marked as demanded.
  EXPECT_EQ(ParseRequiredClaims("exp,x y,z"), (RequiredClaims{false, true, false, "x y"}));
}

}  // namespace
}  // namespace commons

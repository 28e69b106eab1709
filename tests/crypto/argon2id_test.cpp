// SPDX-License-Identifier: Apache-2.0
// The PHC string parser and the Argon2id verifier: what a stick's string may hold, and that the
// verifier derives what the algorithm's published answers say.
#include <gtest/gtest.h>

#include <string>

#include "commons/crypto/argon2id.hpp"

namespace commons {
namespace {

// 16 and 32 bytes of zeros.
const std::string kSalt = "AAAAAAAAAAAAAAAAAAAAAA";
// Unpadded Base64 carries 6 bits a character: the salt's 22 characters hold 132 bits, 16 bytes and
// 4 spare bits, and the tag's 43 hold 258 bits, 32 bytes and 2 spare bits.
const std::string kTag = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// Joins the parts without checking them, so a row can pass a malformed one. The defaults let a row
// that concerns the counts leave salt and tag out.
std::string Phc(const std::string& head, const std::string& counts, const std::string& salt = kSalt,
                const std::string& tag = kTag) {
  return head + "$" + counts + "$" + salt + "$" + tag;
}

// One string and the exact message the parser must give for it. The name becomes part of the
// test's name, so it must be unique and alphanumeric.
struct ParseCase {
  const char* name;
  std::string phc;
  std::string error;  // empty: accepted
};

class ParseArgon2idTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseArgon2idTest, AcceptsOnlyTheCanonicalFormWithinBounds) {
  Result<Argon2idParams> parsed = ParseArgon2id(GetParam().phc);
  // An accepted string counts as an empty message, so this one comparison catches a wrong
  // acceptance, a wrong refusal and a wrong message.
  EXPECT_EQ(parsed ? std::string() : parsed.error().message, GetParam().error);
  // What is accepted has one spelling: written out again, it is the same text.
  if (parsed) {
    // Catches a parser that is too lenient: had it taken m=065536, the encoder would write m=65536
    // and the texts would differ.
    EXPECT_EQ(EncodeArgon2id(*parsed), GetParam().phc);
  }
}

// Variant and version together; rows about another variant or version pass their own head instead.
const std::string kHead = "$argon2id$v=19";
// Shared by faults of form. A well-formed string with a refused variant, version, count or length
// gets a message that names the value.
const std::string kMalformed = "malformed PHC string";

// 4294967297 is 2^32 + 1 and would wrap to 1 in 32 bits; the message must show it whole, whereas
// eleven digits are already malformed. The floor for m depends on p: 8 * 4 = 32. In
// MemoryPassesOver both counts are within their own bounds, but 104858 * 10 = 1048580 exceeds the
// limit on the product. The final B in StrayBitsInSalt sets one of the 4 spare bits.
// ImpossibleLength has 45 characters, one more than whole groups of four. 86 characters decode to
// 64 bytes, 87 to 65.
INSTANTIATE_TEST_SUITE_P(
    Strings, ParseArgon2idTest,
    ::testing::Values(
        ParseCase{"Typical", Phc(kHead, "m=65536,t=3,p=4"), ""},
        ParseCase{"Argon2i", Phc("$argon2i$v=19", "m=65536,t=3,p=4"), "variant argon2i not accepted"},
        ParseCase{"Argon2d", Phc("$argon2d$v=19", "m=65536,t=3,p=4"), "variant argon2d not accepted"},
        ParseCase{"Argon2iShort", "$argon2i$", "variant argon2i not accepted"},
        ParseCase{"OtherScheme", "$6$saltsalt$hash", kMalformed},
        ParseCase{"VariantInCapitals", Phc("$ARGON2ID$v=19", "m=65536,t=3,p=4"), kMalformed},
        ParseCase{"Version16", Phc("$argon2id$v=16", "m=65536,t=3,p=4"), "version 16 not accepted"},
        ParseCase{"NoVersion", "$argon2id$m=65536,t=3,p=4$" + kSalt + "$" + kTag, kMalformed},
        ParseCase{"Empty", "", kMalformed},
        ParseCase{"NoLeadingDollar", Phc("argon2id$v=19", "m=65536,t=3,p=4"), kMalformed},
        ParseCase{"TrailingDollar", Phc(kHead, "m=65536,t=3,p=4") + "$", kMalformed},
        ParseCase{"NoTag", kHead + "$m=65536,t=3,p=4$" + kSalt, kMalformed},
        ParseCase{"CountsReordered", Phc(kHead, "t=3,m=65536,p=4"), kMalformed},
        ParseCase{"KeyIdParameter", Phc(kHead, "m=65536,t=3,p=4,keyid=AA"), kMalformed},
        ParseCase{"SpaceInCounts", Phc(kHead, "m=65536, t=3,p=4"), kMalformed},
        ParseCase{"LeadingZero", Phc(kHead, "m=065536,t=3,p=4"), kMalformed},
        ParseCase{"SignedCount", Phc(kHead, "m=+65536,t=3,p=4"), kMalformed},
        ParseCase{"ElevenDigits", Phc(kHead, "m=10000000000,t=3,p=4"), kMalformed},
        ParseCase{"OverflowsUint32", Phc(kHead, "m=4294967297,t=3,p=4"),
                  "m=4294967297 out of bounds (8*p to 262144 KiB)"},
        ParseCase{"PaddedSalt", Phc(kHead, "m=65536,t=3,p=4", kSalt + "=="), kMalformed},
        ParseCase{"StrayBitsInSalt", Phc(kHead, "m=65536,t=3,p=4", "AAAAAAAAAAAAAAAAAAAAAB"), kMalformed},
        ParseCase{"UrlAlphabetSalt", Phc(kHead, "m=65536,t=3,p=4", "AAAAAAAAAAAAAAAAAAAA-A"), kMalformed},
        ParseCase{"ImpossibleLength", Phc(kHead, "m=65536,t=3,p=4", kSalt, kTag + "AA"), kMalformed},
        // Each bound at its limit and one beyond.
        ParseCase{"MemoryAtMost", Phc(kHead, "m=262144,t=3,p=4"), ""},
        ParseCase{"MemoryOver", Phc(kHead, "m=262145,t=3,p=4"), "m=262145 out of bounds (8*p to 262144 KiB)"},
        ParseCase{"MemoryAtLeast", Phc(kHead, "m=32,t=3,p=4"), ""},
        ParseCase{"MemoryUnder", Phc(kHead, "m=31,t=3,p=4"), "m=31 out of bounds (8*p to 262144 KiB)"},
        ParseCase{"PassesAtMost", Phc(kHead, "m=65536,t=10,p=4"), ""},
        ParseCase{"PassesOver", Phc(kHead, "m=65536,t=11,p=4"), "t=11 out of bounds (1 to 10)"},
        ParseCase{"NoPass", Phc(kHead, "m=65536,t=0,p=4"), "t=0 out of bounds (1 to 10)"},
        ParseCase{"MemoryPassesAtMost", Phc(kHead, "m=262144,t=4,p=4"), ""},
        ParseCase{"MemoryPassesOver", Phc(kHead, "m=104858,t=10,p=4"),
                  "m*t=1048580 out of bounds (at most 1048576 KiB)"},
        ParseCase{"LanesAtMost", Phc(kHead, "m=65536,t=3,p=4"), ""},
        ParseCase{"LanesOver", Phc(kHead, "m=65536,t=3,p=5"), "p=5 out of bounds (1 to 4)"},
        ParseCase{"NoLane", Phc(kHead, "m=65536,t=3,p=0"), "p=0 out of bounds (1 to 4)"},
        ParseCase{"SaltAtLeast", Phc(kHead, "m=65536,t=3,p=4", kSalt), ""},
        ParseCase{"SaltUnder", Phc(kHead, "m=65536,t=3,p=4", "AAAAAAAAAAAAAAAAAAAA"),
                  "salt of 15 bytes out of bounds (16 to 64)"},
        ParseCase{"SaltAtMost", Phc(kHead, "m=65536,t=3,p=4", std::string(86, 'A')), ""},
        ParseCase{"SaltOver", Phc(kHead, "m=65536,t=3,p=4", std::string(87, 'A')),
                  "salt of 65 bytes out of bounds (16 to 64)"},
        ParseCase{"EmptySalt", Phc(kHead, "m=65536,t=3,p=4", ""), "salt of 0 bytes out of bounds (16 to 64)"},
        ParseCase{"TagAtLeast", Phc(kHead, "m=65536,t=3,p=4", kSalt, kSalt), ""},
        ParseCase{"TagUnder", Phc(kHead, "m=65536,t=3,p=4", kSalt, "AAAAAAAAAAAAAAAAAAAA"),
                  "tag of 15 bytes out of bounds (16 to 64)"},
        ParseCase{"TagAtMost", Phc(kHead, "m=65536,t=3,p=4", kSalt, std::string(86, 'A')), ""},
        ParseCase{"TagOver", Phc(kHead, "m=65536,t=3,p=4", kSalt, std::string(87, 'A')),
                  "tag of 65 bytes out of bounds (16 to 64)"}),
    [](const auto& row) { return std::string(row.param.name); });

// The known answer the algorithm's authors publish with their reference code for Argon2id,
// version 19: password "password", salt "somesalt", 64 MiB, 2 passes, 1 lane, 32-byte tag.
// (RFC 9106's own vector uses a secret and associated data, which a PHC string cannot carry.)
// Its salt is shorter than the module takes, so it goes through the verifier with that one
// bound relaxed.
constexpr std::string_view kPublished =
    "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc";

// The verifier has three outcomes, and the test meets each: true for a match, false for a wrong
// password, and an error for a string outside the bounds.
TEST(VerifyArgon2id, DerivesThePublishedAnswer) {
  // A copy of the module's bounds with one field lowered to the 8 bytes of "somesalt"; the other
  // limits still apply.
  Argon2idBounds shortSalt = kArgon2idBounds;
  shortSalt.minSalt = 8;
  EXPECT_EQ(VerifyArgon2id(kPublished, "password", shortSalt), Result<bool>(true));
  // One letter differs from the right password. The string itself is acceptable, so the answer
  // must be false and not an error.
  EXPECT_EQ(VerifyArgon2id(kPublished, "passwore", shortSalt), Result<bool>(false));
  // Without the third argument the usual bounds hold, and the right password does not help: the
  // salt is refused as too short.
  EXPECT_EQ(VerifyArgon2id(kPublished, "password"), Result<bool>(Fail("salt of 8 bytes out of bounds (16 to 64)")));
}

TEST(HashArgon2id, WritesAFreshSaltThatVerifies) {
  // The five numbers all differ, so two fields swapped on the way into the string would show in
  // the checks below. The memory is small but within bounds, since 8 * 2 lanes asks for at least
  // 16 KiB.
  const Argon2idCost cost{.memoryKiB = 1024, .passes = 1, .lanes = 2, .saltBytes = 24, .tagBytes = 20};
  Result<std::string> first = HashArgon2id("s3cret", cost), second = HashArgon2id("s3cret", cost);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  // Secret and cost are the same in both calls, so the strings can differ only through a new salt
  // and the tag derived from it.
  EXPECT_NE(*first, *second);
  // Parsed under the module's own bounds, so this also shows that the hasher's output is a string
  // the parser accepts.
  Result<Argon2idParams> params = ParseArgon2id(*first);
  ASSERT_TRUE(params) << params.error().message;
  EXPECT_EQ(params->memoryKiB, 1024u);
  EXPECT_EQ(params->passes, 1u);
  EXPECT_EQ(params->lanes, 2u);
  EXPECT_EQ(params->salt.size(), 24u);
  EXPECT_EQ(params->tag.size(), 20u);
  EXPECT_EQ(VerifyArgon2id(*first, "s3cret"), Result<bool>(true));
  // The trailing space counts as part of the secret; a verifier that trimmed its input would fail
  // here.
  EXPECT_EQ(VerifyArgon2id(*first, "s3cret "), Result<bool>(false));
}

TEST(HashArgon2id, RefusesACostTheModuleWouldRefuse) {
  // 512 * 1024 = 524288 KiB is twice the limit. Fields not named in the braces keep the defaults
  // of the cost type, so the named one causes the refusal, with the same text the parser uses.
  EXPECT_EQ(HashArgon2id("s3cret", {.memoryKiB = 512 * 1024}),
            Result<std::string>(Fail("m=524288 out of bounds (8*p to 262144 KiB)")));
  // Here the memory is left at its default and the salt length is at fault: 8 bytes where 16 is
  // the least.
  EXPECT_EQ(HashArgon2id("s3cret", {.saltBytes = 8}),
            Result<std::string>(Fail("salt of 8 bytes out of bounds (16 to 64)")));
}

}  // namespace
}  // namespace commons

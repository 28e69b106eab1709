// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "commons/crypto/signature.hpp"
#include "support/skip.hpp"

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
// Set at compile time when the header is found. Without it the test below is still built and
// registered, so its absence from a build is reported and not silent.
#define KORVEL_HAVE_JSON_READER 1
#endif

namespace commons {
namespace {

// Turns each pair of hex digits into one byte: "0aff" gives 0x0a and 0xff. An odd last digit is
// dropped, and a pair that starts with no hex digit makes stoi throw. Marked maybe_unused because
// the build without the JSON header has no caller.
[[maybe_unused]] std::string fromHex(const std::string& hex) {
  std::string out;
  // Written as i + 1 < size because size - 1 would wrap round for an empty text.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Every vector of the public P-521 / SHA-512 set in r || s form: "valid" must verify,
// "invalid" must not; "acceptable" may go either way and is only counted.
TEST(Wycheproof, EcdsaP521Sha512P1363) {
#ifndef KORVEL_HAVE_JSON_READER
  SKIP_OR_FAIL_IN_CI("nlohmann/json.hpp is not installed (Debian: nlohmann-json3-dev)");
#else
  // The macro must be a string literal, as the compiler joins it with the one after it.
  const std::filesystem::path path = KORVEL_SHARED_TESTDATA "/wycheproof/ecdsa_secp521r1_sha512_p1363_test.json";
  if (!std::filesystem::exists(path)) SKIP_OR_FAIL_IN_CI("reference vectors not found at " + path.string());
  const nlohmann::json suite = nlohmann::json::parse(std::ifstream(path));
  int run = 0, acceptable = 0, acceptedAcceptable = 0;
  for (const auto& group : suite.at("testGroups")) {
    // Guards against another vector file in this place, whose signatures would have a different
    // form or digest.
    ASSERT_EQ(group.at("type"), "EcdsaP1363Verify");
    ASSERT_EQ(group.at("sha"), "SHA-512");
    auto key = ParsePublicKeyPem(group.at("publicKeyPem").get<std::string>());
    ASSERT_TRUE(key.has_value()) << group.at("publicKeyPem");
    for (const auto& test : group.at("tests")) {
      SCOPED_TRACE("tcId " + std::to_string(test.at("tcId").get<int>()) + ": " + test.at("comment").get<std::string>());
      // A signature of the wrong length gives an error too, which satisfies "invalid" just as a
      // mismatch does.
      const Status got = CheckES512Sign(**key, fromHex(test.at("msg")), fromHex(test.at("sig")));
      const std::string expected = test.at("result");
      ++run;
      if (expected == "valid") {
        EXPECT_TRUE(got.has_value()) << got.error().message;
      } else if (expected == "invalid") {
        EXPECT_FALSE(got.has_value());
      } else {
        // A result word other than the three known ones stops the test.
        ASSERT_EQ(expected, "acceptable");
        ++acceptable;
        if (got) ++acceptedAcceptable;
      }
    }
  }
  // Compares with the file's own total, so a group passed over by mistake does not go unseen.
  EXPECT_EQ(run, suite.at("numberOfTests").get<int>());
  // Puts the counts into gtest's XML report, where a change in the accepted "acceptable" vectors
  // can be noticed.
  RecordProperty("vectors", run);
  RecordProperty("acceptable", acceptable);
  RecordProperty("acceptable_accepted", acceptedAcceptable);
#endif
}

}  // namespace
}  // namespace commons

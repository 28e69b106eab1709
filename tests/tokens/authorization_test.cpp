// SPDX-License-Identifier: Apache-2.0
// An authorization's verdict under the trusted keys: the signer found once, a key that may not
// sign logins refused by name, and the payload's checks run under whichever key verified.
#include <openssl/sha.h>

#include <memory>
#include <string>
#include <vector>

#include "commons/crypto/signature.hpp"
#include "commons/verdict/authorization.hpp"
#include "support/signing.hpp"
#include "token_file.hpp"

namespace commons {
namespace {

using testsupport::SigningKey;
using testsupport::TokenFileTest;

std::string Sha256Raw(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

enum class By { Main, Login, Commands, Stranger };

struct JudgeCase {
  const char* name;
  bool withKeyring;
  By signer;
  std::string pwd;
  std::string expected;  // the fingerprint's name for a verdict, else the refusal; see expand()
  std::string file;      // the token file afterwards
  bool revokeMain = false;
  friend void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }
};

class JudgeAuthorizationTest : public TokenFileTest, public ::testing::WithParamInterface<JudgeCase> {
 protected:
  static void SetUpTestSuite() {
    for (auto* key : {&main_, &login_, &commands_, &stranger_}) *key = std::make_unique<SigningKey>();
  }
  static void TearDownTestSuite() {
    for (auto* key : {&main_, &login_, &commands_, &stranger_}) key->reset();
  }

  static const SigningKey& key(By by) {
    switch (by) {
      case By::Main: return *main_;
      case By::Login: return *login_;
      case By::Commands: return *commands_;
      case By::Stranger: return *stranger_;
    }
    return *stranger_;
  }

  // "LOGIN" and "COMMANDS" stand for those keys' fingerprints, which each run makes anew.
  static std::string expand(std::string text) {
    for (auto [name, by] : {std::pair{"LOGIN", By::Login}, {"COMMANDS", By::Commands}, {"MAIN", By::Main}}) {
      if (auto at = text.find(name); at != std::string::npos)
        text.replace(at, std::string_view(name).size(), KeyFingerprint(*key(by).Public()));
    }
    return text;
  }

  static inline std::unique_ptr<SigningKey> main_, login_, commands_, stranger_;
};

TEST_P(JudgeAuthorizationTest, FindsTheSignerOnceThenChecksThePayload) {
  const JudgeCase& c = GetParam();
  writeFile("old\n");
  UniqueFd fd = open();
  auto store = TokenStore::NewTokenStore(fd.get());
  ASSERT_TRUE(store);
  const std::string payload =
      R"({"username":"alice","sha256":")" + Base64UrlEncode(Sha256Raw("s3cret")) + R"(","token":"t-1"})";
  const OrvanJson envelope{payload, key(c.signer).Sign(payload)};
  std::vector<KeyringKey> ring;
  if (c.withKeyring) {
    ring.push_back({"/keys/new.logins.pem", KeyFingerprint(*login_->Public()), login_->Public(), KeyRole::Logins});
    ring.push_back(
        {"/keys/ops.commands.pem", KeyFingerprint(*commands_->Public()), commands_->Public(), KeyRole::Commands});
  }
  std::vector<std::string> revoked;
  if (c.revokeMain) revoked.push_back(KeyFingerprint(*main_->Public()));
  auto verdict =
      JudgeAuthorization(envelope, {*main_->Public(), ring, &revoked}, *store, "alice", c.pwd, ThisMachineNow());
  EXPECT_EQ(verdict ? *verdict : verdict.error().message, expand(c.expected));
  EXPECT_EQ(readFile(), c.file);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, JudgeAuthorizationTest,
    ::testing::Values(
        JudgeCase{"MainKeyWithoutKeyringNamesNoKey", false, By::Main, "s3cret", "", "old\nt-1\n"},
        JudgeCase{"StrangerWithoutKeyring", false, By::Stranger, "s3cret", "json signature mismatch", "old\n"},
        JudgeCase{"MainKeyBesideAKeyringIsNamed", true, By::Main, "s3cret", "MAIN", "old\nt-1\n"},
        JudgeCase{"KeyringLoginKeyIsNamed", true, By::Login, "s3cret", "LOGIN", "old\nt-1\n"},
        JudgeCase{"KeyringLoginKeyWrongPassword", true, By::Login, "s3cret!", "password mismatch", "old\n"},
        JudgeCase{"CommandsKeyIsRefusedByName", true, By::Commands, "s3cret",
                  "json signature mismatch : key COMMANDS is for commands only", "old\n"},
        JudgeCase{"RevokedMainKeyWithoutKeyring", false, By::Main, "s3cret",
                  "json signature mismatch : key MAIN is revoked", "old\n", true},
        JudgeCase{"StrangerBesideAKeyring", true, By::Stranger, "s3cret", "json signature mismatch", "old\n"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace commons

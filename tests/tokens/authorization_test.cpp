// SPDX-License-Identifier: Apache-2.0
// The verdicts under the trusted keys, an authorization's and a command's: the signer found once,
// a key that may not sign that kind refused by name, and the payload's checks run under
// whichever key verified, its one-time id spent last.
#include <openssl/sha.h>

#include <memory>
#include <string>
#include <vector>

#include "commons/crypto/signature.hpp"
#include "commons/onetimetoken/token_file.hpp"
#include "commons/onetimetoken/token_store.hpp"
#include "commons/verdict/authorization.hpp"
#include "commons/verdict/command.hpp"
#include "support/signing.hpp"
#include "token_file.hpp"

namespace commons {
namespace {

using testsupport::SigningKey;
using testsupport::ReadFileIfAny;
using testsupport::TokenFileTest;
using testsupport::WriteFile;

// Returns the 32 digest bytes themselves, not hex. The length is passed because a digest may hold
// a zero byte.
std::string Sha256Raw(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

enum class By { Main, Login, Commands, Stranger };

struct JudgeCase {
  // Also the end of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  bool withKeyring;
  By signer;
  std::string pwd;
  std::string expected;  // the fingerprint's name for a verdict, else the refusal; see expand()
  std::string file;      // the token file afterwards
  bool revokeMain = false;
  friend void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }
};

// The keys of both suites, made once: the main key, a keyring key for each kind, a stranger.
class TrustedKeysTest : public TokenFileTest {
 protected:
  // GoogleTest calls this before each suite derived from the class, so the second suite fills the
  // same static pointers with new keys; a fingerprint kept from one suite means nothing in the
  // next.
  static void SetUpTestSuite() {
    for (auto* key : {&main_, &login_, &commands_, &stranger_}) *key = std::make_unique<SigningKey>();
  }
  // From here until the next set-up the pointers are null, so key() and keyring() may only be
  // called while a suite runs.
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
    // The switch names every signer and has no default, so this is reached only for a value
    // outside the enum; it keeps the function from ending without a result.
    return *stranger_;
  }

  // "LOGIN" and "COMMANDS" stand for those keys' fingerprints, which each run makes anew.
  static std::string expand(std::string text) {
    // The search is case-sensitive and replaces the first match only: in "key COMMANDS is for
    // commands only" the capitals become the fingerprint and the lower-case word stays. A text
    // with none of the names comes back unchanged.
    for (auto [name, by] : {std::pair{"LOGIN", By::Login}, {"COMMANDS", By::Commands}, {"MAIN", By::Main}}) {
      if (auto at = text.find(name); at != std::string::npos)
        text.replace(at, std::string_view(name).size(), KeyFingerprint(*key(by).Public()));
    }
    return text;
  }

  // The main key is left out because the tests pass it separately, and the stranger because it
  // must stay unknown.
  static std::vector<KeyringKey> keyring() {
    return {{"/keys/new.logins.pem", KeyFingerprint(*login_->Public()), login_->Public(), KeyRole::Logins},
            {"/keys/ops.commands.pem", KeyFingerprint(*commands_->Public()), commands_->Public(), KeyRole::Commands}};
  }

  static inline std::unique_ptr<SigningKey> main_, login_, commands_, stranger_;
};

class JudgeAuthorizationTest : public TrustedKeysTest, public ::testing::WithParamInterface<JudgeCase> {};

TEST_P(JudgeAuthorizationTest, FindsTheSignerOnceThenChecksThePayload) {
  const JudgeCase& c = GetParam();
  // One used token is there beforehand, so a refusal must leave exactly this line and an
  // acceptance must add t-1 after it.
  writeFile("old\n");
  UniqueFd fd = open();
  auto store = TokenStore::NewTokenStore(fd.get());
  ASSERT_TRUE(store);
  // The hash is always that of s3cret, while c.pwd is what the login offers; s3cret! therefore
  // fails on the password although the signature verifies.
  const std::string payload =
      R"({"username":"alice","sha256":")" + Base64UrlEncode(Sha256Raw("s3cret")) + R"(","token":"t-1"})";
  const OrvanJson envelope{payload, key(c.signer).Sign(payload)};
  const std::vector<KeyringKey> ring = c.withKeyring ? keyring() : std::vector<KeyringKey>{};
  std::vector<std::string> revoked;
  if (c.revokeMain) revoked.push_back(KeyFingerprint(*main_->Public()));
  auto verdict =
      JudgeAuthorization(envelope, {*main_->Public(), ring, &revoked}, *store, "alice", c.pwd, ThisMachineNow());
  EXPECT_EQ(verdict ? *verdict : verdict.error().message, expand(c.expected));
  EXPECT_EQ(readFile(), c.file);
}

// Beside a keyring an accepted signer is named, even the main key; without one the accepted main
// key gives an empty string, and the file column is what shows that its token was spent.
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

struct CommandCase {
  const char* name;
  By signer;
  // Starts with its own comma, as it is pasted straight after the command member.
  std::string claims;   // members after "command" in the payload
  std::string verdict;  // "run ... as SIGNER", the refusal, or "unsigned: MISMATCH[ / REFUSED KEY]"; STORE: its path
  // A refusal can still carry one: a jti run before, or one that could not be recorded, is
  // reported, while an expired command's is not.
  std::string jti;      // the verdict's jti; "-" for none
  std::string file;     // the jti store afterwards; "-" for none made
  // Only "jti" is filled beforehand; another name lets a row start with no store.
  std::string store = "jti";  // where it is, in the test's directory
  bool revokeMain = false;
  friend void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }
};

class JudgeCommandTest : public TrustedKeysTest, public ::testing::WithParamInterface<CommandCase> {
 protected:
  // The order matters: payload is looked at only once noSigner is ruled out, and the command and
  // signer are read only for an admitted verdict.
  static std::string describe(const CommandVerdict& v) {
    if (v.noSigner)
      return "unsigned: " + v.noSigner->mismatch.message +
             (v.noSigner->refusedKey ? " / " + *v.noSigner->refusedKey : "");
    if (!v.payload) return v.payload.error().message;
    return v.admitted ? "run " + v.payload->Command + " as " + v.signer->fingerprint : v.admitted.error().message;
  }
};

TEST_P(JudgeCommandTest, FindsTheSignerOnceThenReadsThePayloadOnceThenSpendsTheJti) {
  const CommandCase& c = GetParam();
  const std::string store = dir_ / c.store;
  WriteFile(dir_ / "jti", "j-old\n");
  // The offsets in the expected errors count on this text. Up to the command's closing quote it
  // takes 22 bytes; ,"args": adds 8, so the 7 comes after 30 bytes, and ,"jti": adds 7, which
  // gives 29. Another command here would shift both.
  const std::string payload = R"({"command":"/bin/true")" + c.claims + "}";
  const OrvanJson envelope{payload, key(c.signer).Sign(payload)};
  const std::vector<KeyringKey> ring = keyring();
  std::vector<std::string> revoked;
  if (c.revokeMain) revoked.push_back(KeyFingerprint(*main_->Public()));
  TokenFileOnUse jtis(store, 0600);
  const CommandVerdict v = JudgeCommand(envelope, {*main_->Public(), ring, &revoked}, jtis, ThisMachineNow());
  std::string expected = expand(c.verdict);
  // The path differs with each temporary directory, so it is put in here and not by expand(); 5 is
  // the length of STORE.
  if (auto at = expected.find("STORE"); at != std::string::npos) expected.replace(at, 5, store);
  EXPECT_EQ(describe(v), expected);
  EXPECT_EQ(v.jti.value_or("-"), c.jti);
  EXPECT_EQ(ReadFileIfAny(store).value_or("-"), c.file);
}

// The exp of 1600000000 lies in the past. The store missing/jti cannot be made because its parent
// directory does not exist, and that row shows that a command is refused when its jti cannot be
// recorded.
INSTANTIATE_TEST_SUITE_P(
    Keys, JudgeCommandTest,
    ::testing::Values(
        CommandCase{"MainKeyFreshJti", By::Main, R"(,"jti":"j-1")", "run /bin/true as MAIN", "j-1", "j-old\nj-1\n"},
        CommandCase{"JtiRunBefore", By::Main, R"(,"jti":"j-old")", "command already run", "j-old", "j-old\n"},
        CommandCase{"NoJtiMakesNoStore", By::Commands, "", "run /bin/true as COMMANDS", "-", "-", "new"},
        CommandCase{"LoginsKeyIsRefusedByName", By::Login, R"(,"jti":"j-1")",
                    "unsigned: signature mismatch / key LOGIN is for logins only", "-", "j-old\n"},
        CommandCase{"RevokedMainKey", By::Main, R"(,"jti":"j-1")", "unsigned: signature mismatch / key MAIN is revoked",
                    "-", "j-old\n", "jti", true},
        CommandCase{"Stranger", By::Stranger, "", "unsigned: signature mismatch", "-", "j-old\n"},
        CommandCase{"UnreadablePayloadSpendsNothing", By::Main, R"(,"args":7,"jti":"j-1")",
                    "impossible to parse payload : cannot unmarshal number into field args of type array of strings "
                    "at offset 30",
                    "-", "j-old\n"},
        CommandCase{"ExpiredSpendsNothing", By::Main, R"(,"jti":"j-1","exp":1600000000)", "command expired", "-",
                    "j-old\n"},
        CommandCase{"UnreadableClaimSpendsNothing", By::Main, R"(,"jti":7)",
                    "command refused : impossible to parse claims : cannot unmarshal number into field jti of type "
                    "string at offset 29",
                    "-", "j-old\n"},
        CommandCase{"StoreThatCannotBeMade", By::Main, R"(,"jti":"j-1")",
                    "command refused : error when recording jti : open STORE: no such file or directory", "j-1", "-",
                    "missing/jti"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace commons

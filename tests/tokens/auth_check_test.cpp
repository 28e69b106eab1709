// SPDX-License-Identifier: Apache-2.0
// An authorization envelope against a user, a typed password and the token file.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>
#include <string>
#include <vector>

#include "commons/crypto/argon2id.hpp"
#include "commons/crypto/signature.hpp"
#include "commons/stick/envelope.hpp"
#include "commons/onetimetoken/token_store.hpp"
#include "commons/util/format.hpp"
#include "support/signing.hpp"
#include "token_file.hpp"

namespace commons {
namespace {

using testsupport::TokenFileTest;

// Runs signed authorization envelopes through IsOkForAuth and checks both the verdict and the
// token file after each attempt. The helpers at the top build payload texts around the password
// "s3cret", with either a SHA-256 or an Argon2id digest. Each AuthCase row holds one payload and
// the attempts made with it in turn, against a token file that starts with the token "old". The
// test body signs the payload with a key shared by the suite, so a row can only ask for a wrong
// signature through its forged flag.
std::string StandardBase64(std::string_view bytes) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL.
  // A 32-byte digest needs 4 * 11 + 1 = 45 bytes.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so 44 characters remain for a digest, the padding
  // included.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Sha256(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The raw 32 bytes, not hex. The explicit length keeps zero bytes inside the digest.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// These constants are initialised in the order they are written, so kDigest must stay above
// kAlice, which copies it.
const std::string kDigest = Base64UrlEncode(Sha256("s3cret"));

std::string Payload(const std::string& members) { return "{" + members + "}"; }
// Members without braces, so that a row can append more, starting with a comma, before Payload
// closes the object.
const std::string kAlice = R"("username":"alice","sha256":")" + kDigest + R"(")";

// A slow digest of "s3cret", made cheap where the row is not about the cost.
std::string Argon2id(Argon2idCost cost) {
  Result<std::string> phc = HashArgon2id("s3cret", cost);
  // A failed derivation puts its message where the PHC string belongs, so that the row fails with
  // the cause in its payload instead of stopping the whole binary.
  return phc ? *phc : "<" + phc.error().message + ">";
}
// Within the bounds that the rows below test: 64 KiB is above the minimum of 8 * p = 8, with one
// pass and one lane.
const Argon2idCost kCheap{.memoryKiB = 64, .passes = 1, .lanes = 1};
// Derived once at start-up and shared by the rows that need a valid string. It needs kCheap above
// it.
const std::string kSlow = Argon2id(kCheap);

// A string one step beyond a bound: refused before anything is derived, so its tag is moot.
std::string Beyond(std::uint32_t m, std::uint32_t t, std::uint32_t p, std::size_t salt = 16, std::size_t tag = 32) {
  // Only the lengths of the salt and the tag matter here, so they are filled with a repeated
  // letter. Such a string is fit only for rows that expect a refusal, since its tag was not
  // derived from "s3cret".
  return EncodeArgon2id({m, t, p, std::string(salt, 's'), std::string(tag, 't')});
}

// more goes after the last member, so it has to bring its own leading comma. The phc text is
// inserted as it is, which suits PHC strings since they hold no quote or backslash.
std::string WithArgon2id(const std::string& phc, const std::string& more = "") {
  return Payload(R"("username":"alice","argon2id":")" + phc + R"(","token":"t-1")" + more);
}

// The reader's own error, behind the check's prefix.
constexpr const char* kParseError = "<the reader's error>";

// One call of IsOkForAuth and what must hold after it. Attempts of a row share the store and the
// file, so file lists what all of them so far have left there.
struct Attempt {
  std::string username;
  std::string pwd;
  std::string error;  // empty: accepted
  std::string file;   // the token file afterwards
};

// A row's name becomes part of the test's name, so it must be unique and made of letters and
// digits only.
struct AuthCase {
  const char* name;
  std::string payload;
  std::vector<Attempt> attempts;
  bool forged = false;
  // GoogleTest finds this by argument-dependent lookup and prints the name instead of a dump of
  // the object's bytes.
  friend void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }
};

// The fixture takes the token file helpers from TokenFileTest and its row from GetParam.
class IsOkForAuth : public TokenFileTest, public ::testing::WithParamInterface<AuthCase> {
 protected:
  // One key pair serves every row. It is made before the suite's first test, which is after the
  // rows themselves are built, so no row can refer to holder_.
  static void SetUpTestSuite() { holder_ = std::make_unique<testsupport::SigningKey>(); }
  static void TearDownTestSuite() { holder_.reset(); }

  // Turns a row's expected error into the full text. Rows marked with kParseError do not spell out
  // the reader's message; it is obtained by decoding the same payload again, so those rows check
  // the prefix and that the message is passed on, not its wording.
  std::string expectedError(const std::string& error) const {
    if (error != kParseError) return error;
    Decoded<OrvanAuthPayload> decoded = DecodeAuthPayload(GetParam().payload);
    // If the payload decodes after all, the marker is wrong for this row: the test fails here, and
    // the empty string returned next stands for acceptance.
    EXPECT_TRUE(decoded.error) << "the reader accepts the payload";
    return decoded.error ? Format("impossible to parse payload as auth payload : %v", *decoded.error) : "";
  }

  // The key holder signs; the machine keeps only the public half.
  static inline std::unique_ptr<testsupport::SigningKey> holder_;
};

TEST_P(IsOkForAuth, ChecksSignatureUserPasswordThenToken) {
  const AuthCase& c = GetParam();
  // The file is never empty at the start, so each row also shows that an earlier token survives
  // and that a new one is appended after it.
  writeFile("old\n");
  UniqueFd fd = open();
  // The store works on the descriptor opened above. fd is declared first and so outlives the
  // store.
  auto store = TokenStore::NewTokenStore(fd.get());
  ASSERT_TRUE(store);
  const std::shared_ptr<const PublicKey> key = holder_->Public();
  // A forged row signs the payload plus one space. The signature is well formed and made by the
  // right key, but for other bytes, so the refusal comes from verification and not from a
  // malformed signature.
  OrvanJson envelope{c.payload, holder_->Sign(c.forged ? c.payload + " " : c.payload)};

  // The envelope and the store are kept across attempts. That is how a second use of a token is
  // seen as a replay, and how a correct password still works after a wrong one.
  for (std::size_t i = 0; i < c.attempts.size(); ++i) {
    const Attempt& a = c.attempts[i];
    SCOPED_TRACE(::testing::Message() << "attempt " << i + 1);
    Status verdict = envelope.IsOkForAuth(*key, *store, a.username, a.pwd);
    // An accepted attempt maps to the empty string, the same value a row uses for no error.
    EXPECT_EQ(verdict ? std::string() : verdict.error().message, expectedError(a.error));
    // Checked after refusals too: a refused attempt must leave the file as it was.
    EXPECT_EQ(readFile(), a.file);
  }
}

// GoogleTest builds these rows while it registers the tests, so the costly Argon2id derivations
// run even when a filter leaves their rows out. Offsets in the messages count the bytes before the
// offending value: {"username":"alice","argon2id": is 31 bytes long, hence offset 31. The memory
// limits follow from the lanes and passes: 4 lanes need at least 8 * 4 = 32 KiB, and 262144 KiB
// fits 4 passes (1048576) but not 5 (1310720). substr(9) drops "$argon2id", so that another
// variant's name can take its place.
INSTANTIATE_TEST_SUITE_P(
    Envelopes, IsOkForAuth,
    ::testing::Values(
        AuthCase{"Accepted", Payload(kAlice + R"(,"token":"t-1")"), {{"alice", "s3cret", "", "old\nt-1\n"}}},
        AuthCase{"SecondUse",
                 Payload(kAlice + R"(,"token":"t-1")"),
                 {{"alice", "s3cret", "", "old\nt-1\n"}, {"alice", "s3cret", "token already used", "old\nt-1\n"}}},
        AuthCase{"TokenInTheFile",
                 Payload(kAlice + R"(,"token":"old")"),
                 {{"alice", "s3cret", "token already used", "old\n"}}},
        AuthCase{"WrongSignature",
                 Payload(kAlice + R"(,"token":"t-1")"),
                 {{"alice", "s3cret", "json signature mismatch", "old\n"}},
                 true},
        AuthCase{"ArrayPayload", "[]", {{"alice", "s3cret", kParseError, "old\n"}}},
        AuthCase{"NumberToken", Payload(kAlice + R"(,"token":5)"), {{"alice", "s3cret", kParseError, "old\n"}}},
        AuthCase{"NullPayload", "null", {{"alice", "s3cret", "username mismatch", "old\n"}}},
        AuthCase{
            "UsernameCase", Payload(kAlice + R"(,"token":"t-1")"), {{"Alice", "s3cret", "username mismatch", "old\n"}}},
        AuthCase{"WrongPasswordKeepsTheToken",
                 Payload(kAlice + R"(,"token":"t-1")"),
                 {{"alice", "s3cret!", "password mismatch", "old\n"}, {"alice", "s3cret", "", "old\nt-1\n"}}},
        AuthCase{"PasswordWithLineEnd",
                 Payload(kAlice + R"(,"token":"t-1")"),
                 {{"alice", "s3cret\n", "password mismatch", "old\n"}}},
        AuthCase{"StandardBase64Digest",
                 Payload(R"("username":"alice","sha256":")" + StandardBase64(Sha256("s3cret")) + R"(","token":"t-1")"),
                 {{"alice", "s3cret", "password mismatch", "old\n"}}},
        AuthCase{"CapitalKeysAndExtraMember",
                 Payload(R"("USERNAME":"alice","SHA256":")" + kDigest + R"(","TOKEN":"t-1","comment":"x")"),
                 {{"alice", "s3cret", "", "old\nt-1\n"}}},
        AuthCase{"MissingTokenIsTheEmptyToken",
                 Payload(kAlice),
                 {{"alice", "s3cret", "", "old\n\n"}, {"alice", "s3cret", "token already used", "old\n\n"}}},
        AuthCase{"TokenThatCannotBeStored",
                 Payload(kAlice + R"(,"token":"t-1\n")"),
                 {{"alice", "s3cret", "token cannot be stored", "old\n"}}},
        // Claims are checked against this machine now, before the user: a refused one never
        // uses up the token.
        AuthCase{"ExpiredKeepsTheToken",
                 Payload(kAlice + R"(,"token":"t-1","exp":1600000000)"),
                 {{"alice", "s3cret", "authorization expired", "old\n"}}},
        AuthCase{"ForNoMachine",
                 Payload(kAlice + R"(,"token":"t-1","aud":[])"),
                 {{"bob", "s3cret", "authorization not for this machine", "old\n"}}},
        AuthCase{"UnreadableClaim",
                 Payload(kAlice + R"(,"token":"t-1","exp":"soon")"),
                 {{"alice", "s3cret",
                   "authorization refused : impossible to parse claims : cannot unmarshal string into field exp of "
                   "type integer at offset 95",
                   "old\n"}}},
        AuthCase{"ValidUntil9999",
                 Payload(kAlice + R"(,"token":"t-1","nbf":1600000000,"exp":253402300799)"),
                 {{"alice", "s3cret", "", "old\nt-1\n"}}},
        // The slow digest stands in for "sha256", alone.
        AuthCase{"Argon2idOnce",
                 WithArgon2id(kSlow),
                 {{"alice", "s3cret", "", "old\nt-1\n"}, {"alice", "s3cret", "token already used", "old\nt-1\n"}}},
        AuthCase{"Argon2idWrongPasswordKeepsTheToken",
                 WithArgon2id(kSlow),
                 {{"alice", "s3cret!", "password mismatch", "old\n"},
                  {"alice", "", "password mismatch", "old\n"},
                  {"bob", "s3cret", "username mismatch", "old\n"},
                  {"alice", "s3cret", "", "old\nt-1\n"}}},
        AuthCase{"Argon2idCapitalKey",
                 Payload(R"("username":"alice","ARGON2ID":")" + kSlow + R"(","token":"t-1")"),
                 {{"alice", "s3cret", "", "old\nt-1\n"}}},
        AuthCase{"Argon2idBesideSha256",
                 WithArgon2id(kSlow, R"(,"sha256":")" + kDigest + R"(")"),
                 {{"alice", "s3cret", "argon2id refused : sha256 present too", "old\n"}}},
        AuthCase{"Argon2idBesideEmptySha256",
                 WithArgon2id(kSlow, R"(,"sha256":"")"),
                 {{"alice", "s3cret", "argon2id refused : sha256 present too", "old\n"}}},
        AuthCase{"Argon2idBesideNullSha256",
                 WithArgon2id(kSlow, R"(,"Sha256":null)"),
                 {{"alice", "s3cret", "argon2id refused : sha256 present too", "old\n"}}},
        AuthCase{"Argon2idNull",
                 Payload(kAlice + R"(,"token":"t-1","argon2id":null)"),
                 {{"alice", "s3cret",
                   "impossible to parse payload as auth payload : cannot unmarshal null into field argon2id of type "
                   "string at offset 100",
                   "old\n"}}},
        AuthCase{"Argon2idNumber",
                 Payload(R"("username":"alice","argon2id":5,"token":"t-1")"),
                 {{"alice", "s3cret",
                   "impossible to parse payload as auth payload : cannot unmarshal number into field argon2id of "
                   "type string at offset 31",
                   "old\n"}}},
        AuthCase{"Argon2idEmpty",
                 WithArgon2id(""),
                 {{"alice", "s3cret", "argon2id refused : malformed PHC string", "old\n"}}},
        AuthCase{"Argon2idMalformed",
                 WithArgon2id("$argon2id$v=19$m=64,t=1,p=1$c29tZXNhbHQ"),
                 {{"alice", "s3cret", "argon2id refused : malformed PHC string", "old\n"}}},
        AuthCase{"Argon2i",
                 WithArgon2id("$argon2i" + kSlow.substr(9)),
                 {{"alice", "s3cret", "argon2id refused : variant argon2i not accepted", "old\n"}}},
        AuthCase{"Argon2d",
                 WithArgon2id("$argon2d" + kSlow.substr(9)),
                 {{"alice", "s3cret", "argon2id refused : variant argon2d not accepted", "old\n"}}},
        // Each bound at its limit, then one step beyond.
        AuthCase{"Argon2idMemoryAtMost",
                 WithArgon2id(Argon2id({.memoryKiB = 256 * 1024, .passes = 1, .lanes = 4})),
                 {{"alice", "s3cret", "", "old\nt-1\n"}}},
        AuthCase{"Argon2idMemoryOver",
                 WithArgon2id(Beyond(256 * 1024 + 1, 1, 4)),
                 {{"alice", "s3cret", "argon2id refused : m=262145 out of bounds (8*p to 262144 KiB)", "old\n"}}},
        AuthCase{"Argon2idMemoryAtLeast",
                 WithArgon2id(Argon2id({.memoryKiB = 32, .passes = 1, .lanes = 4})),
                 {{"alice", "s3cret", "", "old\nt-1\n"}}},
        AuthCase{"Argon2idMemoryUnder",
                 WithArgon2id(Beyond(31, 1, 4)),
                 {{"alice", "s3cret", "argon2id refused : m=31 out of bounds (8*p to 262144 KiB)", "old\n"}}},
        AuthCase{"Argon2idPassesAtMost",
                 WithArgon2id(Argon2id({.memoryKiB = 64, .passes = 10, .lanes = 1})),
                 {{"alice", "s3cret", "", "old\nt-1\n"}}},
        AuthCase{"Argon2idPassesOver",
                 WithArgon2id(Beyond(64, 11, 1)),
                 {{"alice", "s3cret", "argon2id refused : t=11 out of bounds (1 to 10)", "old\n"}}},
        AuthCase{"Argon2idMemoryPassesAtMost",
                 WithArgon2id(Argon2id({.memoryKiB = 256 * 1024, .passes = 4, .lanes = 4})),
                 {{"alice", "s3cret", "", "old\nt-1\n"}}},
        AuthCase{"Argon2idMemoryPassesOver",
                 WithArgon2id(Beyond(256 * 1024, 5, 4)),
                 {{"alice", "s3cret", "argon2id refused : m*t=1310720 out of bounds (at most 1048576 KiB)", "old\n"}}},
        AuthCase{"Argon2idLanesOver",
                 WithArgon2id(Beyond(64, 1, 5)),
                 {{"alice", "s3cret", "argon2id refused : p=5 out of bounds (1 to 4)", "old\n"}}},
        AuthCase{"Argon2idLongestSaltAndTag",
                 WithArgon2id(Argon2id({.memoryKiB = 64, .passes = 1, .lanes = 1, .saltBytes = 64, .tagBytes = 64})),
                 {{"alice", "s3cret", "", "old\nt-1\n"}}},
        AuthCase{"Argon2idShortestSaltAndTag",
                 WithArgon2id(Argon2id({.memoryKiB = 64, .passes = 1, .lanes = 1, .saltBytes = 16, .tagBytes = 16})),
                 {{"alice", "s3cret", "", "old\nt-1\n"}}},
        AuthCase{"Argon2idSaltUnder",
                 WithArgon2id(Beyond(64, 1, 1, 15)),
                 {{"alice", "s3cret", "argon2id refused : salt of 15 bytes out of bounds (16 to 64)", "old\n"}}},
        AuthCase{"Argon2idSaltOver",
                 WithArgon2id(Beyond(64, 1, 1, 65)),
                 {{"alice", "s3cret", "argon2id refused : salt of 65 bytes out of bounds (16 to 64)", "old\n"}}},
        AuthCase{"Argon2idTagUnder",
                 WithArgon2id(Beyond(64, 1, 1, 16, 15)),
                 {{"alice", "s3cret", "argon2id refused : tag of 15 bytes out of bounds (16 to 64)", "old\n"}}},
        AuthCase{"Argon2idTagOver",
                 WithArgon2id(Beyond(64, 1, 1, 16, 65)),
                 {{"alice", "s3cret", "argon2id refused : tag of 65 bytes out of bounds (16 to 64)", "old\n"}}}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace commons

// SPDX-License-Identifier: Apache-2.0
// Revocation lists through the real decoder, the real stores and real signatures: what a stick's
// revocations.json does to a machine.
#include "commons/fleet/revocations.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "commons/verdict/keyring.hpp"
#include "support/signing.hpp"
#include "support/test_support.hpp"

namespace commons {
namespace {

using testsupport::ReadFile;
using testsupport::ReadFileIfAny;
using testsupport::SigningKey;
using testsupport::TempDir;
using testsupport::WriteFile;
using Lines = std::vector<std::string>;

// Sixteen lowercase hex digits are the shape the decoder takes as a key fingerprint. The table
// below also has "0123", which is too short, and the same sixteen digits in capitals, and both are
// refused.
constexpr const char* kPrint = "0123456789abcdef";

struct DecodeCase {
  const char* name;
  std::string payload;
  RevocationList list;  // when error is empty
  // Compared as a whole, offsets included, so a change in the decoder's wording shows up here.
  std::string error;
};

// Offsets in the messages count bytes from 0 up to the bad value. In {"version":0} the brace is at
// 0, the quoted name at 1 to 9, the colon at 10 and the value at 11. In the jti row the bracket is
// at 19 and the 7 at 20. Versions run from 1 to 9007199254740991; 0 and one more than the largest
// are both out of range.
TEST(DecodeRevocationsTest, ReadsAVersionAndThreeListsByThePayloadRules) {
  const DecodeCase cases[] = {
      {"AllMembers",
       R"({"version":3,"jti":["a","b"],"tokens":["t"],"keys":[")" + std::string(kPrint) + R"("]})",
       {3, {"a", "b"}, {"t"}, {kPrint}},
       ""},
      {"VersionAlone", R"({"version":1})", {1, {}, {}, {}}, ""},
      {"ALoneTextIsAListOfOne", R"({"version":2,"jti":"a","tokens":"t"})", {2, {"a"}, {"t"}, {}}, ""},
      {"UnknownMembersIgnored", R"({"version":2,"note":{"x":[1]},"iat":5,"command":"/bin/sh"})", {2, {}, {}, {}}, ""},
      {"FoldedNamesLastWins", R"({"VERSION":1,"Version":4,"JTI":["x"]})", {4, {"x"}, {}, {}}, ""},
      {"LargestVersion", R"({"version":9007199254740991})", {9007199254740991, {}, {}, {}}, ""},
      {"NoVersion", R"({"jti":["a"]})", {}, "no version"},
      {"NullDocument", "null", {}, "no version"},
      {"VersionZero", R"({"version":0})", {}, "number out of range for field version at offset 11"},
      {"VersionTooLarge", R"({"version":9007199254740992})", {}, "number out of range for field version at offset 11"},
      {"VersionFraction",
       R"({"version":1.5})",
       {},
       "cannot unmarshal number into field version of type integer at offset 11"},
      {"VersionText",
       R"({"version":"2"})",
       {},
       "cannot unmarshal string into field version of type integer at offset 11"},
      {"VersionNull",
       R"({"version":null})",
       {},
       "cannot unmarshal null into field version of type integer at offset 11"},
      {"JtiNumber",
       R"({"version":1,"jti":[7]})",
       {},
       "cannot unmarshal number into field jti[0] of type string at offset 20"},
      {"KeyNoFingerprint", R"({"version":1,"keys":["0123"]})", {}, "not a key fingerprint at keys[0]"},
      {"KeyInCapitals", R"({"version":1,"keys":["0123456789ABCDEF"]})", {}, "not a key fingerprint at keys[0]"},
      {"NoObject", R"([1])", {}, "cannot unmarshal array into revocation list of type object at offset 0"},
      {"Syntax", R"({"version":1,)", {}, ""},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded<RevocationList> got = DecodeRevocations(c.payload);
    // This row has an empty error, which would otherwise mean acceptance, so it has to be picked
    // out by name before the next branch. Decoding must fail, but the parser's wording is left
    // open.
    if (std::string(c.name) == "Syntax") {
      EXPECT_TRUE(got.error);
      EXPECT_FALSE(got.value);
    } else if (c.error.empty()) {
      ASSERT_FALSE(got.error) << got.error->message;
      EXPECT_EQ(got.value, c.list);
    } else {
      // ASSERT, because the next line reads through got.error.
      ASSERT_TRUE(got.error);
      EXPECT_EQ(got.error->message, c.error);
      // A refusal gives no partial list, even where the version itself was good, as in the jti
      // row.
      EXPECT_FALSE(got.value);
    }
  }
}

// A stick is a directory here; the stores are files of the test's own.
class StickRevocationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((tmp_ / "stick").c_str(), 0700);
    // Nothing makes the state directory here: applying a list has to create it, and the first test
    // below checks its mode. The other two stores lie directly in the temporary directory, which
    // exists already.
    props_.Set("JTI_STORE", tmp_ / "state/jti");
    props_.Set("TOKEN_STORE", tmp_ / "tokens");
    props_.Set("REVOKED_KEYS", tmp_ / "revoked-keys");
    // The main key is not in the ring, as it is handed over separately. ops_ may sign commands
    // only, desk_ is good for both kinds, and stranger_ is known nowhere.
    ring_ = {{"/k/ops.commands.pem", KeyFingerprint(*ops_.Public()), ops_.Public(), KeyRole::Commands},
             {"/k/desk.pem", KeyFingerprint(*desk_.Public()), desk_.Public(), KeyRole::Both}};
  }
  // Gives the bare payload, which the caller signs with Envelope. All three arrays are written
  // even when empty: version 1 alone gives {"version":1,"jti":[],"tokens":[],"keys":[]}. Items go
  // in unescaped, so they must hold no quote or backslash.
  std::string listPayload(long long version, Lines jti = {}, Lines tokens = {}, Lines keys = {}) const {
    auto quoted = [](const Lines& items) {
      std::string out = "[";
      // The first item gets only its opening quote and later ones a comma before it, so j1 and j2
      // become ["j1","j2"].
      for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ",\"" : "\"") + items[i] + "\"";
      return out + "]";
    };
    return "{\"version\":" + std::to_string(version) + ",\"jti\":" + quoted(jti) + ",\"tokens\":" + quoted(tokens) +
           ",\"keys\":" + quoted(keys) + "}";
  }
  // Replaces the list on the stick but leaves the stores alone, so the plugs of one test build on
  // each other.
  StickRevocations plug(const std::string& envelope) {
    WriteFile(tmp_ / "stick/revocations.json", envelope);
    return plugAsIs();
  }
  // Applies whatever the stick holds by now: nothing at all, or the envelope of an earlier plug.
  StickRevocations plugAsIs() {
    auto root = OpenDirectory(tmp_ / "stick");
    // EXPECT, since a fatal ASSERT returns without a value and does not compile in a function that
    // must return one.
    EXPECT_TRUE(root) << root.error().message;
    return ApplyStickRevocations(*root, props_, *main_.Public(), ring_);
  }
  // The fault flag becomes part of the text, so one comparison covers the wording, the order and
  // number of the lines, and which of them are faults.
  static Lines texts(const StickRevocations& r) {
    Lines out;
    for (const RevocationLine& line : r.lines) out.push_back((line.fault ? "fault: " : "") + line.text);
    return out;
  }
  std::string store(std::string_view name) const { return ReadFileIfAny(tmp_ / name).value_or("<none>"); }

  TempDir tmp_;
  Config props_;
  SigningKey main_, ops_, desk_, stranger_;
  std::vector<KeyringKey> ring_;
};

TEST_F(StickRevocationsTest, ANewerListFillsEveryStoreAndTheVersionGoesInLast) {
  const std::string desk = KeyFingerprint(*desk_.Public()), mainPrint = KeyFingerprint(*main_.Public());
  // No list on the stick: nothing said, nothing written.
  EXPECT_EQ(texts(plugAsIs()), Lines{});
  EXPECT_EQ(store("revoked-keys"), "<none>");

  StickRevocations applied = plug(main_.Envelope(listPayload(2, {"j1", "j2"}, {"t1"}, {desk})));
  EXPECT_EQ(texts(applied), Lines{"Revocation list version 2 applied : 2 jti, 1 tokens, 1 keys"});
  EXPECT_EQ(applied.revokedKeys, Lines{desk});
  EXPECT_EQ(store("state/jti"), "j1\nj2\n");
  EXPECT_EQ(store("tokens"), "t1\n");
  // The applied version is a line of the revoked keys file itself, below the fingerprints.
  EXPECT_EQ(store("revoked-keys"), desk + "\nversion 2\n");
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // the run-once store's directory, made for root alone
  ASSERT_EQ(::stat((tmp_ / "state/jti").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same version, or a lower one, changes nothing and says so.
  EXPECT_EQ(texts(plug(main_.Envelope(listPayload(2, {"other"})))),
            Lines{"Revocation list version 2 ignored : version 2 applied already"});
  EXPECT_EQ(texts(plug(main_.Envelope(listPayload(1, {"older"})))),
            Lines{"Revocation list version 1 ignored : version 2 applied already"});
  // Neither "other" nor "older" got in: an ignored list adds nothing, not even entries the store
  // lacks.
  EXPECT_EQ(store("state/jti"), "j1\nj2\n");

  // A higher one adds what it lists; entries already there stay single.
  StickRevocations next = plug(main_.Envelope(listPayload(5, {"j2", "j3"}, {}, {desk})));
  // The counts tell what the list names, not what was new: j2 and the desk key were stored
  // already, yet they are counted.
  EXPECT_EQ(texts(next), Lines{"Revocation list version 5 applied : 2 jti, 0 tokens, 1 keys"});
  EXPECT_EQ(store("state/jti"), "j1\nj2\nj3\n");
  EXPECT_EQ(store("revoked-keys"), desk + "\nversion 2\nversion 5\n");
  // Revoked, the desk key signs no list any more; the plan shows what is left to do.
  EXPECT_EQ(texts(plug(desk_.Envelope(listPayload(6)))),
            Lines{"fault: Revocation list refused : key " + desk + " is revoked"});
  auto plan = PlanRevocations({9, {"j3", "j4"}, {"t1"}, {desk, mainPrint}}, RevocationStoresOf(props_));
  ASSERT_TRUE(plan) << plan.error().message;
  // The file now holds the lines for versions 2 and 5, and 5 is the one that counts.
  EXPECT_EQ(plan->applied, 5);
  // Only what the stores lack is left: j3 came with version 5, t1 and the desk key with version 2,
  // so j4 and the main key remain.
  EXPECT_EQ(plan->fresh, (RevocationList{9, {"j4"}, {}, {mainPrint}}));
}

TEST_F(StickRevocationsTest, OnlyAKeyForBothKindsThatItDoesNotRevokeSignsAList) {
  const std::string ops = KeyFingerprint(*ops_.Public()), desk = KeyFingerprint(*desk_.Public());
  const std::string mainPrint = KeyFingerprint(*main_.Public());
  const struct {
    const char* name;
    // The last row's text is eleven bytes long and stops where a value should begin, hence its
    // offset 11.
    std::string envelope;
    std::string line;
  } cases[] = {
      {"a key for commands only", ops_.Envelope(listPayload(1)), "key " + ops + " is for commands only"},
      {"a stranger's key", stranger_.Envelope(listPayload(1)), "sign mismatch"},
      {"the main key revoking itself", main_.Envelope(listPayload(1, {}, {}, {mainPrint})),
       "key " + mainPrint + " revokes itself"},
      {"a keyring key revoking itself", desk_.Envelope(listPayload(1, {}, {}, {desk})),
       "key " + desk + " revokes itself"},
      {"no version", main_.Envelope(R"({"jti":["a"]})"), "impossible to parse payload : no version"},
      {"not an envelope", "{\"payload\":", "unexpected end of JSON input at offset 11"},
  };
  // The rows share one set of stores. Had a refused list left its version 1 behind, the good list
  // at the end, also version 1, would be ignored as applied already.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(plug(c.envelope)), Lines{"fault: Revocation list refused : " + c.line});
  }
  EXPECT_EQ(store("revoked-keys"), "<none>");
  EXPECT_EQ(store("state/jti"), "<none>");
  // A list under a key of the keyring good for both is taken.
  EXPECT_EQ(texts(plug(desk_.Envelope(listPayload(1, {"j"})))),
            Lines{"Revocation list version 1 applied : 1 jti, 0 tokens, 0 keys"});
}

// A revoked main key verifies nothing any more, not even a list.
TEST_F(StickRevocationsTest, ARevokedMainKeyIsRevokedForGood) {
  const std::string mainPrint = KeyFingerprint(*main_.Public());
  // A keyring key good for both kinds can revoke even the main key. ASSERT, since the rest means
  // nothing unless that happened.
  ASSERT_EQ(texts(plug(desk_.Envelope(listPayload(1, {}, {}, {mainPrint})))),
            Lines{"Revocation list version 1 applied : 0 jti, 0 tokens, 1 keys"});
  // Version 2 is higher than the applied 1, so the signer is the only ground for refusal.
  StickRevocations after = plug(main_.Envelope(listPayload(2)));
  EXPECT_EQ(texts(after), Lines{"fault: Revocation list refused : key " + mainPrint + " is revoked"});
  // With an empty keyring the main key is the only candidate, and its signature over {} is
  // genuine, so the refusal can come only from the revoked list. That list is passed by pointer
  // and has to outlive the call.
  auto signer =
      FindSigner(OrvanJson{"{}", main_.Sign("{}")}, *main_.Public(), {}, {KeyRole::Commands, &after.revokedKeys});
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error().refusedKey, "key " + mainPrint + " is revoked");
}

// A store that cannot be written leaves the version out, so the next plug applies it all again;
// a list of revoked keys that cannot be read makes every key count as revoked.
TEST_F(StickRevocationsTest, AFailedStoreAppliesNothingForGoodAndAnUnreadableListTrustsNoKey) {
  // The directory no-dir does not exist, and the token store does not create it, so opening the
  // store fails.
  props_.Set("TOKEN_STORE", tmp_ / "no-dir/tokens");
  const std::string envelope = main_.Envelope(listPayload(3, {"j"}, {"t"}));
  EXPECT_EQ(texts(plug(envelope)), Lines{"fault: Revocation list version 3 not applied : open " +
                                         tmp_ / "no-dir/tokens" + ": no such file or directory"});
  EXPECT_EQ(store("revoked-keys"), "<none>");
  props_.Set("TOKEN_STORE", tmp_ / "tokens");
  // The failed attempt recorded no version, so the same version 3 is applied now instead of being
  // ignored.
  EXPECT_EQ(texts(plug(envelope)), Lines{"Revocation list version 3 applied : 1 jti, 1 tokens, 0 keys"});
  EXPECT_EQ(store("state/jti"), "j\n");

  // One line of 70000 bytes, longer than the reader takes. It also overwrites the record of
  // version 3.
  WriteFile(tmp_ / "revoked-keys", std::string(70000, 'x'));
  StickRevocations unreadable = plugAsIs();
  EXPECT_EQ(texts(unreadable), Lines{"fault: Revoked keys not read : token store line too long"});
  // The main key and both keys of the ring count as revoked, 1 + 2 = 3, although the file names
  // none of them.
  EXPECT_EQ(unreadable.revokedKeys.size(), 1 + ring_.size());
}

}  // namespace
}  // namespace commons

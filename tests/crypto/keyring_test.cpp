// SPDX-License-Identifier: Apache-2.0
// The keyring through the real loader: real directories, files, owners, links and keys.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commons/verdict/keyring.hpp"
#include "commons/crypto/signature.hpp"
#include "commons/stick/envelope.hpp"
#include "support/skip.hpp"
#include "support/test_support.hpp"
#include "test_keys.hpp"

namespace commons {
namespace {

using namespace testsupport;

// Computed here from the DER the test's own OpenSSL calls make, not by the code under test.
std::string expectedFingerprint(const EVP_PKEY& key) {
  // A fingerprint is the first 8 bytes of the SHA-256 of the public key's DER, written as 16
  // lower-case hex digits.
  const std::string der = SpkiDer(key);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr);
  char hex[17];
  // Each pass writes two digits and a NUL, and the next pass overwrites that NUL. The last pass
  // starts at offset 14 and puts its NUL at 16, the end of the 17 bytes.
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

// Stops the test with an exception when a system call fails. An ASSERT inside a row's make lambda
// would only leave that lambda, and the row would then be judged on a file that was not set up as
// it says.
void made(int rc) {
  if (rc != 0) throw std::runtime_error("cannot make the test's file");
}

// Gives each test a temporary directory and three new keys of its own. The keyring directory is
// not made here, so that a test can load a missing one; a test that puts files in it must make it
// first.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loader passes over files that root does not own, so for another user the good keys
    // written here would not load.
    if (!IsRoot()) SKIP_OR_FAIL_IN_CI("keyring files must be owned by root");
    // Slots 0 and 2 hold P-521 keys and slot 1 a P-256 key. The signer tests take slot 0 as the
    // main key.
    for (const char* curve : {"P-521", "P-256"}) keys_.push_back(NewEcKey(curve));
    keys_.push_back(NewEcKey("P-521"));
  }
  std::string dir() const { return tmp_ / "keys.d"; }
  std::string at(std::string_view name) const { return dir() + "/" + std::string(name); }
  // Writes the public half only. The name is joined to the directory as it stands, so
  // "../elsewhere.pem" lands beside the keyring. The default mode passes the loader's rules.
  void put(std::string_view name, const EVP_PKEY& key, mode_t mode = 0644) const {
    WriteFile(at(name), PublicKeyPem(key), mode);
  }
  // The loaded keys as "file fingerprint", for whole comparison.
  static std::vector<std::string> named(const KeyringLoad& load) {
    std::vector<std::string> out;
    for (const auto& k : load.keys) {
      // A test that compares through named() thus also holds the loader's fingerprint against one
      // worked out from the key object it loaded.
      EXPECT_EQ(k.fingerprint, expectedFingerprint(*k.key->get()));
      out.push_back(k.path.substr(k.path.rfind('/') + 1) + " " + k.fingerprint);
    }
    return out;
  }
  std::string fp(std::size_t i) const { return expectedFingerprint(*keys_[i]); }
  // The second and third keys as a.pem and b.pem: the keyring beside the first, the main key.
  KeyringLoad twoKeyRing() const {
    ::mkdir(dir().c_str(), 0755);
    // The loader goes by file name, so ring.keys[0] is keys_[1] and ring.keys[1] is keys_[2]. The
    // signer tests rely on that order.
    put("a.pem", *keys_[1]);
    put("b.pem", *keys_[2]);
    return LoadKeyring(dir());
  }

  TempDir tmp_;
  std::vector<EvpPkeyPtr> keys_;
};

// Each row starts with no keyring directory, makes what it needs, loads it and compares keys and
// notes whole. The order of both counts, and a note too many fails as a missing one does.
TEST_F(KeyringTest, LoadsTheUsableKeysInNameOrderAndSaysWhyEachOtherFileIsPassedOver) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::vector<std::string> keys;   // "file fingerprint"
    std::vector<std::string> notes;  // DIR stands for the directory
  };
  const std::string D = dir();
  const Case cases[] = {
      {"missing directory", [] {}, {}, {}},
      {"empty directory", [&] { ::mkdir(D.c_str(), 0755); }, {}, {}},
      {"one good key",
       [&] {
         ::mkdir(D.c_str(), 0755);
         put("new.pem", *keys_[0]);
       },
       {"new.pem " + fp(0)},
       {}},
      {"a bad file beside good ones",
       [&] {
         ::mkdir(D.c_str(), 0755);
         put("a.pem", *keys_[0]);
         // The PEM frame is right and only the content between is spoilt, so the file passes the
         // rules on owner and mode and fails when the key is parsed.
         WriteFile(at("b.pem"), "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n");
         // One byte over the limit, 1048577 in all. The good d.pem sorts after both bad files,
         // which shows that loading goes on past them.
         WriteFile(at("c.pem"), std::string(kMaxPublicKeyBytes + 1, 'x'));
         put("d.pem", *keys_[1]);
       },
       {"a.pem " + fp(0), "d.pem " + fp(1)},
       {"Skip keyring file DIR/b.pem : error when loading public key",
        "Skip keyring file DIR/c.pem : read DIR/c.pem: file is larger than 1048576 bytes"}},
      {"a group-writable, a world-writable and a file not owned by root",
       [&] {
         ::mkdir(D.c_str(), 0755);
         // Mode 0664 sets the group's write bit and 0646 that of others. The keys are good ones,
         // so the mode alone decides.
         put("g.pem", *keys_[0], 0664);
         put("o.pem", *keys_[0], 0646);
         put("u.pem", *keys_[0]);
         // If the owner were left as root, u.pem would load and the failure would point at the
         // loader, hence the check on chown.
         made(::chown(at("u.pem").c_str(), 65534, 65534));
         put("z.pem", *keys_[1]);
       },
       {"z.pem " + fp(1)},
       {"Skip keyring file DIR/g.pem : writable by group or others",
        "Skip keyring file DIR/o.pem : writable by group or others",
        "Skip keyring file DIR/u.pem : not owned by root"}},
      {"a symlink, a FIFO and a directory",
       [&] {
         ::mkdir(D.c_str(), 0755);
         // The target is a good key with a good mode, so only being a link can rule link.pem out.
         // The link's relative path is resolved from the directory the link lies in, which leads
         // to this same file.
         put("../elsewhere.pem", *keys_[0]);
         made(::symlink("../elsewhere.pem", at("link.pem").c_str()));
         ::mkfifo(at("pipe.pem").c_str(), 0644);
         ::mkdir(at("sub.pem").c_str(), 0755);
       },
       {},
       {"Skip keyring file DIR/link.pem : a symbolic link, not followed",
        "Skip keyring file DIR/pipe.pem : not a regular file", "Skip keyring file DIR/sub.pem : not a regular file"}},
      {"names that are not key files",
       [&] {
         ::mkdir(D.c_str(), 0755);
         // Each file holds a good key, so the name alone excludes it: a key file ends in
         // lower-case .pem and does not start with a dot. Other names are passed over without a
         // note.
         for (const char* n : {".hidden.pem", "key.pem~", "key.pem.dpkg-old", "README", ".pem", "key.PEM"})
           put(n, *keys_[0]);
       },
       {},
       {}},
      {"the same key twice",
       [&] {
         ::mkdir(D.c_str(), 0755);
         // The first of the two in name order is kept, and the note on the second names it.
         put("one.pem", *keys_[2]);
         put("two.pem", *keys_[2]);
       },
       {"one.pem " + fp(2)},
       {"Skip keyring file DIR/two.pem : same key as DIR/one.pem"}},
      {"a directory writable by group",
       [&] {
         ::mkdir(D.c_str(), 0775);
         ::chmod(D.c_str(), 0775);
         // The umask may cut the mode given to mkdir, 0775 to 0755 for a umask of 022, so the
         // chmod sets it outright. The key put here is good, so the empty result comes from the
         // directory's mode.
         put("a.pem", *keys_[0]);
       },
       {},
       {"Keyring DIR not read : writable by group or others"}},
      {"a directory not owned by root",
       [&] {
         ::mkdir(D.c_str(), 0755);
         put("a.pem", *keys_[0]);
         made(::chown(D.c_str(), 65534, 65534));
       },
       {},
       {"Keyring DIR not read : not owned by root"}},
      {"a file in the directory's place",
       [&] { WriteFile(D, PublicKeyPem(*keys_[0])); },
       {},
       {"Keyring DIR not read : open DIR: not a directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(D);  // a file in its place included
    // This file lies outside the keyring directory, so remove_all does not reach it. Neither call
    // minds a path that does not exist.
    std::filesystem::remove(tmp_ / "elsewhere.pem");
    c.make();
    const KeyringLoad load = LoadKeyring(D);
    EXPECT_EQ(named(load), c.keys);
    std::vector<std::string> notes = c.notes;
    // A note can hold DIR twice, as in "DIR/two.pem : same key as DIR/one.pem", so the search goes
    // on after the first replacement.
    for (auto& note : notes)
      for (std::size_t at = note.find("DIR"); at != std::string::npos; at = note.find("DIR", at))
        note.replace(at, 3, D);
    EXPECT_EQ(load.notes, notes);
  }
}

TEST_F(KeyringTest, TakesAtMost64KeysAndNamesTheFirstFileLeftOut) {
  ::mkdir(dir().c_str(), 0755);
  std::vector<std::string> expected;
  for (int i = 0; i < 65; ++i) {
    // Each file needs a key of its own: a repeated one would be passed over as a duplicate and
    // leave fewer than 65 to count.
    EvpPkeyPtr key = NewEcKey("P-256");
    // Starting at 100 keeps the numbers at three digits, so name order is the order of making,
    // k100 to k164. Counting from 0 would sort k10 before k2 and leave out another file than the
    // last.
    const std::string name = "k" + std::to_string(100 + i) + ".pem";
    put(name, *key);
    if (i < 64) expected.push_back(name + " " + expectedFingerprint(*key));
  }
  const KeyringLoad load = LoadKeyring(dir());
  EXPECT_EQ(named(load), expected);
  EXPECT_EQ(load.notes, std::vector<std::string>{"Skip keyring file " + at("k164.pem") +
                                                 " and those after it : more than 64 keys"});
}

TEST_F(KeyringTest, AKeyOnEachOfTheFourCurvesLoads) {
  ::mkdir(dir().c_str(), 0755);
  // The curve names already stand in byte order, so the files load in the order of this loop.
  std::vector<std::string> expected;
  for (const char* curve : {"P-224", "P-256", "P-384", "P-521"}) {
    EvpPkeyPtr key = NewEcKey(curve);
    put(std::string(curve) + ".pem", *key);
    expected.push_back(std::string(curve) + ".pem " + expectedFingerprint(*key));
  }
  const KeyringLoad load = LoadKeyring(dir());
  EXPECT_EQ(named(load), expected);
  EXPECT_TRUE(load.notes.empty());
}

// Parsed keys are reused for unchanged bytes only: a file rewritten with another key (or
// spoilt) between two loads is read anew.
TEST_F(KeyringTest, AFileRewrittenBetweenLoadsGivesItsNewKey) {
  ::mkdir(dir().c_str(), 0755);
  put("k.pem", *keys_[0]);
  EXPECT_EQ(named(LoadKeyring(dir())), std::vector<std::string>{"k.pem " + fp(0)});
  // The path stays the same and only the bytes differ, so reuse that went by path alone would
  // return the first key here.
  put("k.pem", *keys_[1]);
  EXPECT_EQ(named(LoadKeyring(dir())), std::vector<std::string>{"k.pem " + fp(1)});
  WriteFile(at("k.pem"), "spoilt");
  EXPECT_TRUE(LoadKeyring(dir()).keys.empty());
}

TEST_F(KeyringTest, FindSignerTriesTheMainKeyThenTheKeyringInOrder) {
  const auto main = LoadedKey(*keys_[0]);
  const KeyringLoad ring = twoKeyRing();
  ASSERT_EQ(ring.keys.size(), 2u);
  // The envelope carries no kid, so the keys are tried in turn. A signature by keys_[2] must get
  // past the main key and the first keyring key before it verifies.
  auto envelope = [](EVP_PKEY& key) { return OrvanJson{"{}", Base64UrlEncode(SignRaw(key, "{}"))}; };
  struct Case {
    const char* name;
    OrvanJson envelope;
    std::vector<KeyringKey> ring;
    std::string fingerprint;  // empty: the main key's, told only with a keyring
  } cases[] = {
      {"main key, no keyring", envelope(*keys_[0]), {}, ""},
      {"main key beside a keyring", envelope(*keys_[0]), ring.keys, fp(0)},
      {"second keyring key", envelope(*keys_[2]), ring.keys, fp(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto signer = FindSigner(c.envelope, *main, c.ring);
    ASSERT_TRUE(signer.has_value()) << signer.error().message;
    EXPECT_EQ(signer->fingerprint, c.fingerprint);
  }
  // The main key's own error, whatever the keyring holds.
  EXPECT_EQ(FindSigner(envelope(*keys_[2]), *main, {}).error(), Error{"signature mismatch"});
  // "AAAA" decodes to 3 bytes, where two halves of 66 make 132. The main key's error is the one
  // returned, though the keyring's keys were there to try.
  EXPECT_EQ(FindSigner(OrvanJson{"{}", "AAAA"}, *main, ring.keys).error(),
            Error{"signature length mismatch. 3 != 132"});
}

// The file's name gives the key's role; the rules then rule out a key of the wrong role, or a
// revoked one, even the main key, and name the first such key that verified.
TEST_F(KeyringTest, RolesAndRevocationsRuleOutKeysThatVerify) {
  const auto main = LoadedKey(*keys_[0]);
  ::mkdir(dir().c_str(), 0755);
  put("desk.logins.pem", *keys_[1]);
  put("ops.commands.pem", *keys_[2]);
  // This is the main key again, now also a keyring file. LoadKeyring is given only the directory,
  // so it does not count the file as a duplicate of the main key.
  put("commands.pem", *keys_[0]);  // no NAME before the role: a key for both
  const KeyringLoad ring = LoadKeyring(dir());
  ASSERT_EQ(ring.keys.size(), 3u);
  EXPECT_EQ(ring.keys[0].role, KeyRole::Both);
  EXPECT_EQ(ring.keys[1].role, KeyRole::Logins);
  EXPECT_EQ(ring.keys[2].role, KeyRole::Commands);
  auto envelope = [](EVP_PKEY& key) { return OrvanJson{"{}", Base64UrlEncode(SignRaw(key, "{}"))}; };
  // SignerRules is given the address of a list, so these lists must outlive the calls that use the
  // rules.
  const std::vector<std::string> none, mainRevoked{fp(0)}, opsRevoked{fp(2)};
  using R = KeyRole;
  struct Case {
    const char* name;
    // An index into keys_, not into ring.keys.
    int signer;
    SignerRules rules;
    std::string verdict;  // the fingerprint of the signer, or why none
  } cases[] = {
      {"a login under the login key", 1, {R::Logins, &none}, fp(1)},
      {"a command under the login key", 1, {R::Commands, &none}, "key " + fp(1) + " is for logins only"},
      {"a login under the command key", 2, {R::Logins, &none}, "key " + fp(2) + " is for commands only"},
      {"a list needs a key for both", 2, {R::Both, &none}, "key " + fp(2) + " is for commands only"},
      {"the main key is good for both", 0, {R::Both, &none}, fp(0)},
      {"no role asked: any key", 2, {std::nullopt, nullptr}, fp(2)},
      {"the main key revoked", 0, {R::Commands, &mainRevoked}, "key " + fp(0) + " is revoked"},
      {"a keyring key revoked", 2, {R::Commands, &opsRevoked}, "key " + fp(2) + " is revoked"},
      {"another key revoked", 2, {R::Commands, &mainRevoked}, fp(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto signer = FindSigner(envelope(*keys_[c.signer]), *main, ring.keys, c.rules);
    // One string covers both outcomes. "none" stands in no row, so a signature that simply fails
    // to verify cannot pass for a refusal by the rules.
    EXPECT_EQ(signer ? signer->fingerprint : signer.error().refusedKey.value_or("none"), c.verdict);
  }
  // Revoked without a keyring: the main key is refused, and nothing else verifies.
  auto alone = FindSigner(envelope(*keys_[0]), *main, {}, {R::Logins, &mainRevoked});
  ASSERT_FALSE(alone);
  // The refused key is named by its fingerprint even here, though a signer found without a keyring
  // is returned with an empty one.
  EXPECT_EQ(alone.error().refusedKey, "key " + fp(0) + " is revoked");
  // No key verifies: the main key's verdict, and no key named.
  auto unsigned_ = FindSigner(envelope(*keys_[1]), *main, {}, {R::Commands, &none});
  ASSERT_FALSE(unsigned_);
  // The error has two parts: mismatch tells why no signature verified, and refusedKey names a key
  // that did verify but was ruled out.
  EXPECT_EQ(unsigned_.error().mismatch, Error{"signature mismatch"});
  EXPECT_EQ(unsigned_.error().refusedKey, std::nullopt);
}

// The envelope's "kid" picks the key to check under: a named key that does not verify refuses
// the envelope even where another key would, and a name we hold no key for changes nothing.
TEST_F(KeyringTest, FindSignerChecksUnderTheKeyTheKidNamesAlone) {
  const auto main = LoadedKey(*keys_[0]);
  const KeyringLoad ring = twoKeyRing();
  ASSERT_EQ(ring.keys.size(), 2u);
  // The signature covers only "{}", not the kid, so the same signature can be put beside any kid.
  // The rows built from byLast do this.
  auto signedBy = [](EVP_PKEY& key, std::string kid) {
    return OrvanJson{"{}", Base64UrlEncode(SignRaw(key, "{}")), std::move(kid)};
  };
  const std::string byLast = signedBy(*keys_[2], "").Sign;
  // A kid that equals no held fingerprint, such as sixteen f's or one with its first character
  // replaced by X, leaves the keys to be tried in turn. A kid that does match ties the result to
  // that key's own check, so the last row takes its expected error from ring.keys[0].
  struct Case {
    const char* name;
    OrvanJson envelope;
    std::vector<KeyringKey> ring;
    std::string fingerprint;  // of the signer found, or
    std::string error;        // why it is refused
  } cases[] = {
      {"names its signer in the keyring", signedBy(*keys_[2], fp(2)), ring.keys, fp(2), ""},
      {"names the main key, no keyring", signedBy(*keys_[0], fp(0)), {}, "", ""},
      {"names the main key beside a keyring", signedBy(*keys_[0], fp(0)), ring.keys, fp(0), ""},
      {"names a key we do not hold", signedBy(*keys_[2], std::string(16, 'f')), ring.keys, fp(2), ""},
      {"names its signer in capitals", signedBy(*keys_[2], "X" + fp(2).substr(1)), ring.keys, fp(2), ""},
      {"names a keyring key with no keyring", signedBy(*keys_[2], fp(2)), {}, "", "signature mismatch"},
      {"names the main key, signed by another", {"{}", byLast, fp(0)}, ring.keys, "", "signature mismatch"},
      {"names a keyring key, signed by another",
       {"{}", byLast, fp(1)},
       ring.keys,
       "",
       OrvanJson{"{}", byLast}.CheckSign(*ring.keys[0].key).error().message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto signer = FindSigner(c.envelope, *main, c.ring);
    if (c.error.empty()) {
      ASSERT_TRUE(signer.has_value()) << signer.error().message;
      EXPECT_EQ(signer->fingerprint, c.fingerprint);
    } else {
      ASSERT_FALSE(signer.has_value());
      EXPECT_EQ(signer.error().message, c.error);
    }
  }
  // The rules hold for a named key as for any: revoked, it refuses the envelope, named.
  const std::vector<std::string> revoked{fp(2)};
  // The named key verifies here, so the refusal can only come from the revocation list.
  auto ruled = FindSigner(signedBy(*keys_[2], fp(2)), *main, ring.keys, {KeyRole::Commands, &revoked});
  ASSERT_FALSE(ruled);
  EXPECT_EQ(ruled.error().refusedKey, "key " + fp(2) + " is revoked");
}

}  // namespace
}  // namespace commons

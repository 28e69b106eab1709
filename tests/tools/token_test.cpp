// SPDX-License-Identifier: Apache-2.0
// korvelctl with its key in a token: SoftHSM2 with a token made in the test's own directory
// (SOFTHSM2_CONF), reached through p11-kit as the key holder's hardware token would be.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <p11-kit/p11-kit.h>
#include <stdlib.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "commons/crypto/signature.hpp"
#include "korvelctl_fixture.hpp"
#include "support/skip.hpp"

namespace {

using ::testing::HasSubstr;
using testsupport::KorvelctlTest;
using testsupport::Outcome;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

// Drives korvelctl against a SoftHSM2 token and checks its exit status, its messages, the files it
// writes and the objects left on the token. TokenTest prepares a new token in the test's directory
// before each test and points SOFTHSM2_CONF at it. TokenView opens that same token from the test
// process, either to inspect what the tool did or to plant keys for it to meet. This PIN must stay
// the one given to softhsm2-util in SetUp, since TokenView logs in with it.
constexpr const char* kPin = "4321";
// The label fleet is the one keygen gives its new pair and the one signing later looks up. The
// module-path names the SoftHSM2 library directly, so p11-kit's configuration is not needed to
// find it.
const std::string kUri = std::string("pkcs11:token=korvel;object=fleet?module-path=") + SOFTHSM2_MODULE;

// The loop variable is unsigned so that bytes above 0x7f cannot become negative indexes; 0x2b
// gives "2b".
std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// The test's own view of the token, through the PKCS#11 interface directly: what korvelctl
// left there, whatever korvelctl itself reports.
class TokenView {
 public:
  // Each early return leaves open_ false, so a caller must check ok() before using the session.
  // The first token with the label is the only one tried.
  explicit TokenView(const std::string& label) {
    fn_ = p11_kit_module_load(SOFTHSM2_MODULE, 0);
    if (!fn_ || p11_kit_module_initialize(fn_) != CKR_OK) return;
    // On input n is the room in slots, on output the number filled in. More than 16 slots would be
    // an error from the module and leave the view closed. CK_TRUE asks only for slots that have a
    // token in them.
    CK_SLOT_ID slots[16];
    CK_ULONG n = 16;
    if (fn_->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK) return;
    for (CK_ULONG i = 0; i < n; ++i) {
      CK_TOKEN_INFO info;
      if (fn_->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
      // PKCS#11 pads the label with blanks to a fixed 32 bytes and does not end it with a NUL.
      // "korvel" arrives with 26 blanks after it, which must go before the comparison; an entirely
      // blank label becomes empty, because npos + 1 is 0.
      std::string l(reinterpret_cast<char*>(info.label), sizeof info.label);
      if (l.substr(0, l.find_last_not_of(' ') + 1) != label) continue;
      // The session is read-write because swapPublicPoint and generateAlwaysAuthenticate change
      // objects stored on the token.
      if (fn_->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_) != CKR_OK)
        return;
      // Private key objects are hidden from a session until the user logs in, so the view counts
      // as open only after that.
      open_ = fn_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin)),
                           std::strlen(kPin)) == CKR_OK;
      return;
    }
  }
  // The session goes before the module it belongs to, and the module is finalized before it is
  // released.
  ~TokenView() {
    if (fn_) {
      if (open_) fn_->C_CloseSession(session_);
      p11_kit_module_finalize(fn_);
      p11_kit_module_release(fn_);
    }
  }
  bool ok() const { return open_; }

  // An empty label matches every object of the class. A failed search also returns an empty list,
  // so callers compare against an expected count.
  std::vector<CK_OBJECT_HANDLE> find(CK_OBJECT_CLASS cls, const std::string& label = "") {
    // The template holds pointers, not copies: cls and label must live until the search has been
    // started.
    std::vector<CK_ATTRIBUTE> t{{CKA_CLASS, &cls, sizeof cls}};
    if (!label.empty()) t.push_back({CKA_LABEL, const_cast<char*>(label.data()), label.size()});
    std::vector<CK_OBJECT_HANDLE> out;
    if (fn_->C_FindObjectsInit(session_, t.data(), t.size()) != CKR_OK) return out;
    CK_OBJECT_HANDLE h;
    CK_ULONG n;
    while (fn_->C_FindObjects(session_, &h, 1, &n) == CKR_OK && n == 1) out.push_back(h);
    // A session can run one search at a time, so without this the next find() would be refused.
    fn_->C_FindObjectsFinal(session_);
    return out;
  }
  // A key pair counts as two objects, one private and one public.
  std::size_t objects() { return find(CKO_PRIVATE_KEY).size() + find(CKO_PUBLIC_KEY).size(); }

  // The token's answer and the bytes, when it gives them.
  std::pair<CK_RV, std::string> attribute(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type) {
    // The first call has no buffer and only learns the length; the second fills a string of that
    // size. A refusal, as for a sensitive value, comes back from the first call as its code with
    // an empty string.
    CK_ATTRIBUTE a{type, nullptr, 0};
    CK_RV rv = fn_->C_GetAttributeValue(session_, obj, &a, 1);
    if (rv != CKR_OK) return {rv, ""};
    std::string value(a.ulValueLen, '\0');
    a.pValue = value.data();
    return {fn_->C_GetAttributeValue(session_, obj, &a, 1), value};
  }

  // Puts another key's point in place of the public key object labelled label.
  bool swapPublicPoint(const std::string& label, const std::string& point) {
    // Anything but exactly one match stops here, before an object is destroyed.
    auto pubs = find(CKO_PUBLIC_KEY, label);
    if (pubs.size() != 1) return false;
    // Id and curve must be read before the object is destroyed: the replacement carries them over,
    // so it still pairs with the private key and differs only in its point.
    auto id = attribute(pubs[0], CKA_ID).second, params = attribute(pubs[0], CKA_EC_PARAMS).second;
    if (fn_->C_DestroyObject(session_, pubs[0]) != CKR_OK) return false;
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE kt = CKK_EC;
    CK_BBOOL yes = CK_TRUE;
    // CKA_TOKEN stores the object on the token itself. Without it the object would vanish with
    // this session, and korvelctl, a separate process, would not see it.
    std::vector<CK_ATTRIBUTE> t{{CKA_CLASS, &cls, sizeof cls},
                                {CKA_KEY_TYPE, &kt, sizeof kt},
                                {CKA_TOKEN, &yes, sizeof yes},
                                {CKA_VERIFY, &yes, sizeof yes},
                                {CKA_ID, id.data(), id.size()},
                                {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                                {CKA_EC_PARAMS, params.data(), params.size()},
                                {CKA_EC_POINT, const_cast<char*>(point.data()), point.size()}};
    CK_OBJECT_HANDLE h;
    return fn_->C_CreateObject(session_, t.data(), t.size(), &h) == CKR_OK;
  }

  // A P-521 pair of the given label whose private key asks for the PIN at each signature, as
  // signature keys of smart cards often do.
  bool generateAlwaysAuthenticate(const std::string& label) {
    static const unsigned char p521[] = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23};
    CK_BBOOL yes = CK_TRUE;
    // Both halves get the same id, which is what ties them together as a pair. The array has 7
    // bytes with its final NUL, so sizeof id - 1 passes 6.
    char id[] = "always";
    std::vector<CK_ATTRIBUTE> pub{{CKA_TOKEN, &yes, sizeof yes},
                                  {CKA_VERIFY, &yes, sizeof yes},
                                  {CKA_EC_PARAMS, const_cast<unsigned char*>(p521), sizeof p521},
                                  {CKA_ID, id, sizeof id - 1},
                                  {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    // PKCS#11 allows CKA_ALWAYS_AUTHENTICATE only on a key that is also CKA_PRIVATE, so the two go
    // together.
    std::vector<CK_ATTRIBUTE> priv{{CKA_TOKEN, &yes, sizeof yes},
                                   {CKA_PRIVATE, &yes, sizeof yes},
                                   {CKA_SENSITIVE, &yes, sizeof yes},
                                   {CKA_SIGN, &yes, sizeof yes},
                                   {CKA_ALWAYS_AUTHENTICATE, &yes, sizeof yes},
                                   {CKA_ID, id, sizeof id - 1},
                                   {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    // The mechanism takes no parameter: the curve comes from CKA_EC_PARAMS in the public template.
    CK_MECHANISM mech{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hp, hk;
    return fn_->C_GenerateKeyPair(session_, &mech, pub.data(), pub.size(), priv.data(), priv.size(), &hp, &hk) ==
           CKR_OK;
  }

 private:
  CK_FUNCTION_LIST* fn_ = nullptr;
  // Meaningful only while open_ is true.
  CK_SESSION_HANDLE session_ = 0;
  bool open_ = false;
};

// Each test gets its own token, so keys made in one test are not there in the next.
class TokenTest : public KorvelctlTest {
 protected:
  void SetUp() override {
    KorvelctlTest::SetUp();
    if (!fs::exists(SOFTHSM2_MODULE) || std::system("command -v softhsm2-util >/dev/null") != 0)
      SKIP_OR_FAIL_IN_CI("SoftHSM2 is not installed (scripts/setup.sh installs it)");
    // The directory and the configuration must exist before softhsm2-util runs, because it creates
    // the token where the configuration says.
    fs::create_directory(dir_ / "tokens");
    writeConf("softhsm2.conf", "ALL");
    // The same tokens, offered by a module that lists no raw ECDSA.
    writeConf("no-ecdsa.conf", "CKM_EC_KEY_PAIR_GEN,CKM_ECDSA_SHA512");
    // Set in this process, it serves TokenView directly and the commands started from here by
    // inheritance.
    conf_.emplace("SOFTHSM2_CONF", (dir_ / "softhsm2.conf").string());
    // The option --free takes a slot with no token in it yet, so no slot number has to be known.
    ASSERT_EQ(run("softhsm2-util --init-token --free --label korvel --so-pin 12345678 --pin 4321").status, 0);
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the variable stops naming the test's configuration
    // before the base class tears down.
    conf_.reset();
    KorvelctlTest::TearDown();
  }
  // Every configuration names the same token directory; only the list of mechanisms on offer
  // differs.
  void writeConf(const std::string& name, const std::string& mechanisms) {
    WriteFile(dir_ / name, "directories.tokendir = " + (dir_ / "tokens").string() +
                               "\nobjectstore.backend = file\nlog.level = ERROR\nslots.mechanisms = " + mechanisms +
                               "\n");
  }

  // The envelope's signature turned into DER with the openssl command line, and checked there.
  bool opensslVerifies(const std::string& envelopeFile) {
    // The envelope carries r and s as raw bytes side by side, while openssl dgst wants a DER
    // sequence of two integers. The halves are written out as hex numbers for asn1parse to build
    // that sequence. The check uses public.pem in the test's directory, so keygen must have run
    // first.
    auto env = envelope(envelopeFile);
    auto raw = commons::Base64UrlDecode(env.Sign);
    // A P-521 number takes 66 bytes (521 bits rounded up), so r is the first 66 of 132 and s the
    // rest.
    if (!raw || raw->size() != 132) return false;
    WriteFile(dir_ / "payload", env.Payload);
    WriteFile(dir_ / "sig.conf", "asn1=SEQUENCE:sig\n[sig]\nr=INTEGER:0x" + hex(raw->substr(0, 66)) + "\ns=INTEGER:0x" +
                                     hex(raw->substr(66)) + "\n");
    return run("openssl asn1parse -genconf sig.conf -out sig.der -noout && "
               "openssl dgst -sha512 -verify public.pem -signature sig.der payload")
               .status == 0;
  }

  // Optional, so that it can be set only once the configuration file is written, and dropped in
  // TearDown.
  std::optional<testsupport::ScopedEnv> conf_;
};

TEST_F(TokenTest, KeyMadeInTheTokenSignsEnvelopesThatVerifyHereAndWithOpenssl) {
  Outcome made = ctl("keygen --pin-stdin --pkcs11 '" + kUri + "'", "4321\n");
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_THAT(made.err, HasSubstr("made a P-521 key pair on token korvel, label fleet, id "));
  EXPECT_THAT(made.err, HasSubstr("wrote public.pem (install it as /etc/korvel/public.pem)\n"));
  ASSERT_NE(publicKey(), nullptr);

  Outcome cmd = ctl("sign-command --pin-stdin --pkcs11 '" + kUri + "' -- /usr/bin/uptime -p", "4321\n");
  ASSERT_EQ(cmd.status, 0) << cmd.err;
  // The module from p11-kit's configuration this time; the PIN comes before the password.
  Outcome auth = ctl("sign-auth --pin-stdin --password-stdin --user alice --pkcs11 'pkcs11:token=korvel;object=fleet'",
                     "4321\ns3cret\n");
  ASSERT_EQ(auth.status, 0) << auth.err;
  // The payload holds a hash of the password, and the newline that ended the input line is not
  // part of what was hashed.
  EXPECT_EQ(commons::DecodeAuthPayload(envelope("auth.json").Payload).value->Sha256, commons::sha256_B64("s3cret"));

  for (const char* file : {"command.json", "auth.json"}) {
    SCOPED_TRACE(file);
    Outcome v = ctl(std::string("verify --public-key public.pem ") + file);
    EXPECT_EQ(v.status, 0) << v.out;
    // "signature: valid" is 16 characters and its newline makes 17, so only the first line of the
    // output is compared.
    EXPECT_EQ(v.out.substr(0, 17), "signature: valid\n");
    EXPECT_TRUE(opensslVerifies(file));
  }
  // Nothing secret landed in the directory: the envelopes, the public key and our own files.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(ReadFile(e.path()).find("PRIVATE KEY"), std::string::npos) << e.path();
}

TEST_F(TokenTest, ThePrivateKeyCannotBeReadOutOfTheToken) {
  ASSERT_EQ(ctl("keygen --pin-stdin --pkcs11 '" + kUri + "'", "4321\n").status, 0);
  TokenView token("korvel");
  ASSERT_TRUE(token.ok());
  auto keys = token.find(CKO_PRIVATE_KEY, "fleet");
  ASSERT_EQ(keys.size(), 1u);
  // The token must refuse the value outright: a key that is merely absent or empty would give
  // another answer.
  EXPECT_EQ(token.attribute(keys[0], CKA_VALUE).first, static_cast<CK_RV>(CKR_ATTRIBUTE_SENSITIVE));
  // The token itself maintains CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE, and they show that
  // the key was never exposed earlier in its life either, not just that it is closed now.
  for (CK_ATTRIBUTE_TYPE yes : {CKA_SENSITIVE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_TOKEN, CKA_PRIVATE})
    EXPECT_EQ(token.attribute(keys[0], yes), std::make_pair(static_cast<CK_RV>(CKR_OK), std::string(1, CK_TRUE)));
  EXPECT_EQ(token.attribute(keys[0], CKA_EXTRACTABLE),
            std::make_pair(static_cast<CK_RV>(CKR_OK), std::string(1, CK_FALSE)));
  // The public key on the token is the one written to public.pem.
  auto pubs = token.find(CKO_PUBLIC_KEY, "fleet");
  ASSERT_EQ(pubs.size(), 1u);
  // Equal ids make the two objects a pair, and comparing the whole answers also compares the
  // return codes.
  EXPECT_EQ(token.attribute(keys[0], CKA_ID), token.attribute(pubs[0], CKA_ID));
}

// A token whose public key object does not match its private key signs envelopes that no
// machine accepts: korvelctl checks each signature and writes nothing.
TEST_F(TokenTest, ASignatureThatDoesNotVerifyWithTheTokensPublicKeyIsNeverWritten) {
  ASSERT_EQ(ctl("keygen --pin-stdin --pkcs11 '" + kUri + "'", "4321\n").status, 0);
  EVP_PKEY* other = EVP_EC_gen("P-521");
  ASSERT_NE(other, nullptr);
  // An uncompressed P-521 point is one format byte and two coordinates of 66 bytes, 133 in all.
  unsigned char point[133];
  std::size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(other, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &len), 1);
  EVP_PKEY_free(other);
  {
    // The inner block closes this view before korvelctl opens the token.
    TokenView token("korvel");
    ASSERT_TRUE(token.ok());
    // CKA_EC_POINT holds the point wrapped in a DER octet string, so a three-byte header goes in
    // front; its last byte, 0x85, is the length 133.
    ASSERT_TRUE(token.swapPublicPoint(
        "fleet", std::string("\x04\x81\x85", 3) + std::string(reinterpret_cast<char*>(point), len)));
  }
  Outcome r = ctl("sign-command --pin-stdin --pkcs11 '" + kUri + "' -- /bin/true", "4321\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "korvelctl: the signature does not verify with the public key (signature mismatch): nothing written\n");
  EXPECT_FALSE(fs::exists(dir_ / "command.json"));
}

// Such a key refuses to sign until the PIN is given again for the operation itself.
TEST_F(TokenTest, AKeyThatAsksForThePinAtEachSignatureSigns) {
  {
    // The pair is planted through the view because it needs an attribute this test must set
    // itself; the block ends the session before the tool signs.
    TokenView token("korvel");
    ASSERT_TRUE(token.ok());
    ASSERT_TRUE(token.generateAlwaysAuthenticate("always"));
  }
  const std::string uri = std::string("pkcs11:token=korvel;object=always?module-path=") + SOFTHSM2_MODULE;
  Outcome r = ctl("sign-command --pin-stdin --pkcs11 '" + uri + "' -- /bin/true", "4321\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The public key as the token holds it, read here without korvelctl's code.
  TokenView token("korvel");
  auto pubs = token.find(CKO_PUBLIC_KEY, "always");
  ASSERT_EQ(pubs.size(), 1u);
  auto [rv, point] = token.attribute(pubs[0], CKA_EC_POINT);
  ASSERT_EQ(rv, static_cast<CK_RV>(CKR_OK));
  ASSERT_EQ(point.substr(0, 3), std::string("\x04\x81\x85", 3));
  // The token gives a bare point, but d2i_PUBKEY reads a complete public key structure. The 25
  // header bytes replace the octet string's three, giving 25 + 133 = 158 bytes. The length is
  // passed explicitly because the header contains zero bytes, which would end a C string early.
  const std::string spki = std::string(
                               "\x30\x81\x9b\x30\x10\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x05"
                               "\x2b\x81\x04\x00\x23\x03\x81\x86\x00",
                               25) +
                           point.substr(3);
  // d2i_PUBKEY moves the pointer it is given, so it gets a separate one and not the string's own.
  const auto* der = reinterpret_cast<const unsigned char*>(spki.data());
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &der, static_cast<long>(spki.size()));
  ASSERT_NE(raw, nullptr);
  const commons::PublicKey key(raw);
  EXPECT_TRUE(envelope("command.json").CheckSign(key).has_value());
}

// One row of the fault table; conf comes last with a default so that only rows needing the reduced
// mechanism list name it.
struct ErrorCase {
  const char* name;
  std::string args;
  std::string input;
  std::string err;  // the whole line, or its start when it ends in "..."
  const char* conf = "softhsm2.conf";
};

TEST_F(TokenTest, EachFaultIsOneLineExitOneAndNothingWritten) {
  ASSERT_EQ(ctl("keygen --pin-stdin --pkcs11 '" + kUri + "'", "4321\n").status, 0);
  // Keys korvelctl must reject are imported with softhsm2-util, and their files are removed again
  // so that only the token holds them.
  ASSERT_EQ(run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p256.pem && "
                "softhsm2-util --import p256.pem --token korvel --label p256 --id 02 --pin 4321 >/dev/null && "
                "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem 2>/dev/null && "
                "softhsm2-util --import rsa.pem --token korvel --label rsa --id 03 --pin 4321 >/dev/null && "
                "rm p256.pem rsa.pem")
                .status,
            0);
  const std::string mod = std::string("?module-path=") + SOFTHSM2_MODULE;
  // Both prefixes stop inside an open shell quote: each row adds the label, the module path and
  // the closing quote. The keygen prefix writes to new.pem because public.pem already exists from
  // the first keygen, and a stray new.pem would give a failed run away.
  const std::string sign = "sign-command --pin-stdin --pkcs11 'pkcs11:token=korvel;object=";
  const std::string keygen = "keygen --pin-stdin --public-key new.pem --pkcs11 'pkcs11:token=korvel;object=";
  const ErrorCase cases[] = {
      {"wrong PIN", sign + "fleet" + mod + "' -- /bin/true", "1111\n", "wrong PIN for token korvel"},
      {"wrong PIN at keygen", keygen + "second" + mod + "'", "1111\n", "wrong PIN for token korvel"},
      {"no PIN at all", sign + "fleet" + mod + "' -- /bin/true", "", "no PIN given: the input ended"},
      {"missing token", "sign-command --pin-stdin --pkcs11 'pkcs11:token=absent;object=fleet" + mod + "' -- /bin/true",
       "4321\n", "no token matches pkcs11:token=absent;object=fleet" + mod + " (is it plugged in?)"},
      {"key of another curve", sign + "p256" + mod + "' -- /bin/true", "4321\n",
       "the key on token korvel is on another curve than P-521"},
      {"key that is not EC", sign + "rsa" + mod + "' -- /bin/true", "4321\n",
       "the key on token korvel is not an EC key"},
      {"no such key", sign + "nope" + mod + "' -- /bin/true", "4321\n",
       "token korvel holds no private key matching pkcs11:token=korvel;object=nope" + mod},
      {"token without ECDSA", sign + "fleet" + mod + "' -- /bin/true", "4321\n",
       "token korvel offers no ECDSA signatures (CKM_ECDSA)", "no-ecdsa.conf"},
      {"keygen on a token without ECDSA", keygen + "second" + mod + "'", "4321\n",
       "token korvel offers no ECDSA signatures (CKM_ECDSA)", "no-ecdsa.conf"},
      {"keygen over a key of that label", keygen + "fleet" + mod + "'", "4321\n",
       "token korvel holds a key with this label or id already: nothing made"},
      {"keygen whose public key cannot be written",
       "keygen --pin-stdin --public-key /nonexistent/new.pem --pkcs11 'pkcs11:token=korvel;object=second" + mod + "'",
       "4321\n", "open /nonexistent/new.pem: no such file or directory"},
      {"keygen naming no key", "keygen --pin-stdin --public-key new.pem --pkcs11 'pkcs11:token=korvel" + mod + "'",
       "4321\n", "the URI names no key: add object=LABEL or id=ID"},
      {"PIN in the URI", sign + "fleet;pin-value=4321" + mod + "' -- /bin/true", "",
       "the URI holds a PIN or a PIN source: korvelctl asks for the PIN, or reads it with --pin-stdin"},
      {"unknown attribute", sign + "fleet;colour=red' -- /bin/true", "4321\n",
       "the URI has an attribute korvelctl does not know: pkcs11:token=korvel;object=fleet;colour=red"},
      {"not a PKCS#11 URI", "sign-command --pin-stdin --pkcs11 fleet -- /bin/true", "4321\n",
       "not a PKCS#11 URI: fleet: ..."},
      {"module that is not there", sign + "fleet?module-path=/nonexistent/module.so' -- /bin/true", "4321\n",
       "cannot load the PKCS#11 module /nonexistent/module.so: ..."},
      {"sign-auth with a wrong PIN",
       "sign-auth --pin-stdin --password-stdin --user alice --pkcs11 'pkcs11:token=korvel;object=fleet" + mod + "'",
       "1111\npw\n", "wrong PIN for token korvel"},
  };
  // The temporary view closes at the end of the statement, before the first case runs.
  const std::size_t objects = TokenView("korvel").objects();
  // Three pairs of two objects each: fleet, p256 and rsa.
  ASSERT_EQ(objects, 6u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The assignment in front of the command overrides the fixture's SOFTHSM2_CONF for korvelctl
    // alone, so the view below still uses the full configuration.
    Outcome r = run("SOFTHSM2_CONF='" + (dir_ / c.conf).string() + "' '" + KORVELCTL + "' " + c.args, c.input);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string want = "korvelctl: " + c.err;
    // Where the tail of the message comes from a library, only the start is fixed. The first
    // newline must also be the last character, which still proves the error is a single line.
    if (want.ends_with("..."))
      EXPECT_TRUE(r.err.starts_with(want.substr(0, want.size() - 3)) && r.err.find('\n') == r.err.size() - 1) << r.err;
    else EXPECT_EQ(r.err, want + "\n");
    for (const char* file : {"command.json", "auth.json", "new.pem"}) EXPECT_FALSE(fs::exists(dir_ / file)) << file;
    // An unchanged count shows that a failed keygen left no new key behind, even when the fault is
    // an unwritable public key file, and that no existing key was lost.
    EXPECT_EQ(TokenView("korvel").objects(), objects);
  }
}

// Without a terminal (a script, a cron job) the PIN cannot be asked for: the error names the
// option that reads it instead.
TEST_F(TokenTest, APinAskedForWithNoTerminalNamesTheOptionThatReadsIt) {
  ASSERT_EQ(ctl("keygen --pin-stdin --pkcs11 '" + kUri + "'", "4321\n").status, 0);
  // The command setsid starts the tool in a new session, which has no controlling terminal even
  // when the tests are run from one. Its -w option waits and passes on the exit status.
  Outcome r = run("setsid -w '" + std::string(KORVELCTL) + "' sign-command --pkcs11 '" + kUri + "' -- /bin/true");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "korvelctl: no terminal to ask for the PIN on: give it as one line on standard input with --pin-stdin\n");
  EXPECT_FALSE(fs::exists(dir_ / "command.json"));
}

TEST_F(TokenTest, OptionsThatCannotGoTogetherAreUsageErrors) {
  for (const char* args : {"sign-command --private-key k.pem --pkcs11 pkcs11:object=x -- /bin/true",
                           "sign-command --private-key k.pem --pin-stdin -- /bin/true", "keygen --pin-stdin"}) {
    Outcome r = ctl(args);
    // Status 2 marks a command line that is wrong in itself, as opposed to the 1 of a fault met
    // while working.
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_TRUE(r.err.starts_with("korvelctl: ")) << r.err;
  }
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// What binds an envelope: korvelctl's --for, --expires, --not-before and --once, verify's
// account of them, and revoke.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "claim_options.hpp"
#include "key_source.hpp"
#include "commons/fleet/revocations.hpp"
#include "commons/verdict/claims.hpp"
#include "korvelctl_fixture.hpp"
#include "signer.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::KorvelctlTest;
using testsupport::Outcome;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Follows an envelope's bindings from command-line text to signed claims and on to verify's and
// revoke's answers. ParseWhen is called directly with a fixed clock; the other tests run the tool
// through ctl() and read back what it printed and wrote. They start with keygen, since the later
// signing and verifying calls use its key pair. Exit status carries part of the result: 2 for a
// usage error, 1 for a refusal, 0 otherwise.
constexpr std::int64_t kNow = 1'800'000'000;  // 2027-01-15T08:00:00Z

// The fixed now makes the expected values exact: 1d12h adds 86400 and 43200, giving 1800129600.
// Offsets are resolved to UTC, so 19:30 at -04:30 on 30 January is midnight UTC on the 31st, the
// same second as the plain Z form.
TEST(ParseWhen, TakesADurationFromNowOrAnRfc3339Time) {
  const struct {
    const char* text;
    // A negative marker cannot clash with an accepted row, because the earliest time taken is 0.
    // One minute of positive offset at the epoch would give -60, and that row is refused.
    std::int64_t when;  // -1: refused
  } cases[] = {
      {"24h", kNow + 86400},
      {"7d", kNow + 7 * 86400},
      {"2w", kNow + 14 * 86400},
      {"90s", kNow + 90},
      {"30m", kNow + 1800},
      {"1d12h", kNow + 86400 + 12 * 3600},
      {"0s", kNow},
      {"2027-01-31T00:00:00Z", 1801353600},
      {"2027-01-31t00:00:00z", 1801353600},
      {"2027-01-31 01:00:00+01:00", 1801353600},
      {"2027-01-30T19:30:00-04:30", 1801353600},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"9999-12-31T23:59:59Z", commons::kMaxNumericDate},
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00+00:01", -1},
      {"2023-02-29T00:00:00Z", -1},
      {"2027-13-01T00:00:00Z", -1},
      {"2027-01-31T24:00:00Z", -1},
      {"2027-01-31T00:00:60Z", -1},
      {"2027-01-31T00:00:00.5Z", -1},
      {"2027-01-31T00:00:00", -1},
      {"2027-01-31", -1},
      {"tomorrow", -1},
      {"5", -1},
      {"h", -1},
      {"5y", -1},
      {"-5h", -1},
      {"24h ", -1},
      {"9999999999w", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto when = korvelctl::ParseWhen(c.text, kNow);
    if (c.when < 0) {
      // The streamed dereference is evaluated only if the expectation fails, which means a value
      // is there to print; a refused row never reaches it.
      EXPECT_FALSE(when) << *when;
    } else {
      ASSERT_TRUE(when) << when.error().message;
      EXPECT_EQ(*when, c.when);
      // Printing the result and parsing it again must give the same second. Passing 0 as now shows
      // that the printed text is an absolute time: a duration would come back short by kNow.
      EXPECT_EQ(korvelctl::ParseWhen(korvelctl::Rfc3339(*when), 0), when);
    }
  }
}

TEST_F(KorvelctlTest, BindingsBecomeClaimsTheMachinesRead) {
  ASSERT_EQ(ctl("keygen").status, 0);
  const std::int64_t before = ::time(nullptr);
  Outcome r =
      ctl("sign-command --private-key korvel-private.pem --for 0747FFF30B0648A5AFCF8CB8B7214F49 "
          "--for 6d3f5be1a0c24c2e8a8b9a1e0f7b2c11 --not-before 2026-01-01T00:00:00Z --expires 7d --once "
          "-- /bin/true");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  auto env = envelope("command.json");
  ASSERT_TRUE(env.CheckSign(*publicKey()));
  auto claims = commons::DecodeClaims(env.Payload, commons::PayloadKind::Command);
  ASSERT_FALSE(claims.error) << claims.error->message;
  ASSERT_TRUE(claims.value && claims.value->Aud && claims.value->Exp && claims.value->Jti);
  EXPECT_EQ(*claims.value->Aud,
            (std::vector<std::string>{"0747fff30b0648a5afcf8cb8b7214f49", "6d3f5be1a0c24c2e8a8b9a1e0f7b2c11"}));
  EXPECT_EQ(claims.value->Nbf, 1767225600);
  EXPECT_GE(*claims.value->Exp, before + 7 * 86400);
  EXPECT_LE(*claims.value->Exp, ::time(nullptr) + 7 * 86400);
  EXPECT_EQ(claims.value->Jti->size(), 22u);  // 128 bits, base64url
  EXPECT_EQ(claims.value->Jti->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_THAT(r.err, HasSubstr("jti " + *claims.value->Jti + "\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("note:")));
  EXPECT_TRUE(env.GetCommandPayload());

  // Two draws never give the same id.
  ASSERT_EQ(ctl("sign-command --private-key korvel-private.pem --once --out other.json -- /bin/true").status, 0);
  auto other = commons::DecodeClaims(envelope("other.json").Payload, commons::PayloadKind::Command);
  ASSERT_TRUE(other.value && other.value->Jti);
  EXPECT_NE(*other.value->Jti, *claims.value->Jti);
}

// Every envelope carries the time it was issued ("iat"), which binds it to nothing: the note
// still says it is good everywhere.
TEST_F(KorvelctlTest, AnUnboundEnvelopeIsSaidToBeSoOnStandardErrorOnly) {
  ASSERT_EQ(ctl("keygen").status, 0);
  const std::int64_t before = ::time(nullptr);
  Outcome command = ctl("sign-command --private-key korvel-private.pem -- /bin/true");
  ASSERT_EQ(command.status, 0) << command.err;
  EXPECT_EQ(command.out, "");
  const std::string commandPayload = envelope("command.json").Payload;
  auto issued = commons::DecodeClaims(commandPayload, commons::PayloadKind::Command).value.value_or(commons::Claims{});
  ASSERT_TRUE(issued.Iat) << commandPayload;
  EXPECT_GE(*issued.Iat, before);
  EXPECT_LE(*issued.Iat, ::time(nullptr));
  const std::string iat = std::to_string(*issued.Iat);
  EXPECT_EQ(commandPayload, R"({"command":"/bin/true","args":[],"iat":)" + iat + "}");
  EXPECT_THAT(command.err,
              HasSubstr("note: this command runs on every machine that trusts the key, every time, until the "
                        "key is replaced"));

  Outcome auth = ctl("sign-auth --private-key korvel-private.pem --user alice --password-stdin --token t", "pw\n");
  ASSERT_EQ(auth.status, 0) << auth.err;
  EXPECT_EQ(auth.out, "");
  const std::string authPayload = envelope("auth.json").Payload;
  EXPECT_EQ(authPayload.substr(0, authPayload.find(",\"iat\":")),
            R"({"username":"alice","sha256":")" + commons::sha256_B64("pw") + R"(","token":"t")");
  EXPECT_TRUE(commons::DecodeClaims(authPayload, commons::PayloadKind::Auth).value->Iat) << authPayload;
  EXPECT_THAT(auth.err,
              HasSubstr("note: this authorization opens a login on every machine that trusts the key, once on "
                        "each, until the key is replaced"));

  Outcome verified = ctl("verify --public-key public.pem command.json");
  EXPECT_EQ(verified.out, "signature: valid\npayload: " + commandPayload +
                              "\ncommand: /bin/true\nissued: " + korvelctl::Rfc3339(*issued.Iat) + "\n");
  EXPECT_THAT(verified.err, HasSubstr("note: this command runs on every machine"));
}

TEST_F(KorvelctlTest, BindingsThatCannotBeMetAreUsageErrorsAndWriteNothing) {
  ASSERT_EQ(ctl("keygen").status, 0);
  const struct {
    const char* options;
    const char* message;
  } cases[] = {
      {"--for 0747fff30b0648a5afcf8cb8b7214f4",
       "korvelctl: --for 0747fff30b0648a5afcf8cb8b7214f4: not a machine identity (32 hexadecimal digits, as korvel "
       "--print-machine-id prints them)\n"},
      {"--for 0747fff3-0b06-48a5-afcf-8cb8b7214f49", "not a machine identity"},
      {"--expires tomorrow",
       "korvelctl: --expires tomorrow: not a duration (24h, 7d) nor an RFC 3339 time in whole seconds "
       "(2027-01-31T00:00:00Z)\n"},
      {"--expires 2020-01-01T00:00:00Z",
       "korvelctl: --expires 2020-01-01T00:00:00Z is not after now: no machine would"},
      {"--not-before 2030-01-01T00:00:00Z --expires 2029-01-01T00:00:00Z",
       "korvelctl: --expires 2029-01-01T00:00:00Z is not after --not-before 2030-01-01T00:00:00Z"},
      {"--not-before 1969-12-31T23:59:59Z", "korvelctl: --not-before 1969-12-31T23:59:59Z: outside 1970 to 9999\n"},
      {"--for", "korvelctl: --for --: not a machine identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    Outcome r = ctl(std::string("sign-command --private-key korvel-private.pem ") + c.options + " -- /bin/true");
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "command.json"));
  }
  Outcome once = ctl("sign-auth --private-key korvel-private.pem --user alice --once --password-stdin", "pw\n");
  EXPECT_EQ(once.status, 2);
  EXPECT_THAT(once.err, HasSubstr("--once is for sign-command"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "auth.json"));
}

// verify in plain words, and with --here what this machine would do now.
TEST_F(KorvelctlTest, VerifyShowsTheClaimsAndJudgesThemHere) {
  ASSERT_EQ(ctl("keygen").status, 0);
  ASSERT_EQ(ctl("sign-command --private-key korvel-private.pem --for 6d3f5be1a0c24c2e8a8b9a1e0f7b2c11 "
                "--not-before 2026-01-01T00:00:00Z --expires 9999-12-31T23:59:59Z --out elsewhere.json -- /bin/true")
                .status,
            0);
  Outcome shown = ctl("verify --public-key public.pem elsewhere.json");
  EXPECT_EQ(shown.status, 0);
  EXPECT_THAT(shown.out, HasSubstr("command: /bin/true\nfor machines: 6d3f5be1a0c24c2e8a8b9a1e0f7b2c11\nnot before: "
                                   "2026-01-01T00:00:00Z\nexpires: 9999-12-31T23:59:59Z\n"));
  Outcome elsewhere = ctl("verify --public-key public.pem --here --store jti elsewhere.json");
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_TRUE(elsewhere.out.ends_with("\nhere: would refuse it: command not for this machine\n")) << elsewhere.out;

  ASSERT_EQ(
      ctl("sign-command --private-key korvel-private.pem --once --expires 1h --out once.json -- /bin/true").status, 0);
  Outcome fresh = ctl("verify --public-key public.pem --here --store jti once.json");
  EXPECT_EQ(fresh.status, 0) << fresh.out << fresh.err;
  EXPECT_THAT(fresh.out, HasSubstr("\nruns once per machine, jti: "));
  EXPECT_TRUE(fresh.out.ends_with("\nhere: would run it now\n")) << fresh.out;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "jti")) << "verify --here recorded something";

  // A claim that no machine could read: signed by hand, since the tool never writes one.
  auto key = korvelctl::LoadFileKey((dir_ / "korvel-private.pem").string());
  ASSERT_TRUE(key);
  const std::string payload = R"({"command":"/bin/true","exp":"soon"})";
  auto sig = korvelctl::SignChecked(**key, payload);
  ASSERT_TRUE(sig);
  WriteFile(dir_ / "unreadable.json", commons::EnvelopeText(payload, *sig));
  // Neither kind of payload: shown as before, with no claims.
  auto noPayloadSig = korvelctl::SignChecked(**key, "[1]");
  ASSERT_TRUE(noPayloadSig);
  WriteFile(dir_ / "array.json", commons::EnvelopeText("[1]", *noPayloadSig));
  Outcome array = ctl("verify --public-key public.pem array.json");
  EXPECT_EQ(array.status, 0);
  EXPECT_EQ(array.out,
            "signature: valid\npayload: [1]\npayload is neither an authorization nor a command: cannot "
            "unmarshal array into command payload of type object at offset 0\n");

  Outcome unreadable = ctl("verify --public-key public.pem unreadable.json");
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_TRUE(
      unreadable.out.ends_with("\nclaims: unreadable, so every machine refuses it: cannot unmarshal string "
                               "into field exp of type integer at offset 29\n"))
      << unreadable.out;
}

TEST_F(KorvelctlTest, RevokeRecordsAJtiOrATokenWithTheStoresOwnRules) {
  ASSERT_EQ(ctl("keygen").status, 0);
  ASSERT_EQ(ctl("sign-command --private-key korvel-private.pem --once -- /bin/true").status, 0);
  ASSERT_EQ(
      ctl("sign-auth --private-key korvel-private.pem --user alice --token tok-1 --password-stdin", "pw\n").status, 0);
  // The id is drawn at random, so it is read back from the envelope to build the exact texts
  // expected below.
  const std::string jti =
      *commons::DecodeClaims(envelope("command.json").Payload, commons::PayloadKind::Command).value->Jti;

  Outcome first = ctl("revoke --store state/jti command.json");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "revoked jti " + jti + " in state/jti\n");
  // Revoking by --jti reaches the same record as revoking by envelope: the second call reports the
  // id as used and the store keeps a single line.
  Outcome again = ctl("revoke --store state/jti --jti " + jti);
  EXPECT_EQ(again.out, "jti " + jti + " was already used in state/jti\n");
  EXPECT_EQ(ReadFile(dir_ / "state/jti"), jti + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "state").c_str(), &st), 0);
  // The first revoke had to create both the directory and the store, so these are the modes it
  // chose. The mask drops the file type but keeps the setuid, setgid and sticky bits along with
  // the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir_ / "state/jti").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Outcome judged = ctl("verify --public-key public.pem --here --store state/jti command.json");
  EXPECT_TRUE(judged.out.ends_with("\nhere: would refuse it: command already run\n")) << judged.out;

  WriteFile(dir_ / "tokens", "old\n");
  // An authorization is revoked by its token, where a command goes by its jti. Lines already in
  // the store stay, and new ones follow in order.
  EXPECT_EQ(ctl("revoke --store tokens auth.json").out, "revoked token tok-1 in tokens\n");
  EXPECT_EQ(ctl("revoke --store tokens --token other").out, "revoked token other in tokens\n");
  EXPECT_EQ(ReadFile(dir_ / "tokens"), "old\ntok-1\nother\n");

  // command.json is still there from the first signing, so --force is given to replace it with one
  // that has no jti.
  ASSERT_EQ(ctl("sign-command --private-key korvel-private.pem --force -- /bin/true").status, 0);
  Outcome unbound = ctl("revoke --store state/jti command.json");
  EXPECT_EQ(unbound.status, 1);
  EXPECT_EQ(unbound.err, "korvelctl: a command without a jti cannot be revoked alone: only a new key pair stops it\n");
  // No target, two options, and an option together with an envelope: each breaks the rule of
  // exactly one and gives 2, unlike the jti-less command above, which is a valid request that
  // fails with 1.
  for (const char* args : {"revoke", "revoke --jti a --token b", "revoke --jti a command.json"}) {
    Outcome r = ctl(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.err,
              "korvelctl: revoke needs exactly one of --jti ID, --token TOKEN or ENVELOPE\n(run korvelctl --help for "
              "the usage)\n");
  }
}

// An authorization judged here as the module would, short of the user's password, and its
// token only looked up: nothing is recorded, and a store that cannot be read is no verdict.
TEST_F(KorvelctlTest, VerifyJudgesAnAuthorizationHereWithoutSpendingItsToken) {
  ASSERT_EQ(ctl("keygen").status, 0);
  ASSERT_EQ(
      ctl("sign-auth --private-key korvel-private.pem --user alice --token tok-1 --password-stdin", "pw\n").status, 0);
  Outcome fresh = ctl("verify --public-key public.pem --here --store tokens auth.json");
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_TRUE(fresh.out.ends_with("\nhere: would accept it now, with the user's password\n")) << fresh.out;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tokens")) << "verify --here recorded something";

  ASSERT_EQ(ctl("revoke --store tokens auth.json").status, 0);
  Outcome used = ctl("verify --public-key public.pem --here --store tokens auth.json");
  EXPECT_EQ(used.status, 1);
  EXPECT_TRUE(used.out.ends_with("\nhere: would refuse it: token already used\n")) << used.out;
  EXPECT_EQ(ReadFile(dir_ / "tokens"), "tok-1\n");

  std::filesystem::create_directory(dir_ / "a-directory");
  Outcome unreadable = ctl("verify --public-key public.pem --here --store a-directory auth.json");
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_THAT(unreadable.out, Not(HasSubstr("here:")));
  EXPECT_THAT(unreadable.err, HasSubstr("\nkorvelctl: cannot read the token store: "));
}

}  // namespace

namespace {

// A revocation list as the key holder signs it, and as verify shows it and judges it here.
TEST_F(KorvelctlTest, SignRevocationsWritesAListThatVerifyShowsAndJudges) {
  ASSERT_EQ(ctl("keygen").status, 0);
  ASSERT_EQ(ctl("keygen --private-key other-private.pem --public-key other.pem").status, 0);
  const std::string other = ctl("fingerprint other.pem").out.substr(0, 16);
  std::string upper = other;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Outcome signed_ =
      ctl("sign-revocations --private-key korvel-private.pem --version 3 --jti a --jti b --token t "
          "--key " +
          upper + " --out list.json");
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  EXPECT_THAT(signed_.err, HasSubstr("revocation list version 3: 2 jti, 1 tokens, 1 keys\n"));
  const std::string payload = envelope("list.json").Payload;
  auto list = commons::DecodeRevocations(payload);
  ASSERT_TRUE(list.value) << payload;
  EXPECT_EQ(*list.value, (commons::RevocationList{3, {"a", "b"}, {"t"}, {other}}));

  Outcome shown = ctl("verify --public-key public.pem list.json");
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out, "signature: valid\npayload: " + payload +
                           "\nrevocation list version: 3\nrevokes jti: a\nrevokes jti: b\nrevokes token: t\n"
                           "revokes key: " +
                           other + "\n");
  // Nothing of it is on this machine yet (the test host keeps no stores of ours).
  Outcome here = ctl("verify --public-key public.pem --here list.json");
  EXPECT_EQ(here.out.substr(here.out.find("here:")),
            "here: would revoke jti: a\nhere: would revoke jti: b\nhere: would revoke token: t\n"
            "here: would revoke key: " +
                other + "\nhere: would apply it: 2 jti, 1 tokens, 1 keys not revoked yet\n");
}

TEST_F(KorvelctlTest, ARevocationListThatNoMachineWouldApplyIsNotWritten) {
  ASSERT_EQ(ctl("keygen").status, 0);
  const std::string own = ctl("fingerprint public.pem").out.substr(0, 16);
  const struct {
    std::string args;
    int status;
    std::string error;
  } cases[] = {
      {"", 2, "sign-revocations needs --version N, a whole number from 1 on"},
      {"--version 0", 2, "sign-revocations needs --version N, a whole number from 1 on"},
      {"--version 9007199254740992", 2, "sign-revocations needs --version N, a whole number from 1 on"},
      {"--version 1 --key 0123", 2,
       "--key 0123: not a key fingerprint (16 hexadecimal digits, as korvelctl fingerprint prints them)"},
      {"--version 1 --key " + own, 1, "the list revokes " + own + ", the key that signs it: no machine would apply it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Outcome r = ctl("sign-revocations --private-key korvel-private.pem --out list.json " + c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.err, HasSubstr("korvelctl: " + c.error + "\n"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "list.json"));
  }
}

}  // namespace

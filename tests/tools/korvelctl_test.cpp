// SPDX-License-Identifier: Apache-2.0
// The key holder's tool against the machines' own reading code, and against envelopes made
// with the openssl command line.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "commons/crypto/argon2id.hpp"
#include "commons/crypto/signature.hpp"
#include "commons/verdict/password_check.hpp"
#include "commons/stick/envelope.hpp"
#include "commons/onetimetoken/token_store.hpp"
#include "commons/util/escape.hpp"
#include "commons/util/file.hpp"
#include "commons/util/utf8.hpp"
#include "commons/util/version.hpp"
#include "korvelctl_fixture.hpp"
#include "support/escape_cases.hpp"
#include "support/signing.hpp"
#include "signer.hpp"

namespace fs = std::filesystem;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::KorvelctlTest;
using testsupport::Outcome;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The module's check of an authorization for alice: the password without its line end opens
// one login, and only one, through a token store in dir.
void expectOneLoginFor(const fs::path& dir, const commons::PublicKey& key, const commons::OrvanJson& env,
                       const std::string& password) {
  commons::UniqueFd fd(::open((dir / "tokens").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  auto store = commons::TokenStore::NewTokenStore(fd.get());
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(commons::ErrorOf(env.IsOkForAuth(key, *store, "alice", password + "\n")),
            commons::Error{"password mismatch"});
  EXPECT_EQ(commons::ErrorOf(env.IsOkForAuth(key, *store, "alice", password)), std::nullopt);
  EXPECT_EQ(commons::ErrorOf(env.IsOkForAuth(key, *store, "alice", password)), commons::Error{"token already used"});
}

TEST_F(KorvelctlTest, KeygenWritesAPrivateKeyOnlyTheOwnerReadsAndNeverOverwritesIt) {
  ASSERT_EQ(ctl("keygen").status, 0);
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "korvel-private.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_NE(publicKey(), nullptr);

  const std::string before = ReadFile(dir_ / "korvel-private.pem");
  Outcome again = ctl("keygen");
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("exists already"));
  EXPECT_EQ(ReadFile(dir_ / "korvel-private.pem"), before);

  ::chmod((dir_ / "korvel-private.pem").c_str(), 0644);
  Outcome forced = ctl("keygen --force");
  ASSERT_EQ(forced.status, 0);
  EXPECT_THAT(forced.err,
              HasSubstr("\nnote: public.pem replaced the key file that was there; machines that trust the old key "
                        "refuse what the new one signs\n"));
  EXPECT_EQ(ctl("keygen --private-key other.pem --public-key other-public.pem").err.find("note:"), std::string::npos);
  EXPECT_NE(ReadFile(dir_ / "korvel-private.pem"), before);
  ASSERT_EQ(stat((dir_ / "korvel-private.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KorvelctlTest, SignedCommandReadsBackExactlyInTheDaemonsPath) {
  ASSERT_EQ(ctl("keygen").status, 0);
  fs::create_directory(dir_ / "stick");
  // The shell makes two arguments of what follows /bin/echo. Single quotes keep the double quotes,
  // the backslash and the é as they are; printf turns \t and \n into a real tab and newline.
  // Quotes, backslashes and control characters must be escaped in JSON, so they test writer and
  // reader together.
  Outcome r = ctl(
      R"x(sign-command --private-key korvel-private.pem --to stick -- /bin/echo 'say "hi" \ back é' "$(printf 'tab\there\nline')")x");
  ASSERT_EQ(r.status, 0) << r.err;
  auto env = envelope("stick/command.json");
  ASSERT_TRUE(env.CheckSign(*publicKey()).has_value());
  auto payload = env.GetCommandPayload();
  ASSERT_TRUE(payload.has_value()) << payload.error().message;
  EXPECT_EQ(payload->Command, "/bin/echo");
  // Two arguments, because the program itself goes into Command and not into Args.
  ASSERT_EQ(payload->Args.size(), 2u);
  EXPECT_EQ(payload->Args[0], R"(say "hi" \ back é)");
  EXPECT_EQ(payload->Args[1], "tab\there\nline");
}

TEST_F(KorvelctlTest, SignedAuthorizationOpensOneLoginInTheModulesPath) {
  ASSERT_EQ(ctl("keygen").status, 0);
  Outcome r = ctl("sign-auth --private-key korvel-private.pem --user alice --password-stdin", "s3cret pass\n");
  ASSERT_EQ(r.status, 0) << r.err;
  auto env = envelope("auth.json");
  expectOneLoginFor(dir_, *publicKey(), env, "s3cret pass");

  auto payload = commons::DecodeAuthPayload(env.Payload);
  ASSERT_TRUE(payload.value.has_value());
  EXPECT_GE(payload.value->Token.size(), 22u);  // at least 128 bits in base64url
  EXPECT_THAT(r.err, HasSubstr(payload.value->Token));
}

// The fingerprint is the first 16 hex digits of SHA-256 over the key's DER, as the openssl
// command line computes it; keygen prints it on standard output, fingerprint FILE alone.
TEST_F(KorvelctlTest, KeygenAndFingerprintNameTheKeyAsOpensslDigestsIt) {
  Outcome made = ctl("keygen");
  ASSERT_EQ(made.status, 0) << made.err;
  Outcome digest = run("(openssl pkey -pubin -in public.pem -outform DER | sha256sum | cut -c1-16)");
  ASSERT_EQ(digest.status, 0) << digest.err;
  EXPECT_EQ(made.out, "fingerprint: " + digest.out);
  Outcome print = ctl("fingerprint public.pem");
  EXPECT_EQ(print.status, 0) << print.err;
  EXPECT_EQ(print.out, digest.out);

  WriteFile(dir_ / "bad.pem", "no key in here\n");
  Outcome bad = ctl("fingerprint bad.pem");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(
      bad.err,
      "korvelctl: bad.pem: error when loading public key: no PEM public key (-----BEGIN PUBLIC KEY-----) in it\n");
  EXPECT_EQ(ctl("fingerprint").status, 2);
}

// As a machine with a keyring does: any of the keys verifies, and the one that did is named;
// with one key the output is what it always was.
TEST_F(KorvelctlTest, VerifyWithSeveralPublicKeysNamesTheOneThatVerified) {
  ASSERT_EQ(ctl("keygen --private-key old-private.pem --public-key old.pem").status, 0);
  ASSERT_EQ(ctl("keygen --private-key new-private.pem --public-key new.pem").status, 0);
  ASSERT_EQ(ctl("keygen --private-key other-private.pem --public-key other.pem").status, 0);
  ASSERT_EQ(ctl("sign-command --private-key new-private.pem --out new.json -- /bin/true").status, 0);
  ASSERT_EQ(ctl("sign-command --private-key other-private.pem --out other.json -- /bin/true").status, 0);
  const std::string newPrint = ctl("fingerprint new.pem").out;

  Outcome both = ctl("verify --public-key old.pem --public-key new.pem new.json");
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.out.substr(0, both.out.find("payload:")),
            "signature: valid\nkey: new.pem (fingerprint " + newPrint.substr(0, 16) + ")\n");
  Outcome alone = ctl("verify --public-key new.pem new.json");
  EXPECT_EQ(alone.out.substr(0, alone.out.find("payload:")), "signature: valid\n");

  Outcome neither = ctl("verify --public-key old.pem --public-key new.pem other.json");
  EXPECT_EQ(neither.status, 1);
  EXPECT_EQ(neither.out, "signature: signature mismatch\n");

  WriteFile(dir_ / "bad.pem", "no key in here\n");
  Outcome bad = ctl("verify --public-key new.pem --public-key bad.pem new.json");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(
      bad.err,
      "korvelctl: bad.pem: error when loading public key: no PEM public key (-----BEGIN PUBLIC KEY-----) in it\n");
}

// Each envelope names its signer's key beside the signature, outside what is signed; verify
// then chooses the key as the machines do: a named key that does not verify refuses the
// envelope, a name of no key given changes nothing.
TEST_F(KorvelctlTest, EnvelopesNameTheirKeyAndVerifyChoosesByItAsTheMachinesDo) {
  ASSERT_EQ(ctl("keygen --private-key old-private.pem --public-key old.pem").status, 0);
  ASSERT_EQ(ctl("keygen --private-key new-private.pem --public-key new.pem").status, 0);
  ASSERT_EQ(ctl("sign-command --private-key new-private.pem --out new.json -- /bin/true").status, 0);
  const std::string oldPrint = ctl("fingerprint old.pem").out.substr(0, 16);
  const std::string newPrint = ctl("fingerprint new.pem").out.substr(0, 16);
  const std::string text = ReadFile(dir_ / "new.json");
  const std::string tail = R"(","kid":")" + newPrint + "\"}\n";
  ASSERT_TRUE(text.ends_with(tail)) << text;
  EXPECT_EQ(envelope("new.json").Kid, newPrint);
  EXPECT_TRUE(envelope("new.json").Payload.starts_with(R"({"command":"/bin/true","args":[],"iat":)"))
      << envelope("new.json").Payload;

  const std::string base = text.substr(0, text.size() - tail.size() + 1);  // to the signature's closing quote
  const std::string keys = "verify --public-key old.pem --public-key new.pem ";
  struct Case {
    const char* kid;
    std::string head;  // verify's output up to the payload
  } cases[] = {
      {newPrint.c_str(), "signature: valid\nkey: new.pem (fingerprint " + newPrint + ")\n"},
      {"ffffffffffffffff", "signature: valid\nkey: new.pem (fingerprint " + newPrint + ")\n"},
      {oldPrint.c_str(), "signature: signature mismatch\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kid);
    WriteFile(dir_ / "named.json", base + R"(,"kid":")" + c.kid + "\"}\n");
    Outcome r = ctl(keys + "named.json");
    EXPECT_EQ(r.out.substr(0, r.out.find("payload:")), c.head);
    EXPECT_EQ(r.status, c.head.starts_with("signature: valid") ? 0 : 1);
  }
}

// What verify shows is what a stick will run: each text the envelope gives stays on its own
// line, escaped as every line of both programs is, so no argument can pass for another line,
// hide behind a carriage return or steer the terminal.
TEST_F(KorvelctlTest, VerifyShowsEachDecodedTextEscapedOnItsOwnLine) {
  const testsupport::SigningKey key;
  WriteFile(dir_ / "public.pem", key.PublicPem());
  // No envelope carries text that is not UTF-8: those cases are the JSON reader's.
  for (const testsupport::EscapeCase& c : testsupport::EscapeCases()) {
    if (!commons::IsValidUtf8(c.text)) continue;
    SCOPED_TRACE(c.name);
    const std::string command = "/bin/echo" + c.text;
    const std::string payload = "{\"command\":" + commons::JsonQuote(command) + ",\"args\":[\"plain\"," +
                                commons::JsonQuote(c.text) + "],\"aud\":[" + commons::JsonQuote(c.text) +
                                "],\"jti\":" + commons::JsonQuote(c.text) + "}";
    WriteFile(dir_ / "command.json", key.Envelope(payload));
    Outcome shown = ctl("verify --public-key public.pem command.json");
    EXPECT_EQ(shown.status, 0) << shown.err;
    std::vector<std::string> lines;
    std::istringstream in(shown.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 7u) << shown.out;
    EXPECT_EQ(lines[0], "signature: valid");
    EXPECT_EQ(lines[1].rfind("payload: {", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "command: /bin/echo" + c.shortSpelling);
    EXPECT_EQ(lines[3], "arg: plain");
    EXPECT_EQ(lines[4], "arg: " + c.shortSpelling);
    EXPECT_EQ(lines[5], "for machines: " + c.shortSpelling);
    EXPECT_EQ(lines[6], "runs once per machine, jti: " + c.shortSpelling);
    for (const std::string& line : lines)
      EXPECT_EQ(commons::EscapeLine(line, commons::ControlSpelling::Short), line) << "raw in: " << line;

    const std::string auth = korvelctl::AuthPayloadText("alice" + c.text, std::string(64, '0'), "tok" + c.text);
    WriteFile(dir_ / "auth.json", key.Envelope(auth));
    Outcome user = ctl("verify --public-key public.pem auth.json");
    EXPECT_EQ(user.status, 0) << user.err;
    EXPECT_THAT(user.out, HasSubstr("\nusername: alice" + c.shortSpelling + "\ntoken: tok" + c.shortSpelling + "\n"));
  }
}

// Either half alone signs envelopes no machine accepts: they are replaced together or not at all.
TEST_F(KorvelctlTest, KeygenNeverLeavesAPrivateKeyWithoutItsPublicKey) {
  ASSERT_EQ(ctl("keygen").status, 0);
  const std::string priv = ReadFile(dir_ / "korvel-private.pem");
  Outcome lost = ctl("keygen --force --public-key /nonexistent/public.pem");
  EXPECT_EQ(lost.status, 1);
  EXPECT_EQ(ReadFile(dir_ / "korvel-private.pem"), priv);

  fs::remove(dir_ / "korvel-private.pem");
  Outcome half = ctl("keygen");  // public.pem is still there
  EXPECT_EQ(half.status, 1);
  EXPECT_THAT(half.err, HasSubstr("public.pem exists already"));
  EXPECT_FALSE(fs::exists(dir_ / "korvel-private.pem"));
}

// Whatever the machines could never accept is refused before anything is written.
TEST_F(KorvelctlTest, EnvelopesThatCouldNeverOpenALoginOrVerifyAreRefused) {
  ASSERT_EQ(ctl("keygen").status, 0);
  // args begins with the subcommand and leaves out the private key, which the loop adds. The shell
  // strips trailing newlines from $(...) but keeps a carriage return, so the first token really
  // ends in one.
  struct Case {
    const char* name;
    std::string args;
    std::string input;
  } cases[] = {
      {"token ending in CR", R"x(sign-auth --user alice --password-stdin --token "$(printf 'a\r')")x", "pw\n"},
      {"token over a line's bound",
       R"x(sign-auth --user alice --password-stdin --token "$(head -c 70000 /dev/zero | tr '\0' t)")x", "pw\n"},
      {"no password at all", "sign-auth --user alice --password-stdin", ""},
      {"an empty password", "sign-auth --user alice --password-stdin", "\n"},
      {"an argument that is not UTF-8", R"x(sign-command -- /bin/echo "$(printf 'caf\351')")x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Splits at the first space to put the key option after the subcommand: "sign-auth --user
    // alice" becomes "sign-auth --private-key korvel-private.pem --user alice".
    Outcome r =
        ctl(c.args.substr(0, c.args.find(' ')) + " --private-key korvel-private.pem" + c.args.substr(c.args.find(' ')),
            c.input);
    EXPECT_EQ(r.status, 1) << r.err;
    // Both names are checked for each case, whichever subcommand ran; keygen makes neither, so a
    // file found here would come from a refused run.
    EXPECT_FALSE(fs::exists(dir_ / "auth.json"));
    EXPECT_FALSE(fs::exists(dir_ / "command.json"));
  }
}

// Each half of a P-521 signature starts with a zero byte about half of the time: every one
// of these must still be written as 66 bytes.
TEST_F(KorvelctlTest, SignaturesKeepTheirLeadingZeroBytes) {
  auto key = commons::GenerateP521Key();
  ASSERT_TRUE(key.has_value());
  auto pem = commons::PublicKeyPem(key->get());
  auto pub = commons::ParsePublicKeyPem(*pem);
  ASSERT_TRUE(pub.has_value());
  int leadingZero = 0;
  for (int i = 0; i < 32; ++i) {
    const std::string payload = "payload " + std::to_string(i);
    auto sig = commons::SignES512(key->get(), payload);
    ASSERT_TRUE(sig.has_value());
    ASSERT_EQ(sig->size(), 132u);
    leadingZero += (*sig)[0] == 0 || (*sig)[66] == 0;
    EXPECT_TRUE(commons::CheckES512Sign(**pub, payload, *sig).has_value());
  }
  EXPECT_GT(leadingZero, 0);
}

// An envelope made with nothing but the openssl command line: the DER signature turned into
// two 66-byte halves.
TEST_F(KorvelctlTest, VerifyAcceptsOpensslMadeEnvelopesAndNamesTampering) {
  ASSERT_EQ(run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out k.pem && "
                "openssl pkey -in k.pem -pubout -out pub.pem")
                .status,
            0);
  const std::string payload = R"({"command":"/bin/echo","args":["hi"]})";
  WriteFile(dir_ / "payload", payload);
  ASSERT_EQ(run("openssl dgst -sha512 -sign k.pem -out sig.der payload").status, 0);
  Outcome parsed = run("openssl asn1parse -inform DER -in sig.der");
  ASSERT_EQ(parsed.status, 0);
  std::string raw;
  std::istringstream lines(parsed.out);
  for (std::string line; std::getline(lines, line);) {
    auto pos = line.find("INTEGER           :");
    if (pos == std::string::npos) continue;
    std::string hex = line.substr(line.find(':', pos) + 1);
    hex.insert(0, 132 - hex.size(), '0');
    for (std::size_t i = 0; i < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  ASSERT_EQ(raw.size(), 132u);
  WriteFile(dir_ / "command.json", commons::EnvelopeText(payload, raw));

  Outcome ok = ctl("verify --public-key pub.pem command.json");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "signature: valid\npayload: " + payload + "\ncommand: /bin/echo\narg: hi\n");

  std::string tampered = commons::EnvelopeText(R"({"command":"/bin/echo","args":["ho"]})", raw);
  WriteFile(dir_ / "tampered.json", tampered);
  Outcome bad = ctl("verify --public-key pub.pem tampered.json");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "signature: signature mismatch\n");
}

// Expected word for word on standard error when signing without --argon2id; the runs with that
// option must not print it.
const char* const kFastNote =
    "note: this authorization carries a fast, unsalted digest of the password: whoever holds the stick can test "
    "guesses offline at billions a second (--argon2id makes each guess slow)\n";

TEST_F(KorvelctlTest, Argon2idAuthorizationCarriesOnlyTheSlowDigestAndOpensOneLogin) {
  ASSERT_EQ(ctl("keygen").status, 0);
  Outcome fast =
      ctl("sign-auth --private-key korvel-private.pem --user alice --password-stdin --out fast.json", "pw\n");
  ASSERT_EQ(fast.status, 0) << fast.err;
  EXPECT_THAT(fast.err, HasSubstr(kFastNote));

  for (const char* cost : {"", " --argon2id-memory 8 --argon2id-passes 1 --argon2id-lanes 1"}) {
    SCOPED_TRACE(cost);
    Outcome r = ctl(std::string("sign-auth --private-key korvel-private.pem --user alice --password-stdin --force "
                                "--argon2id") +
                        cost,
                    "s3cret pass\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, Not(HasSubstr("fast")));
    auto env = envelope("auth.json");
    auto payload = commons::DecodeAuthPayload(env.Payload);
    ASSERT_TRUE(payload.value.has_value());
    EXPECT_EQ(payload.value->Sha256, "");
    auto phc = commons::DecodeArgon2idMember(env.Payload);
    ASSERT_TRUE(phc.value && *phc.value);
    auto params = commons::ParseArgon2id(**phc.value);
    ASSERT_TRUE(params) << params.error().message;
    const bool defaults = *cost == '\0';
    EXPECT_EQ(params->memoryKiB, defaults ? 65536u : 8192u);
    EXPECT_EQ(params->passes, defaults ? 3u : 1u);
    EXPECT_EQ(params->lanes, defaults ? 4u : 1u);
    EXPECT_EQ(params->salt.size(), 16u);
    EXPECT_EQ(params->tag.size(), 32u);

    expectOneLoginFor(dir_, *publicKey(), env, "s3cret pass");
  }

  // The same password on another stick: another salt, so another digest.
  const std::string first = envelope("auth.json").Payload;
  ASSERT_EQ(ctl("sign-auth --private-key korvel-private.pem --user alice --password-stdin --force --argon2id "
                "--token t --out again.json",
                "s3cret pass\n")
                .status,
            0);
  auto a = commons::ParseArgon2id(**commons::DecodeArgon2idMember(first).value);
  auto b = commons::ParseArgon2id(**commons::DecodeArgon2idMember(envelope("again.json").Payload).value);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->salt, b->salt);
  EXPECT_NE(a->tag, b->tag);

  Outcome shown = ctl("verify --public-key public.pem again.json");
  EXPECT_THAT(shown.out, HasSubstr("\nargon2id: $argon2id$v=19$m=65536,t=3,p=4$"));
  EXPECT_THAT(shown.out, Not(HasSubstr("sha256")));
}

TEST_F(KorvelctlTest, Argon2idCostsTheMachinesWouldRefuseAreUsageErrorsAndWriteNothing) {
  ASSERT_EQ(ctl("keygen").status, 0);
  // Memory is given in MiB and checked in KiB: 257 * 1024 = 263168 is over the limit of 262144.
  // 256 MiB and 5 passes are each allowed, but 262144 * 5 = 1310720 exceeds the bound on their
  // product.
  const struct {
    const char* options;
    const char* error;
  } rows[] = {
      {"--argon2id-memory 8", "--argon2id-memory, --argon2id-passes and --argon2id-lanes go with --argon2id"},
      {"--argon2id --argon2id-memory 257",
       "the machines refuse this cost : m=263168 out of bounds (8*p to 262144 KiB)"},
      {"--argon2id --argon2id-passes 11", "the machines refuse this cost : t=11 out of bounds (1 to 10)"},
      {"--argon2id --argon2id-memory 256 --argon2id-passes 5",
       "the machines refuse this cost : m*t=1310720 out of bounds (at most 1048576 KiB)"},
      {"--argon2id --argon2id-lanes 5", "the machines refuse this cost : p=5 out of bounds (1 to 4)"},
      {"--argon2id --argon2id-lanes 0", "--argon2id-lanes takes a whole number, not 0"},
      {"--argon2id --argon2id-memory 64M", "--argon2id-memory takes a whole number, not 64M"},
  };
  for (const auto& row : rows) {
    Outcome r = ctl(
        std::string("sign-auth --private-key korvel-private.pem --user alice --password-stdin ") + row.options, "pw\n");
    EXPECT_EQ(r.status, 2) << row.options;
    // Comparing all of standard error shows that the hint about --help follows the message and
    // that nothing else is printed.
    EXPECT_EQ(r.err, std::string("korvelctl: ") + row.error + "\n(run korvelctl --help for the usage)\n");
    EXPECT_FALSE(fs::exists(dir_ / "auth.json")) << row.options;
  }
}

TEST_F(KorvelctlTest, UsageErrorsExitTwoWithAMessage) {
  for (const char* args : {"", "frobnicate", "sign-auth --private-key x", "verify", "keygen --out"}) {
    Outcome r = ctl(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_NE(r.err.find("korvelctl: "), std::string::npos) << args;
  }
  Outcome help = ctl("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("sign-command"));
}

// Each command's --help, wherever it stands before "--", prints that command's usage and
// options and does nothing else; after "--" it is the program's argument.
TEST_F(KorvelctlTest, CommandHelpAndVersionPrintAndDoNothingElse) {
  for (const char* args :
       {"sign-command --help", "sign-command --out x.json -h", "sign-command --once --help -- /bin/true"}) {
    SCOPED_TRACE(args);
    Outcome r = ctl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("usage: korvelctl sign-command [OPTIONS]\n\n  sign-command (--private-key FILE", 0), 0u)
        << r.out;
    EXPECT_THAT(r.out,
                HasSubstr("\n  --once                  a fresh jti: the command runs at most once on each machine\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("--user")));
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(written(), std::vector<std::string>{}) << "help wrote a file";
  Outcome fingerprint = ctl("fingerprint --help");
  EXPECT_EQ(fingerprint.status, 0);
  EXPECT_THAT(fingerprint.out, Not(HasSubstr("Options:")));

  ASSERT_EQ(ctl("keygen").status, 0);
  Outcome argument = ctl("sign-command --private-key korvel-private.pem --out c.json -- /bin/echo --help");
  EXPECT_EQ(argument.status, 0) << argument.err;
  EXPECT_NE(ctl("verify --public-key public.pem c.json").out.find("\narg: --help\n"), std::string::npos);

  Outcome version = ctl("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("korvelctl ") + commons::kVersion + "\n");
}

// Each refusal says what korvelctl found and what to try; the machines' own words for a
// signature stay on standard output as they are.
TEST_F(KorvelctlTest, ErrorsSayWhatWasFoundAndWhatToTry) {
  ASSERT_EQ(ctl("keygen").status, 0);
  ASSERT_EQ(ctl("keygen --private-key other-private.pem --public-key other.pem").status, 0);
  ASSERT_EQ(ctl("sign-command --private-key other-private.pem --out other.json -- /bin/true").status, 0);
  WriteFile(dir_ / "unsigned.json", R"({"payload":"{\"command\":\"/bin/true\"}"})");
  fs::create_directory(dir_ / "stick");
  std::string fingerprint = ctl("fingerprint public.pem").out;
  std::string other = ctl("fingerprint other.pem").out;
  fingerprint.pop_back();
  other.pop_back();
  // As root, only another user meets a directory that is not writable.
  const std::string asOther = ::geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
  if (::geteuid() != 0) fs::permissions(dir_ / "stick", fs::perms::owner_read | fs::perms::owner_exec);
  const struct {
    std::string line;
    int status;
    std::string out, err;
  } rows[] = {
      {"fingerprint korvel-private.pem", 1, "",
       "korvel-private.pem: error when loading public key: it holds a private key; give its public key (keygen "
       "writes it as public.pem)"},
      {"verify --public-key public.pem other.json", 1, "signature: signature mismatch\n",
       "it does not verify under public.pem (fingerprint " + fingerprint + "); it names the key " + other +
           " as its signer: it was signed with another key or changed after signing; give the public key of the key "
           "that signed it"},
      {"verify --public-key public.pem unsigned.json", 1, "signature: signature length mismatch. 0 != 132\n",
       "the envelope carries no signature (its \"sign\" is missing or empty): sign it with korvelctl sign-command or "
       "sign-auth"},
      {"sign-command -- /bin/true", 1, "",
       "no key to sign with: give --private-key FILE (korvelctl keygen makes korvel-private.pem) or --pkcs11 URI"},
      {"sign-command --private-key korvel-private.pem --to absent -- /bin/true", 1, "",
       "--to absent: no such file or directory: mount the stick there first (lsblk -f names its partition)"},
      {"sign-auth --private-key korvel-private.pem --user alice --to public.pem", 1, "",
       "--to public.pem: not a directory: give the directory where the stick is mounted"},
      {"sign-auth --user alice", 1, "",
       "no key to sign with: give --private-key FILE (korvelctl keygen makes korvel-private.pem) or --pkcs11 URI"},
      {"sign-auth --private-key korvel-private.pem --user alice", 1, "",
       "no terminal to ask for the password on: give it as one line on standard input with --password-stdin"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    Outcome r = run("setsid -w '" + std::string(KORVELCTL) + "' " + row.line);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, "korvelctl: " + row.err + "\n");
  }
  // The directory is judged before any key, PIN or password is asked for.
  const std::string uid = ::geteuid() == 0 ? "65534" : std::to_string(::getuid());
  Outcome locked =
      run(asOther + "'" + KORVELCTL + "' sign-auth --pkcs11 'pkcs11:token=t;object=k' --user alice --to '" +
          (dir_ / "stick").string() + "'");
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.err, "korvelctl: --to " + (dir_ / "stick").string() + ": not writable by you (uid " + uid +
                            "): mount the stick so that you may write it (uid=" + uid +
                            " among its mount options), or sign as its owner\n");
  EXPECT_TRUE(fs::is_empty(dir_ / "stick"));
}

// What machines would pass over on a stick is named before it travels; a FAT stick that they
// read is the test bed's (the host has no FAT).
TEST_F(KorvelctlTest, CheckStickNamesWhatTheMachinesWouldPassOver) {
  fs::create_directory(dir_ / "stick");
  WriteFile(dir_ / "stick/COMMAND.JSON", "{}");
  WriteFile(dir_ / "stick/comm\u200band.json", "{}");
  WriteFile(dir_ / "stick/command.json", std::string((1 << 20) + 1, ' '));
  fs::create_symlink("/etc/passwd", dir_ / "stick/auth.json");
  Outcome r = ctl("check-stick stick");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  for (const char* line :
       {"problem: stick is not where a stick is mounted: the machines read the partition's top directory\n",
        "problem: COMMAND.JSON: the machines read only command.json, in small letters; rename it\n",
        "problem: comm\\u200band.json: a name with control or invisible characters (shown escaped); the machines "
        "read only command.json and auth.json\n",
        "problem: stick/command.json: larger than 1 MiB, which the machines refuse\n",
        "problem: stick/auth.json: a symbolic link, which the machines never follow; copy the file itself\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  EXPECT_TRUE(r.out.ends_with("stick: machines with the default settings will not read it as it is\n")) << r.out;
  EXPECT_EQ(ctl("check-stick").status, 2);
}

// An option a command does not take is refused, not ignored: "verify --for ID" would otherwise
// look like a check it never made. An empty id or token names nothing.
TEST_F(KorvelctlTest, OptionsTheCommandDoesNotTakeOrEmptyIdsAreUsageErrors) {
  const struct {
    const char* args;
    const char* error;
  } rows[] = {
      {"verify --for abc x.json", "verify does not take --for"},
      {"keygen --user alice", "keygen does not take --user"},
      {"revoke --jti ''", "--jti ID: the ID is empty"},
      {"revoke --token ''", "--token TOKEN: the TOKEN is empty"},
      {"sign-auth --private-key k.pem --user alice --token ''", "--token TOKEN: the TOKEN is empty"},
      {"sign-command --private-key k.pem --for '' -- /bin/true", "--for ID: the ID is empty"},
      {"frobnicate --help", "unknown command frobnicate"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args);
    Outcome r = ctl(row.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("korvelctl: ") + row.error + "\n(run korvelctl --help for the usage)\n");
  }
  EXPECT_EQ(written(), std::vector<std::string>{});
}

// What a stick holds where an envelope belongs is opened as the machines open it: a FIFO fails
// at once instead of hanging the tool, and a link is not followed, so no byte of its target
// reaches the error. timeout turns a hang into a failure.
TEST_F(KorvelctlTest, VerifyAndRevokeOpenOnlyARegularFileWithoutFollowingLinks) {
  ASSERT_EQ(ctl("keygen").status, 0);
  WriteFile(dir_ / "target", "secret\n");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "target", dir_ / "link.json");
  fs::create_directory(dir_ / "dir.json");
  const struct {
    const char* file;
    std::string why;
  } opens[] = {
      {"fifo.json", "not a regular file"},
      {"link.json", "too many levels of symbolic links"},
      {"dir.json", "not a regular file"},
  };
  for (const char* command : {"verify --public-key public.pem", "revoke --store store"}) {
    for (const auto& o : opens) {
      SCOPED_TRACE(std::string(command) + " " + o.file);
      const std::string path = (dir_ / o.file).string();
      Outcome r = run(std::string("timeout 20 '") + KORVELCTL + "' " + command + " '" + path + "'");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "korvelctl: open " + path + ": " + o.why + "\n");
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "store"));
}

}  // namespace

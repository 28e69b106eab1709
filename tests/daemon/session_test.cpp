// SPDX-License-Identifier: Apache-2.0
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "commons/verdict/keyring.hpp"
#include "commons/crypto/public_key.hpp"
#include "commons/stick/mount.hpp"
#include "commons/stick/stick.hpp"
#include "commons/util/format.hpp"
#include "support/escape_cases.hpp"
#include "daemon_test_support.hpp"
#include "korvel/device_session.hpp"
#include "spawn_crash_point.hpp"
#include "korvel/log_line.hpp"
#include "korvel/state.hpp"
#include "korvel/udev.hpp"

namespace korvel {
namespace {

using ::testing::ElementsAreArray;
using ::testing::Matcher;
using ::testing::StartsWith;
using namespace testsupport;
using commons::Format;

// Tests what the daemon does with a stick, from the search for command.json through signature,
// claims and run-once record to the mount errors. The search tests call parseDirToFindJson on
// temporary directories and compare the captured log lines and the returned error. They share the
// global state, which the suite's set-up fills with a key, a log directory, an id store and a
// machine id; a test that changes an entry puts it back before it ends. The session tests pass
// handleAddUsb a real device that cannot be mounted, and the mount error tests make their calls in
// a child process.
struct StickEntry {
  enum Kind { File, Directory, Link, Fifo } kind;
  std::string name;
  std::string content;  // a file's text, a link's target
};

// One row for SearchTest::check. The lines must match in number and order, so an extra log line
// fails the case just as a missing one does.
struct SearchCase {
  const char* name;
  std::vector<StickEntry> entries;
  // Lines after "parse {root}". "{root}" stands for the searched directory; a line that ends
  // in "*" need only start with the text before it.
  std::vector<std::string> lines;
  // None: the search answers none. Same "{root}" and "*" rules.
  std::optional<std::string> error;
};

std::string withRoot(std::string text, const std::string& root) {
  // Each round searches from the start again, so root must not itself contain "{root}", or the
  // loop would not end. The 6 is the length of the placeholder.
  for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}")) text.replace(at, 6, root);
  return text;
}

Matcher<std::string> lineMatcher(const std::string& expected, const std::string& root) {
  std::string text = withRoot(expected, root);
  // "err : *" accepts any line that starts with "err : ", and a lone "*" leaves an empty prefix,
  // which accepts any text.
  if (!text.empty() && text.back() == '*') return StartsWith(text.substr(0, text.size() - 1));
  return text;
}

void arrange(const std::string& root, const std::vector<StickEntry>& entries) {
  for (const StickEntry& e : entries) {
    const std::string path = root + "/" + e.name;
    // Parents are made on the way: "sub/command.json" alone also creates the directory "sub", and
    // a case need not list it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    switch (e.kind) {
      case StickEntry::File: WriteFile(path, e.content); break;
      case StickEntry::Directory: std::filesystem::create_directories(path); break;
      case StickEntry::Link: std::filesystem::create_symlink(e.content, path); break;
      // A fatal assertion returns from the function it stands in, which is why arrange returns
      // void. It does not stop the caller.
      case StickEntry::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); break;
    }
  }
}

// The session's search on an ordinary directory standing in for a mounted stick. Commands
// run for real, with their logs in a directory of the suite's own.
class SearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suiteDir_ = std::make_unique<TempDir>();
    key_ = std::make_unique<SigningKey>();
    auto key = commons::ParsePublicKeyPem(key_->PublicPem());
    ASSERT_TRUE(key) << key.error().message;
    publicKey_ = *key;
    std::filesystem::create_directory(*suiteDir_ / "logs");
    WriteFile(*suiteDir_ / "machine-id", "0123456789abcdef0123456789abcdef\n");
  }
  // What the daemon's start-up would hand a session, with the suite's key and files.
  static State suiteState() { return SessionStateIn(suiteDir_->path(), publicKey_); }
  static void TearDownTestSuite() {
    publicKey_.reset();
    key_.reset();
    suiteDir_.reset();
  }

  static std::string signedEnvelope(std::string_view payload) { return key_->Envelope(payload); }
  static std::string hostFile(std::string_view name) { return *suiteDir_ / name; }

  void check(const SearchCase& c) {
    SCOPED_TRACE(c.name);
    TempDir stick;
    const std::string root = stick.path();
    arrange(root, c.entries);

    StdoutCapture capture;
    commons::Status result = parseDirToFindJson(state, root);
    std::vector<std::string> lines = capture.Lines();

    std::vector<Matcher<std::string>> expected{lineMatcher("parse {root}", root)};
    for (const auto& l : c.lines) expected.push_back(lineMatcher(l, root));
    EXPECT_THAT(lines, ElementsAreArray(expected));
    if (!c.error) {
      EXPECT_TRUE(result) << result.error().message;
    } else {
      ASSERT_FALSE(result);
      EXPECT_THAT(result.error().message, lineMatcher(*c.error, root));
    }
  }

  static inline std::unique_ptr<TempDir> suiteDir_;
  static inline std::unique_ptr<SigningKey> key_;
  static inline std::shared_ptr<const commons::PublicKey> publicKey_;
  State state = suiteState();  // each test's own, to change as it needs
};

constexpr const char* kRunsEcho = R"({"command":"/bin/sh","args":["-c","echo from-stick"]})";

TEST_F(SearchTest, WalksTheTopDirectoryInByteOrderUpToTheEnvelope) {
  // In byte order '.' (0x2E) comes before '1' (0x31), 'Z' (0x5A), 'a' (0x61) and the first byte of
  // "\xc3\xa9" (0xC3), whatever the locale says. Directories get a "walk" line like files, but
  // their contents do not. The entries are listed in another order than the expected lines, so
  // creation order alone would not give the right answer.
  const SearchCase cases[] = {
      {"AllEntriesSortedByBytes",
       {{StickEntry::File, "b", ""},
        {StickEntry::File, "a", ""},
        {StickEntry::File, ".hidden", ""},
        {StickEntry::File, "1x", ""},
        {StickEntry::File, "Zed", ""},
        {StickEntry::File, "\xc3\xa9t\xc3\xa9", ""},
        {StickEntry::Directory, "sub", ""}},
       {"walk {root}/.hidden", "walk {root}/1x", "walk {root}/Zed", "walk {root}/a", "walk {root}/b", "walk {root}/sub",
        "walk {root}/\xc3\xa9t\xc3\xa9"},
       std::nullopt},
      // Each of these would log "err : ..." if it were taken for the envelope.
      {"OnlyAFileNamedExactlyCommandJson",
       {{StickEntry::File, "COMMAND.JSON", "{"},
        {StickEntry::File, "Command.json", "{"},
        {StickEntry::Directory, "command.json", ""},
        {StickEntry::File, "command.json/command.json", "{"},
        {StickEntry::File, "sub/command.json", "{"}},
       {"walk {root}/COMMAND.JSON", "walk {root}/Command.json", "walk {root}/command.json", "walk {root}/sub"},
       std::nullopt},
      {"NothingAfterTheEnvelopeIsLookedAt",
       {{StickEntry::File, "a", ""}, {StickEntry::File, "command.json", "{"}, {StickEntry::File, "z", ""}},
       {"walk {root}/a", "walk {root}/command.json", "err : *"},
       "*"},
      // A name cannot forge log lines: line ends and controls are written as escapes.
      {"ControlCharactersInNamesAreEscaped",
       {{StickEntry::File, "x\nUnmount now\r\x1b[2J", ""}},
       {"walk {root}/x\\nUnmount now\\r\\x1b[2J"},
       std::nullopt},
      // Nor can it read as another name: C1 controls and direction marks are written as \uXXXX,
      // while other text beyond ASCII stays as it is.
      {"InvisibleAndDirectionCharactersInNamesAreEscaped",
       {{StickEntry::File, "rlo\xe2\x80\xaenosj.txt\xc2\x9b\xc3\xa9", ""}},
       {"walk {root}/rlo\\u202enosj.txt\\u009b\xc3\xa9"},
       std::nullopt},
  };
  for (const SearchCase& c : cases) check(c);
}

TEST_F(SearchTest, ActsOnTheEnvelopeOnlyWhenItVerifies) {
  std::string tampered = signedEnvelope(kRunsEcho);
  // Ten characters for ten, so the envelope keeps its length and its form and only the signed text
  // differs. The payload has to stand readable in the envelope: if find came back empty-handed,
  // replace would throw.
  tampered.replace(tampered.find("from-stick"), 10, "from-thief");
  // This envelope is properly signed, so in the link case below nothing but the refusal to follow
  // the link keeps its command from running.
  WriteFile(hostFile("host-envelope.json"), signedEnvelope(kRunsEcho));

  // A refusal shows both in the log and in the result, though the texts can differ: "sign
  // mismatch" is logged where the error says "signature mismatch". The 132 in the length message
  // is two halves of 66 bytes, r and s. A payload that is no command still gets "Valid json :
  // proceed", since its signature is good, and a null document ends the search without an error.
  const SearchCase cases[] = {
      {"CommandSucceeds",
       {{StickEntry::File, "command.json", signedEnvelope(kRunsEcho)}},
       {"walk {root}/command.json", "Valid json : proceed", "command finished with <nil>"},
       std::nullopt},
      {"CommandFails",
       {{StickEntry::File, "command.json", signedEnvelope(R"({"command":"/bin/sh","args":["-c","exit 3"]})")}},
       {"walk {root}/command.json", "Valid json : proceed", "command finished with exit status 3"},
       "exit status 3"},
      {"SignedPayloadIsNoCommand",
       {{StickEntry::File, "command.json", signedEnvelope("[1]")}},
       {"walk {root}/command.json", "Valid json : proceed"},
       "impossible to parse payload : *"},
      {"TamperedPayload",
       {{StickEntry::File, "command.json", tampered}},
       {"walk {root}/command.json", "sign mismatch"},
       "signature mismatch"},
      {"JsonWithoutEnvelopeFields",
       {{StickEntry::File, "command.json", "{}"}},
       {"walk {root}/command.json", "sign mismatch"},
       "signature length mismatch. 0 != 132"},
      {"NotJson",
       {{StickEntry::File, "command.json", "command: reboot"}},
       {"walk {root}/command.json", "err : *"},
       "*"},
      {"NullDocumentIsNoEnvelope",
       {{StickEntry::File, "command.json", "null"}},
       {"walk {root}/command.json"},
       std::nullopt},
      // A root daemon must not read a host file because a stick points at it.
      {"LinkIsNotFollowed",
       {{StickEntry::Link, "command.json", hostFile("host-envelope.json")}},
       {"walk {root}/command.json"},
       "open {root}/command.json: too many levels of symbolic links"},
      {"FifoDoesNotHang",
       {{StickEntry::Fifo, "command.json", ""}},
       {"walk {root}/command.json"},
       "open {root}/command.json: not a regular file"},
  };
  for (const SearchCase& c : cases) check(c);
}

// What one search on a stick holding only the envelope leaves: its lines after "parse", its
// result, and the stick's entries besides command.json.
struct Outcome {
  std::vector<std::string> lines;
  std::string error;  // "" for none
  std::vector<std::string> stickFiles;
};

Outcome searchStickWith(const State& state, const std::string& envelope) {
  TempDir stick;
  WriteFile(stick / "command.json", envelope);
  StdoutCapture capture;
  commons::Status result = parseDirToFindJson(state, stick.path());
  Outcome outcome{capture.Lines(), result ? "" : result.error().message, {}};
  outcome.lines.erase(outcome.lines.begin());  // "parse {root}"
  for (const auto& e : std::filesystem::directory_iterator(stick.path()))
    if (e.path().filename() != "command.json") outcome.stickFiles.push_back(e.path().filename());
  return outcome;
}

std::size_t filesIn(const std::string& dir) {
  // The empty braces make a default directory iterator, which is the end. Entries of any kind
  // count, without descending, and a missing directory throws.
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// With a keyring, any of its keys verifies too, and one more line names the key that did; the
// main key is still tried first, and a stick no key signed is refused as before.
TEST_F(SearchTest, WithAKeyringAnyOfItsKeysVerifiesAndTheLineAfterNamesIt) {
  const SigningKey newKey, unknown, desk;
  const std::string newPrint = commons::KeyFingerprint(*newKey.Public());
  const std::string deskPrint = commons::KeyFingerprint(*desk.Public());
  state.keyring = {{"/etc/korvel/keys.d/new.pem", newPrint, newKey.Public()},
                   {"/etc/korvel/keys.d/desk.logins.pem", deskPrint, desk.Public(), commons::KeyRole::Logins}};
  const std::string mainPrint = commons::KeyFingerprint(*state.publicKey);
  const struct {
    const char* name;
    const SigningKey& signer;
    std::vector<std::string> lines;
  } cases[] = {
      {"new key",
       newKey,
       {"walk *", "Valid json : proceed", "Signature verified with key " + newPrint, "command finished with <nil>"}},
      {"main key",
       *key_,
       {"walk *", "Valid json : proceed", "Signature verified with key " + mainPrint, "command finished with <nil>"}},
      {"neither", unknown, {"walk *", "sign mismatch"}},
      // A key for logins only signs no command: refused as unsigned, and the line says why.
      {"login key", desk, {"walk *", "sign mismatch : key " + deskPrint + " is for logins only"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = searchStickWith(state, c.signer.Envelope(kRunsEcho));
    std::vector<Matcher<std::string>> expected;
    for (const auto& l : c.lines) expected.push_back(lineMatcher(l, ""));
    EXPECT_THAT(got.lines, ElementsAreArray(expected));
  }
}

// This machine, as the suite's machine-id file makes it.
constexpr const char* kThisMachine = "0747fff30b0648a5afcf8cb8b7214f49";
// Needs only to differ from kThisMachine.
constexpr const char* kOtherMachine = "6d3f5be1a0c24c2e8a8b9a1e0f7b2c11";

// The claims are judged after the signature and before anything starts: a refusal is one
// line, and leaves no log file, on the machine or on the stick.
TEST_F(SearchTest, ClaimsDecideWhetherTheCommandRuns) {
  const std::string ran = hostFile("claims-ran");
  const struct {
    const char* name;
    std::string claims;
    std::string refusal;  // "": the command runs
  } cases[] = {
      {"ForThisMachine", Format(R"("aud":["%s","%s"])", kOtherMachine, kThisMachine), ""},
      {"ForAnotherMachine", Format(R"("aud":"%s")", kOtherMachine), "command not for this machine"},
      {"ForNoMachine", R"("aud":[])", "command not for this machine"},
      {"WithinItsTime", R"("nbf":1600000000,"exp":253402300799)", ""},
      {"Expired", R"("exp":1600000000)", "command expired"},
      {"NotYetValid", R"("nbf":253402300799)", "command not yet valid"},
      {"UnreadableClaim", R"("exp":"tomorrow")",
       "command refused : impossible to parse claims : cannot unmarshal string into field exp of type integer at "
       "offset 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(ran);
    const std::size_t logsBefore = filesIn(hostFile("logs"));
    Outcome got = searchStickWith(
        state, signedEnvelope("{" + c.claims + Format(R"(,"command":"/bin/touch","args":["%s"]})", ran)));
    if (c.refusal.empty()) {
      EXPECT_THAT(got.lines,
                  ::testing::ElementsAre(StartsWith("walk "), "Valid json : proceed", "command finished with <nil>"));
      EXPECT_EQ(got.error, "");
      EXPECT_TRUE(std::filesystem::exists(ran));
      EXPECT_EQ(filesIn(hostFile("logs")), logsBefore + 1);
      EXPECT_EQ(got.stickFiles.size(), 1u);
    } else {
      EXPECT_THAT(got.lines, ::testing::ElementsAre(StartsWith("walk "), "Valid json : proceed", c.refusal));
      EXPECT_EQ(got.error, c.refusal);
      EXPECT_FALSE(std::filesystem::exists(ran));
      EXPECT_EQ(filesIn(hostFile("logs")), logsBefore);
      EXPECT_THAT(got.stickFiles, ::testing::IsEmpty());
    }
  }
}

// REQUIRE_CLAIMS of the daemon's configuration: a command without a demanded claim is refused
// like one whose claims refuse it.
TEST_F(SearchTest, RequiredClaimsRefuseACommandWithoutThem) {
  state.props.Set("REQUIRE_CLAIMS", "exp, aud");
  Outcome bare = searchStickWith(state, signedEnvelope(R"({"command":"/bin/true","exp":253402300799})"));
  Outcome bound = searchStickWith(
      state, signedEnvelope(Format(R"({"command":"/bin/true","exp":253402300799,"aud":"%s"})", kThisMachine)));
  EXPECT_THAT(bare.lines, ::testing::ElementsAre(StartsWith("walk "), "Valid json : proceed",
                                                 "command refused : required claim aud missing"));
  EXPECT_THAT(bare.stickFiles, ::testing::IsEmpty());
  EXPECT_EQ(bound.error, "");
}

// A stick's revocation list is applied before the stick's command is looked at, although the
// walk, in name order, reaches command.json first: a list that revokes the command's own jti,
// or the key that signed it, stops it on the same plug.
TEST_F(SearchTest, ARevocationListOnTheStickComesBeforeItsCommand) {
  const SigningKey spare;
  state.keyring = {{"/etc/korvel/keys.d/spare.pem", commons::KeyFingerprint(*spare.Public()), spare.Public()}};
  const std::string mainPrint = commons::KeyFingerprint(*state.publicKey);
  const struct {
    const char* name;
    std::string list;
    std::vector<std::string> lines;
  } cases[] = {
      {"its jti",
       signedEnvelope(R"({"version":1,"jti":["rv-1"]})"),
       {"Revocation list version 1 applied : 1 jti, 0 tokens, 0 keys", "walk *", "Valid json : proceed",
        "Signature verified with key " + mainPrint, "command already run"}},
      {"its key",
       spare.Envelope(R"({"version":2,"keys":[")" + mainPrint + R"("]})"),
       {"Revocation list version 2 applied : 0 jti, 0 tokens, 1 keys", "walk *",
        "sign mismatch : key " + mainPrint + " is revoked"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir stick;
    WriteFile(stick / "revocations.json", c.list);
    WriteFile(stick / "command.json", signedEnvelope(R"({"command":"/bin/true","jti":"rv-1"})"));
    StdoutCapture capture;
    (void)parseDirToFindJson(state, stick.path());
    std::vector<std::string> lines = capture.Lines();
    lines.erase(lines.begin());  // "parse {root}"
    std::vector<Matcher<std::string>> expected;
    for (const auto& l : c.lines) expected.push_back(lineMatcher(l, ""));
    EXPECT_THAT(lines, ElementsAreArray(expected));
  }
  std::filesystem::remove(hostFile("revoked-keys"));
}

class RunOnceTest : public SearchTest {
 protected:
  // The paths are shared by the tests of the suite, so each test starts by removing the recorded
  // ids and the marker.
  void SetUp() override {
    std::filesystem::remove(store_);
    std::filesystem::remove(ran_);
  }
  // The shell appends, so each run adds one "x" line and runs() shows how often the command was
  // started. The jti goes into the JSON text unescaped, which lets a test pass a JSON escape such
  // as \n through it.
  std::string touching(std::string_view jti) const {
    return signedEnvelope(Format(R"({"command":"/bin/sh","args":["-c","echo x >>%s"],"jti":"%s"})", ran_, jti));
  }
  // No file means no run, and reads as "".
  std::string runs() const { return ReadFileIfAny(ran_).value_or(""); }

  // Must name the same file as the JTI_STORE entry made in SetUpTestSuite. The suite's directory
  // exists by the time a fixture is constructed, so hostFile can be called here.
  const std::string store_ = hostFile("jti");
  const std::string ran_ = hostFile("once-ran");
};

TEST_F(RunOnceTest, ACommandWithAJtiRunsOncePerMachine) {
  EXPECT_EQ(searchStickWith(state, touching("Jt5h0x2S9mQ-aR7v_c1Lzw")).error, "");
  Outcome again = searchStickWith(state, touching("Jt5h0x2S9mQ-aR7v_c1Lzw"));
  EXPECT_THAT(again.lines, ::testing::ElementsAre(StartsWith("walk "), "Valid json : proceed", "command already run"));
  EXPECT_EQ(again.error, "command already run");
  EXPECT_THAT(again.stickFiles, ::testing::IsEmpty());
  EXPECT_EQ(searchStickWith(state, touching("another")).error, "");
  EXPECT_EQ(runs(), "x\nx\n");
  EXPECT_EQ(ReadFile(store_), "Jt5h0x2S9mQ-aR7v_c1Lzw\nanother\n");
  struct stat st {};
  ASSERT_EQ(::stat(store_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The id is on disk before the command starts: a crash at that instant costs this run, and
// the same stick, plugged in again after the restart, never runs it a second time.
TEST_F(RunOnceTest, ACrashBetweenRecordAndStartNeverRunsItTwice) {
  const std::string envelope = touching("crash-1");
  ChildResult crashed = RunInChild([&] {
    testsupport::KillAtNextSpawn();
    (void)searchStickWith(state, envelope);
    return 0;
  });
  ASSERT_TRUE(WIFSIGNALED(crashed.waitStatus) && WTERMSIG(crashed.waitStatus) == SIGKILL)
      << "the child was to die at the start of the command";
  EXPECT_EQ(ReadFile(store_), "crash-1\n");
  EXPECT_EQ(runs(), "");

  EXPECT_EQ(searchStickWith(state, envelope).error, "command already run");
  EXPECT_EQ(runs(), "");
}

TEST_F(RunOnceTest, AStoreThatCannotBeWrittenRunsNothing) {
  const commons::Config saved = state.props;
  state.props.Set("JTI_STORE", hostFile("no-such-dir/jti"));
  Outcome got = searchStickWith(state, touching("j-1"));
  state.props = saved;
  const std::string refusal = "command refused : error when recording jti : open " + hostFile("no-such-dir/jti") +
                              ": no such file or directory";
  EXPECT_THAT(got.lines, ::testing::ElementsAre(StartsWith("walk "), "Valid json : proceed", refusal));
  EXPECT_EQ(runs(), "");
  // A line end cannot be stored as one line: such a command could never be marked as run.
  EXPECT_EQ(searchStickWith(state, touching("two\\nlines")).error,
            "command refused : error when recording jti : token cannot be stored");
  EXPECT_EQ(runs(), "");
}

TEST_F(SearchTest, CommandLogIsCopiedIntoTheSearchedDirectory) {
  TempDir stick;
  WriteFile(stick / "command.json", signedEnvelope(kRunsEcho));
  StdoutCapture capture;
  ASSERT_TRUE(parseDirToFindJson(state, stick.path()));
  capture.Lines();

  std::vector<std::string> copies;
  for (const auto& e : std::filesystem::directory_iterator(stick.path())) {
    const std::string name = e.path().filename();
    if (name.starts_with("log_command.") && name.ends_with(".log")) copies.push_back(e.path());
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(ReadFile(copies[0]), "from-stick\n");
}

TEST_F(SearchTest, UnlistableDirectoryIsReported) {
  TempDir parent;
  const std::string root = parent / "gone";
  StdoutCapture capture;
  commons::Status result = parseDirToFindJson(state, root);
  EXPECT_THAT(capture.Lines(), ::testing::ElementsAre("parse " + root, "Error reading dir " + root));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "open " + root + ": no such file or directory");
}

// The daemon's one channel, its standard output, for every class of the escaping table.
TEST(Log, EscapesEachClassOfTheTable) {
  std::vector<std::string> expected;
  StdoutCapture capture;
  // The expected lines grow along with the logged ones. A line end that slipped through unescaped
  // would split a line and upset the comparison of the whole list.
  for (const auto& c : testsupport::EscapeCases()) {
    Log("walk /tmp/usb1/%s", c.text);
    expected.push_back("walk /tmp/usb1/" + c.shortSpelling);
  }
  EXPECT_EQ(capture.Lines(), expected);
}

TEST(ListTopLevel, RefusesMoreEntriesThanItsBound) {
  TempDir dir;
  for (const char* name : {"c", "a", "b"}) WriteFile(dir / name, "");
  auto opened = commons::OpenDirectory(dir.path());
  ASSERT_TRUE(opened) << opened.error().message;
  // The bound is inclusive: three entries pass with a bound of 3, and the fourth, added below,
  // makes the listing fail as a whole instead of being cut short.
  auto listed = commons::ListTopLevel(*opened, 3);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->size(), 3u);

  WriteFile(dir / "d", "");
  // Goes through the same open directory a second time, so the listing must not carry on from
  // where the first one stopped.
  auto tooMany = commons::ListTopLevel(*opened, 3);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message, "readdir " + dir.path() + ": more than 3 entries");
}

// handleAddUsb with a real libudev device of this host; its node, /dev/null, is no partition,
// so the mount fails here as it would for a stick without a FAT file system.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    udev_.reset(udev_new());
    // A memory device from sysfs, so the test needs neither a stick nor root to get a device
    // object.
    if (udev_) device_.reset(udev_device_new_from_subsystem_sysname(udev_.get(), "mem", "null"));
    if (!device_) GTEST_SKIP() << "libudev sees no /sys/class/mem/null on this host";
    ASSERT_FALSE(std::filesystem::exists(mountPath_)) << mountPath_ << " is left over from elsewhere";
  }
  void TearDown() override {
    // With an error code remove_all does not throw, and a directory that is already gone is fine.
    std::error_code ignored;
    std::filesystem::remove_all(mountPath_, ignored);
  }

  std::vector<std::string> runSession() {
    StdoutCapture capture;
    handleAddUsb(state_, *device_);
    return capture.Lines();
  }

  // The two lines with which a session begins. handleAddUsb runs in the test's own process, so the
  // pid in them is this one's.
  std::vector<std::string> sessionStart() const {
    const std::string pid = std::to_string(::getpid());
    return {"PId " + pid + " : " + pid, "MPath " + mountPath_};
  }

  UdevPtr udev_;
  UdevDevicePtr device_;
  const std::string mountPath_ = MountPath();
  const State state_;  // start-up's defaults: the mount fails before anything else is read
};

TEST_F(SessionTest, MountPathIsNamedAfterTheProcess) { EXPECT_EQ(mountPath_, "/tmp/usb" + std::to_string(::getpid())); }

TEST_F(SessionTest, ExistingMountDirectoryIsReportedAndLeftUntouched) {
  ASSERT_EQ(::mkdir(mountPath_.c_str(), 0700), 0);
  WriteFile(mountPath_ + "/mine", "kept");

  std::vector<std::string> expected = sessionStart();
  // The first "mkdir" belongs to the session's words and the second to the error text; the blank
  // at the end is part of the line.
  expected.push_back("Error during mkdir mkdir " + mountPath_ + ": file exists ");
  EXPECT_THAT(runSession(), ElementsAreArray(expected));
  // The session must clean up only a directory that it made itself.
  EXPECT_EQ(ReadFile(mountPath_ + "/mine"), "kept");
}

// Follows the order in which the kernel decides: privilege first (EPERM), then the file system
// type (ENODEV without vfat), then the source, where /dev/null is a character device and no block
// device (ENOTBLK).
int expectedMountErrno() {
  if (!IsRoot()) return EPERM;
  return KernelHasFileSystem("vfat") ? ENOTBLK : ENODEV;
}

TEST_F(SessionTest, FailedMountRemovesTheDirectoryAndUnmountsNothing) {
  std::vector<std::string> expected = sessionStart();
  // The whole log is compared, so a line about unmounting after the failed mount would fail the
  // test.
  expected.push_back("About to mount /dev/null into " + mountPath_);
  // The session's words around Mount's own error text.
  expected.push_back("Error during mount : error during mount : " + std::to_string(expectedMountErrno()));
  EXPECT_THAT(runSession(), ElementsAreArray(expected));
  EXPECT_FALSE(std::filesystem::exists(mountPath_));
}

// The mount errors the session reports, as this kernel gives them.
struct MountCase {
  const char* name;
  // What the host must offer for the row to make sense. Nothing holds for any user, Root needs uid
  // 0, and RootWithoutFat needs a kernel without vfat as well.
  enum Needs { Nothing, RootWithoutFat, Root } needs;
  bool dropPrivileges;
  // Called in the child, after privileges are dropped where the row asks for it.
  std::function<commons::Status(const TempDir&)> call;
  const char* expected;
};

void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }

class MountErrorTest : public ::testing::TestWithParam<MountCase> {};

TEST_P(MountErrorTest, ReportsTheErrno) {
  const MountCase& c = GetParam();
  // Both remaining kinds of need include root, so one test covers them; the FAT condition is
  // looked at only afterwards.
  if (c.needs != MountCase::Nothing && !IsRoot()) SKIP_OR_FAIL_IN_CI("needs root");
  if (c.needs == MountCase::RootWithoutFat && KernelHasFileSystem("vfat")) {
    GTEST_SKIP() << "this kernel can mount FAT, so no FAT-less mount error to see";
  }
  TempDir dir;
  // Privileges are dropped in the child, so the test process keeps its own for the other rows. The
  // child shares no memory with the test, so the result travels back as a log line.
  ChildResult child = RunInChild(
      [&] {
        Log("%v", c.call(dir));
        return 0;
      },
      {.dropPrivileges = c.dropPrivileges});
  EXPECT_THAT(child.Lines(), ::testing::ElementsAre(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MountErrorTest,
    ::testing::Values(MountCase{"MissingTarget", MountCase::Nothing, false,
                                [](const TempDir& d) {
                                  return commons::Mount("/dev/null", d / "missing", commons::StickAccess::ReadWrite);
                                },
                                "error during mount : 2"},
                      MountCase{"NoFatOnThisKernel", MountCase::RootWithoutFat, false,
                                [](const TempDir& d) {
                                  return commons::Mount("/dev/null", d.path(), commons::StickAccess::ReadWrite);
                                },
                                "error during mount : 19"},
                      MountCase{"WithoutPrivilege", MountCase::Nothing, true,
                                [](const TempDir& d) {
                                  return commons::Mount("/dev/null", d.path(), commons::StickAccess::ReadWrite);
                                },
                                "error during mount : 1"},
                      MountCase{"UnmountWhatIsNoMountPoint", MountCase::Root, false,
                                [](const TempDir& d) { return commons::UMount(d.path()); },
                                "error during unmount : 22"},
                      MountCase{"UnmountPlainlyWhatIsNoMountPoint", MountCase::Root, false,
                                [](const TempDir& d) -> commons::Status {
                                  auto idle = commons::UMountIfIdle(d.path());
                                  if (!idle) return std::unexpected(idle.error());
                                  return {};
                                },
                                "error during unmount : 22"}),
    [](const auto& row) { return std::string(row.param.name); });

// The plain unmount leaves a mount that something holds in place, and says so.
TEST(UMountIfIdle, BusyWhileAFileInItIsOpen) {
  if (!IsRoot()) SKIP_OR_FAIL_IN_CI("needs root to mount a tmpfs");
  TempDir dir;
  ChildResult child = RunInChild([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 2;
    if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, nullptr) != 0) return 3;
    commons::UniqueFd held(::open((dir / "held").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    auto busy = commons::UMountIfIdle(dir.path());
    held.reset();
    auto idle = commons::UMountIfIdle(dir.path());
    Log("%s %s", busy ? (*busy ? "unmounted" : "busy") : busy.error().message,
        idle ? (*idle ? "unmounted" : "busy") : idle.error().message);
    return 0;
  });
  EXPECT_THAT(child.Lines(), ::testing::ElementsAre("busy unmounted"));
}

}  // namespace
}  // namespace korvel

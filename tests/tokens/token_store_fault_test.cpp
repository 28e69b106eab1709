// SPDX-License-Identifier: Apache-2.0
// The token file under the faults of a real machine: a crash in the middle of a save, a full
// disk, and logins at the same moment in separate processes.
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commons/onetimetoken/token_store.hpp"
#include "crash_points.hpp"
#include "support/mounts.hpp"
#include "support/skip.hpp"
#include "token_file.hpp"

namespace commons {
namespace {

using testsupport::RunInChild;
using testsupport::SplitLines;
using testsupport::TokenFileTest;
using testsupport::WaitFor;

// Checks that TokenStore neither loses a recorded token nor accepts one twice when a save is
// killed, when the disk is full and when processes race. The crash and full-disk tests run the
// store in a child from RunInChild and judge it by its wait status, since a kill, a mount or a
// failed expectation there stays in the child. The race forks its own children and starts them
// together through pipes. Results are read back from the file, directly or through a new store, so
// that what counts is what was saved.
bool Holds(const std::vector<std::string>& tokens, const std::string& token) {
  return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

// Joins the sorted lines into one string, so that two lists compare whatever their order while a
// missing or doubled token still shows.
std::string Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const auto& line : lines) all += line + "|";
  return all;
}

struct CrashCase {
  const char* name;
  std::string file;
  std::vector<std::string> recorded;  // the tokens the file holds before the save
  std::string token;
  std::string after;  // the file once the save is complete
  friend void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }
};

class TokenStoreCrash : public TokenFileTest, public ::testing::WithParamInterface<CrashCase> {
 protected:
  // Opens the file anew, so the list comes from the file and not from a store that took part in
  // the save.
  Result<std::vector<std::string>> tokensOnDisk() const {
    UniqueFd fd = open();
    auto store = TokenStore::NewTokenStore(fd.get());
    if (!store) return std::unexpected(store.error());
    return store->Tokens();
  }

  // What the next login finds after a save was killed at the step.
  void checkAfterKill(long step) const {
    const CrashCase& c = GetParam();
    SCOPED_TRACE(::testing::Message() << "killed at step " << step);
    auto tokens = tokensOnDisk();
    ASSERT_TRUE(tokens) << tokens.error().message;
    // Only the recorded tokens are required here: the new one may or may not have reached the file
    // before the kill.
    for (const auto& t : c.recorded) EXPECT_TRUE(Holds(*tokens, t)) << "lost \"" << t << "\"";

    UniqueFd fd = open();
    auto store = TokenStore::NewTokenStore(fd.get());
    ASSERT_TRUE(store);
    // Whether *fresh is true depends on how far the killed save got, so only the absence of an
    // error is checked.
    auto fresh = store->IsValid(c.token);
    ASSERT_TRUE(fresh) << fresh.error().message;
    tokens = tokensOnDisk();
    ASSERT_TRUE(tokens) << tokens.error().message;
    for (const auto& t : c.recorded) EXPECT_TRUE(Holds(*tokens, t)) << "lost \"" << t << "\" at the next save";
    EXPECT_TRUE(Holds(*tokens, c.token));
  }
};

TEST_P(TokenStoreCrash, NoKillPointLosesARecordedToken) {
  const CrashCase& c = GetParam();
  long step = 0;
  // Tries each kill point in turn. A save of N steps dies for step 0 to N - 1 and completes at
  // step N, which ends the loop.
  for (;; ++step) {
    ASSERT_LT(step, 1000) << "the save never completed";
    writeFile(c.file);
    int status = RunInChild(
                     [&] {
                       UniqueFd fd = open();
                       auto store = TokenStore::NewTokenStore(fd.get());
                       if (!store) return 2;
                       // Armed after loading, so that steps count only what IsValid does, and in
                       // the child, so that the parent's own file calls are never cut.
                       testsupport::KillAtStep(step);
                       auto fresh = store->IsValid(c.token);
                       return fresh && *fresh ? 0 : 1;
                     },
                     {.captureStdout = false})
                     .waitStatus;
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "the completed save did not accept the token";
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    checkAfterKill(step);
    // An ASSERT in checkAfterKill returns only from that method, so the loop must stop itself.
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(step, 1) << "the save was never cut short";
  RecordProperty("kill_points", static_cast<int>(step));
  EXPECT_EQ(readFile(), c.after);
}

// A file with CR LF line ends is expected back with LF alone, so its length can change either way:
// the growing row goes from 6 to 12 bytes, the shrinking one from 22 to 21 although it gains "x".
INSTANTIATE_TEST_SUITE_P(
    Saves, TokenStoreCrash,
    ::testing::Values(
        CrashCase{"Append", "alpha\nbeta\n", {"alpha", "beta"}, "token-1", "alpha\nbeta\ntoken-1\n"},
        CrashCase{
            "AppendAfterLastLineWithoutLf", "alpha\nbeta", {"alpha", "beta"}, "token-1", "alpha\nbeta\ntoken-1\n"},
        CrashCase{"RewriteGrowingCrLfFile", "a\r\nb\r\n", {"a", "b"}, "token-1", "a\nb\ntoken-1\n"},
        CrashCase{"RewriteShrinkingCrLfFile",
                  "first\r\nsecond\r\nthird\r\n",
                  {"first", "second", "third"},
                  "x",
                  "first\nsecond\nthird\nx\n"},
        CrashCase{"RewriteCrLfWithoutLastLf", "a\r\nbeta", {"a", "beta"}, "token-1", "a\nbeta\ntoken-1\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// One tmpfs page of lines: a save then needs a page that the full disk no longer has.
std::string PageOfLines(const std::string& lineEnd) {
  std::string page;
  for (int i = 0; page.size() < 4096; ++i) {
    std::string line = "token-" + std::to_string(1000 + i);
    // Pads to 16 bytes with the line end included, so 256 lines make exactly 4096 bytes with
    // either line end.
    line.resize(16 - lineEnd.size(), '.');
    page += line + lineEnd;
  }
  return page;
}

void FillDisk(const std::filesystem::path& filler) {
  UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  const std::string block(4096, 'f');
  while (::write(fd.get(), block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(errno, ENOSPC);
}

class TokenStoreFullDisk : public TokenFileTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void onFullDisk() const {
    const std::string before = PageOfLines(GetParam());
    writeFile(before);
    FillDisk(dir_ / "filler");
    UniqueFd fd = open();
    auto store = TokenStore::NewTokenStore(fd.get());
    ASSERT_TRUE(store);
    auto fresh = store->IsValid("fresh");
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error().message, "error when saving token store : write " + path_ + ": no space left on device");
    EXPECT_EQ(readFile(), before);
    // The same store now refuses the token without an error, though it never reached the file.
    EXPECT_EQ(store->IsValid("fresh"), false);

    // With room again, a new store accepts the token, since the failed save left no trace of it in
    // the file.
    std::filesystem::remove(dir_ / "filler");
    UniqueFd again = open();
    auto later = TokenStore::NewTokenStore(again.get());
    ASSERT_TRUE(later);
    EXPECT_EQ(later->IsValid("fresh"), true);
    std::string lfLines = before;
    std::erase(lfLines, '\r');
    EXPECT_EQ(readFile(), lfLines + "fresh\n");
  }
};

TEST_P(TokenStoreFullDisk, FailedSaveRejectsTheTokenAndKeepsTheFile) {
  if (::geteuid() != 0) SKIP_OR_FAIL_IN_CI("needs root to mount a 64 KiB tmpfs in a private mount namespace");
  int status = RunInChild(
                   [&] {
                     // The tmpfs covers the test's directory only in the child's mount namespace
                     // and is gone when the child ends. 77 reports that it could not be set up, as
                     // distinct from 1 for a failed check.
                     if (!testsupport::EnterPrivateMounts({}, dir_.path()).empty() ||
                         ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=64k") != 0)
                       return 77;
                     onFullDisk();
                     // Failures are recorded in the child's memory, so the exit code has to carry
                     // them to the parent.
                     return HasFailure() ? 1 : 0;
                   },
                   {.captureStdout = false})
                   .waitStatus;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
    SKIP_OR_FAIL_IN_CI("no private mount namespace with a tmpfs here");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

INSTANTIATE_TEST_SUITE_P(LineEnds, TokenStoreFullDisk, ::testing::Values("\n", "\r\n"),
                         [](const auto& row) { return std::string(row.param == "\n" ? "Append" : "Rewrite"); });

struct RaceCase {
  const char* name;
  std::string file;
  std::vector<std::string> recorded;
  bool sameToken;
  friend void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }
};

class TokenStoreRace : public TokenFileTest, public ::testing::WithParamInterface<RaceCase> {};

// Every login loads the file first, then all ask at once: the moment at which a store that
// trusted its own copy of the list would let one used token open a second login.
TEST_P(TokenStoreRace, LoginsAtTheSameMomentShareOneList) {
  constexpr int kLogins = 16;
  const RaceCase& c = GetParam();
  writeFile(c.file);
  auto tokenOf = [&](int login) { return c.sameToken ? std::string("shared") : "login-" + std::to_string(login); };

  int readyPipe[2], goPipe[2];
  ASSERT_EQ(::pipe2(readyPipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(goPipe, O_CLOEXEC), 0);
  UniqueFd readyRead(readyPipe[0]), readyWrite(readyPipe[1]), goRead(goPipe[0]), goWrite(goPipe[1]);
  fflush(stdout);
  std::vector<pid_t> logins;
  for (int login = 0; login < kLogins; ++login) {
    pid_t pid = ::fork();
    if (pid == 0) {
      goWrite.reset();  // else the go pipe never reads as closed
      UniqueFd fd = open();
      auto store = TokenStore::NewTokenStore(fd.get());
      char byte = 'r';
      // Reports that loading is over, then blocks until the go pipe closes: read returns 0 at end
      // of input. store is tested last, so a login that failed to load still sends its byte and
      // the parent's count does not stall on it.
      if (::write(readyWrite.get(), &byte, 1) != 1 || ::read(goRead.get(), &byte, 1) != 0 || !store) _exit(3);
      auto fresh = store->IsValid(tokenOf(login));
      _exit(!fresh ? 2 : *fresh ? 0 : 1);
    }
    if (pid > 0) logins.push_back(pid);
  }
  readyWrite.reset();
  int loaded = 0;
  for (char byte; loaded < kLogins && ::read(readyRead.get(), &byte, 1) == 1;) ++loaded;
  // Each child has closed its own copy, so this closes the last write end and releases all the
  // logins together.
  goWrite.reset();

  // Indexed by exit status: 0 accepted, 1 refused, 2 save failed, 3 did not run, which also takes
  // any abnormal end.
  int outcomes[4] = {};
  for (pid_t pid : logins) {
    int status = WaitFor(pid);
    ++outcomes[WIFEXITED(status) && WEXITSTATUS(status) <= 3 ? WEXITSTATUS(status) : 3];
  }
  // Checked only after every child has been waited for, since ASSERT leaves the test at once.
  ASSERT_EQ(loaded, kLogins);
  EXPECT_EQ(outcomes[2], 0) << "logins that failed to save";
  EXPECT_EQ(outcomes[3], 0) << "logins that did not run";

  std::vector<std::string> expected = c.recorded;
  if (c.sameToken) {
    EXPECT_EQ(outcomes[0], 1) << "logins accepted";
    EXPECT_EQ(outcomes[1], kLogins - 1) << "logins refused";
    expected.push_back(tokenOf(0));
  } else {
    EXPECT_EQ(outcomes[0], kLogins) << "logins accepted";
    for (int login = 0; login < kLogins; ++login) expected.push_back(tokenOf(login));
  }
  // Each token once, the old ones kept, every line ended by an LF alone.
  std::string after = readFile();
  EXPECT_EQ(Sorted(SplitLines(after)), Sorted(expected));
  EXPECT_TRUE(after.ends_with('\n'));
  EXPECT_EQ(after.find('\r'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Logins, TokenStoreRace,
                         ::testing::Values(RaceCase{"SameTokenOnNewFile", "", {}, true},
                                           RaceCase{"SameTokenOnCrLfFile", "old\r\n", {"old"}, true},
                                           RaceCase{"DifferentTokens", "", {}, false},
                                           RaceCase{"DifferentTokensOnCrLfFile", "old\r\n", {"old"}, false}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace commons

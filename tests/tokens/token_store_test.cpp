// SPDX-License-Identifier: Apache-2.0
// The token file's rules, and how a store records tokens in it.
#include "commons/onetimetoken/token_store.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "commons/onetimetoken/token_file.hpp"
#include "crash_points.hpp"
#include "support/dir_watch.hpp"
#include "support/skip.hpp"
#include "token_file.hpp"

namespace commons {
namespace {

using testsupport::DirWatch;
using testsupport::TokenFileTest;

const std::string kLongest(kMaxTokenLineBytes, 'x');
const std::string kTooLong(kMaxTokenLineBytes + 1, 'x');

struct LoadCase {
  const char* name;
  std::string file;
  std::vector<std::string> tokens;  // empty with error set: the load fails
  const char* error = nullptr;
  friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }
};

class TokenFileLoad : public TokenFileTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(TokenFileLoad, ReadsLinesByTheFileRules) {
  const LoadCase& c = GetParam();
  writeFile(c.file);
  UniqueFd fd = open();
  auto store = TokenStore::NewTokenStore(fd.get());
  if (c.error) {
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message, c.error);
    return;
  }
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(store->Tokens(), c.tokens);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, TokenFileLoad,
    ::testing::Values(LoadCase{"NewEmptyFile", "", {}}, LoadCase{"LfLines", "a\nb\n", {"a", "b"}},
                      LoadCase{"CrLfLines", "a\r\nb\r\n", {"a", "b"}},
                      LoadCase{"LastLineWithoutLf", "a\nb", {"a", "b"}},
                      LoadCase{"EmptyLinesAreEmptyTokens", "\n\nx\n", {"", "", "x"}},
                      LoadCase{"OnlyTheCrBeforeLfIsDropped", "a\rb\r\n c \nd\r", {"a\rb", " c ", "d\r"}},
                      LoadCase{"LongestLine", kLongest + "\n", {kLongest}},
                      LoadCase{"LongestLastLineWithoutLf", "a\n" + kLongest, {"a", kLongest}},
                      LoadCase{"LineTooLong", "a\n" + kTooLong + "\nb\n", {}, "token store line too long"},
                      LoadCase{"LastLineTooLong", kTooLong, {}, "token store line too long"},
                      LoadCase{"CrCountsTowardTheBound", kLongest + "\r\n", {}, "token store line too long"}),
    [](const auto& row) { return std::string(row.param.name); });

struct Ask {
  std::string token;
  bool fresh;
};

struct SaveCase {
  const char* name;
  std::string file;
  std::vector<Ask> asks;
  std::string after;  // the whole file once every ask is done
  friend void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }
};

class TokenFileSave : public TokenFileTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(TokenFileSave, RecordsFreshTokensOnce) {
  const SaveCase& c = GetParam();
  writeFile(c.file);
  UniqueFd fd = open();
  auto store = TokenStore::NewTokenStore(fd.get());
  ASSERT_TRUE(store) << store.error().message;
  for (const Ask& ask : c.asks) {
    auto fresh = store->IsValid(ask.token);
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(*fresh, ask.fresh) << "token \"" << ask.token << "\"";
  }
  EXPECT_EQ(readFile(), c.after);
  EXPECT_EQ(store->Tokens(), testsupport::SplitLines(c.after));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, TokenFileSave,
    ::testing::Values(
        SaveCase{"FirstTokenOfNewFile", "", {{"t1", true}}, "t1\n"},
        SaveCase{"UsedTokenChangesNothing", "a\nb\n", {{"b", false}}, "a\nb\n"},
        SaveCase{"SameTokenTwice", "", {{"t1", true}, {"t1", false}}, "t1\n"},
        SaveCase{"ThirdTokenAppendedInOrder", "a\nb\n", {{"c", true}}, "a\nb\nc\n"},
        SaveCase{"EmptyTokenOnce", "a\n", {{"", true}, {"", false}}, "a\n\n"},
        SaveCase{
            "CaseAndTrailingSpaceCount", "Tok\n", {{"tok", true}, {"Tok ", true}, {"Tok", false}}, "Tok\ntok\nTok \n"},
        SaveCase{"CrLfRewrittenWithLf", "a\r\nb\r\n", {{"a", false}, {"c", true}}, "a\nb\nc\n"},
        SaveCase{
            "CrLfLongerThanTheNewContent", "first\r\nsecond\r\nthird\r\n", {{"x", true}}, "first\nsecond\nthird\nx\n"},
        SaveCase{"LastLineGetsItsLf", "a\nb", {{"b", false}, {"c", true}}, "a\nb\nc\n"},
        SaveCase{"MixedLineEnds", "a\r\nb\nc", {{"d", true}}, "a\nb\nc\nd\n"},
        SaveCase{"DuplicatesStay", "a\na\n", {{"b", true}}, "a\na\nb\n"},
        SaveCase{"InnerCarriageReturn", "", {{"a\rb", true}, {"a\rb", false}}, "a\rb\n"},
        SaveCase{"LongestToken", "a\n", {{kLongest, true}}, "a\n" + kLongest + "\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// A store made now has its name synced into its directory before any id is recorded in it;
// one that exists costs no sync at all.
TEST_F(TokenFileTest, AStoreFileMadeNowIsSyncedIntoItsDirectory) {
  const std::string dir = std::filesystem::canonical(dir_.path());
  for (bool exists : {false, true}) {
    SCOPED_TRACE(exists);
    testsupport::SyncLog::Paths().clear();
    ASSERT_TRUE(commons::OpenTokenFile(path_, 0600));
    EXPECT_EQ(testsupport::SyncLog::Paths(), exists ? std::vector<std::string>{} : std::vector<std::string>{dir});
  }
}

TEST_F(TokenFileTest, TokensThatCannotBeReadBackAreRefused) {
  writeFile("a\n");
  UniqueFd fd = open();
  auto store = TokenStore::NewTokenStore(fd.get());
  ASSERT_TRUE(store);
  for (const std::string& token : {std::string("b\nc"), std::string("b\r"), std::string("\n"), kTooLong}) {
    for (int ask = 0; ask < 2; ++ask) {
      auto fresh = store->IsValid(token);
      ASSERT_FALSE(fresh);
      EXPECT_EQ(fresh.error().message, "token cannot be stored");
    }
  }
  EXPECT_EQ(readFile(), "a\n");
  EXPECT_EQ(store->Tokens(), std::vector<std::string>{"a"});
}

// A revocation list records its ids in one save: only the fresh ones, each once; none at all
// when one of them could never be read back.
TEST_F(TokenFileTest, RecordAllAddsTheFreshTokensInOneSaveOrNone) {
  writeFile("a\r\nb\n");
  UniqueFd fd = open();
  auto store = TokenStore::NewTokenStore(fd.get());
  ASSERT_TRUE(store);
  auto refused = store->RecordAll({"c", "d\ne"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "token cannot be stored");
  EXPECT_EQ(readFile(), "a\r\nb\n");
  auto recorded = store->RecordAll({"b", "c", "a", "c", "d"});
  ASSERT_TRUE(recorded) << recorded.error().message;
  EXPECT_EQ(*recorded, 2u);
  EXPECT_EQ(readFile(), "a\nb\nc\nd\n");  // CR LF lines rewritten whole, as for one token
  EXPECT_EQ(store->RecordAll({"a", "d"}), 0u);
  EXPECT_EQ(readFile(), "a\nb\nc\nd\n");
}

// The module's store lives for one login; others record tokens meanwhile.
TEST_F(TokenFileTest, SeesTokensThatAnotherStoreRecorded) {
  UniqueFd first = open(), second = open();
  auto early = TokenStore::NewTokenStore(first.get());
  auto late = TokenStore::NewTokenStore(second.get());
  ASSERT_TRUE(early && late);
  ASSERT_EQ(late->IsValid("t1"), true);
  EXPECT_EQ(early->IsValid("t1"), false);
  ASSERT_EQ(early->IsValid("t2"), true);
  EXPECT_EQ(readFile(), "t1\nt2\n");
  EXPECT_EQ(early->Tokens(), (std::vector<std::string>{"t1", "t2"}));
}

TEST_F(TokenFileTest, FailedSaveRejectsTheTokenButKeepsItInMemory) {
  writeFile("a\n");
  UniqueFd readOnly = open(O_RDONLY | O_CLOEXEC);
  auto store = TokenStore::NewTokenStore(readOnly.get());
  ASSERT_TRUE(store);
  auto fresh = store->IsValid("b");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message, "error when saving token store : write " + path_ + ": bad file descriptor");
  EXPECT_EQ(store->IsValid("b"), false);
  EXPECT_EQ(store->Tokens(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(readFile(), "a\n");
}

TEST_F(TokenFileTest, AppendModeIsRefused) {
  UniqueFd fd = open(O_RDWR | O_APPEND | O_CLOEXEC | O_CREAT);
  auto store = TokenStore::NewTokenStore(fd.get());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message, "token store " + path_ + " is open in append mode");
}

TEST_F(TokenFileTest, ReadErrorFailsTheLoad) {
  UniqueFd dir(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto store = TokenStore::NewTokenStore(dir.get());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message, "read " + dir_.path() + ": is a directory");
}

// The token file is world-readable and flock needs only read access: a lock that anyone takes
// on it must not hold a login up.
TEST_F(TokenFileTest, ALockOnTheTokenFileItselfDoesNotHoldLoginsUp) {
  writeFile("a\n");
  UniqueFd mine = open();
  auto store = TokenStore::NewTokenStore(mine.get());
  ASSERT_TRUE(store);
  UniqueFd someoneElse = open(O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(someoneElse.get(), LOCK_EX), 0);
  auto fresh = store->IsValid("b");
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_TRUE(*fresh);
  EXPECT_EQ(readFile(), "a\nb\n");
  struct stat lockFile {};
  ASSERT_EQ(::stat((path_ + ".lock").c_str(), &lockFile), 0);
  EXPECT_EQ(lockFile.st_mode & 07777, 0600u);
}

// A login stuck while it holds the store's lock ends the others with an error, never a wait
// without end, and nothing is written.
TEST_F(TokenFileTest, LockHeldByAnotherLoginFailsWithoutWriting) {
  writeFile("a\n");
  UniqueFd mine = open();
  auto store = TokenStore::NewTokenStore(mine.get());
  ASSERT_TRUE(store);
  UniqueFd other(::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(other.get(), LOCK_SH), 0);
  auto fresh = store->IsValid("b");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message,
            "error when saving token store : flock " + path_ + ".lock: resource temporarily unavailable");
  EXPECT_EQ(readFile(), "a\n");
}

void replaceFile(const std::string& path, const std::string& bytes) {
  const std::string fresh = path + ".new";
  testsupport::WriteFile(fresh, bytes);
  ASSERT_EQ(::rename(fresh.c_str(), path.c_str()), 0);
}

UniqueFd lockFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd || ::flock(fd.get(), LOCK_EX) != 0) throw std::runtime_error("lock " + path);
  return fd;
}

// Loading takes no lock: a login stopped at any point before a stick has shown a valid
// authorization (SIGSTOP from the user who started it) cannot hold the others up.
TEST_F(TokenFileTest, LoadingTakesNoLock) {
  writeFile("a\n");
  UniqueFd held = lockFile(path_ + ".lock");
  UniqueFd fd = open();
  auto store = TokenStore::NewTokenStore(fd.get());
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(store->Tokens(), std::vector<std::string>{"a"});
}

// An editor or a configuration tool puts a new token file in place while a login waits for
// the lock: the login records into the file now at the path, and sees the tokens it holds.
TEST_F(TokenFileTest, TokenFileReplacedUnderAWaitingLogin) {
  writeFile("a\n");
  UniqueFd fd = open();
  UniqueFd old = open(O_RDONLY | O_CLOEXEC);
  auto store = TokenStore::NewTokenStore(fd.get());
  ASSERT_TRUE(store);
  DirWatch opens(dir_.path(), "tokens.lock", IN_OPEN);  // a login goes for the lock
  UniqueFd held = lockFile(path_ + ".lock");
  opens.Drain();
  auto waiting = std::async(std::launch::async, [&] { return store->IsValid("b"); });
  ASSERT_TRUE(opens.Next()) << "the login never went for the lock";
  replaceFile(path_, "a\nc\n");
  held.reset();
  auto recorded = waiting.get();
  ASSERT_TRUE(recorded) << recorded.error().message;
  EXPECT_TRUE(*recorded);
  EXPECT_EQ(readFile(), "a\nc\nb\n");
  EXPECT_EQ(store->IsValid("c"), false);  // recorded by whoever wrote the new file
  EXPECT_EQ(store->IsValid("b"), false);
  EXPECT_EQ(readFile(), "a\nc\nb\n");
  char unread[8] = {};
  EXPECT_EQ(::pread(old.get(), unread, sizeof unread, 0), 2) << "the replaced file was written to";
}

// The lock file replaced while a login waits on the old one: once that lock is let go, the
// waiting login must not count it as held, since a login that came later holds the new one.
TEST_F(TokenFileTest, LockFileReplacedUnderAWaitingLogin) {
  writeFile("a\n");
  UniqueFd fd = open();
  auto store = TokenStore::NewTokenStore(fd.get());
  ASSERT_TRUE(store);
  const std::string lock = path_ + ".lock";
  DirWatch opens(dir_.path(), "tokens.lock", IN_OPEN);  // a login goes for the lock
  UniqueFd first = lockFile(lock);
  opens.Drain();
  auto waiting = std::async(std::launch::async, [&] { return store->IsValid("x"); });
  ASSERT_TRUE(opens.Next()) << "the login never went for the lock";
  replaceFile(lock, "");
  UniqueFd later = lockFile(lock);  // another login, on the new lock file
  opens.Drain();
  first.reset();
  ASSERT_TRUE(opens.Next()) << "the login took the lock of a file that is no longer the lock file";
  writeFile("a\nx\n");  // what the later login records meanwhile
  later.reset();
  EXPECT_EQ(waiting.get(), false);
  EXPECT_EQ(readFile(), "a\nx\n");
}

// A setuid login host (su) runs as root with its caller's group: the token file and its lock,
// made by the first login, must still be root's alone, and files already there keep theirs.
TEST_F(TokenFileTest, FilesMadeUnderACallersGroupAreRoots) {
  if (!testsupport::IsRoot()) SKIP_OR_FAIL_IN_CI("needs root to run with another group");
  constexpr gid_t kCallersGroup = 65534;
  const std::string kept = dir_ / "kept";
  writeFile("");
  ASSERT_EQ(::rename(path_.c_str(), kept.c_str()), 0);
  ASSERT_EQ(::chown(kept.c_str(), 0, kCallersGroup), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setegid(kCallersGroup) != 0) ::_exit(10);
    auto fd = OpenTokenFile(path_, 0644);
    if (!fd) ::_exit(11);
    auto store = TokenStore::NewTokenStore(fd->get());
    if (!store || !store->IsValid("t").value_or(false)) ::_exit(12);
    ::_exit(OpenTokenFile(kept, 0644) ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  for (const std::string& made : {path_, path_ + ".lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_uid, 0u) << made;
    EXPECT_EQ(st.st_gid, 0u) << made;
  }
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, kCallersGroup);
  EXPECT_EQ(readFile(), "t\n");
}

}  // namespace
}  // namespace commons

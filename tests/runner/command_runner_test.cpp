// SPDX-License-Identifier: Apache-2.0
#include "korvel/command_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "commons/util/sys_error.hpp"
#include "korvel/state.hpp"
#include "runner/runner_test_support.hpp"
#include "support/skip.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

using testsupport::LogFilesIn;
using testsupport::ReadFile;
using testsupport::ScopedCwd;
using testsupport::ScopedEnv;
using testsupport::StdoutCapture;
using testsupport::TempDir;
using testsupport::WriteFile;

// Runs runCommand on real programs and checks the error text it returns, the log it writes under
// LOG_DIR and the copy it leaves on the stick. The fixture builds a scratch tree, makes it the
// working directory and points the global state.props at it, so each test starts with its own log
// and stick directories. Later tests change one condition at a time: descriptors, signals, a
// missing or full directory, a writer that outlives the command. Status results are compared as
// text, with "<nil>" for success.
std::string resultText(const commons::Status& result) { return result ? "<nil>" : result.error().message; }

// A scratch tree as the daemon's working directory: "log" as LOG_DIR, "usb" as the stick,
// "bin" on PATH, and programs that cannot be started.
class RunCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto dir : {"log", "usb", "bin", "sub"}) fs::create_directories(root_ / dir);
    WriteFile(root_ / "sub/args.sh", "#!/bin/sh\nfor a; do echo \"$a\"; done\n", 0755);
    WriteFile(root_ / "plain.sh", "#!/bin/sh\necho never\n", 0644);
    WriteFile(root_ / "garbage", "\x01\x02 not a program\n", 0755);
    WriteFile(root_ / "bin/badexec", "\x01\x02 not a program\n", 0755);
    state.props = commons::Config();
    state.props.Set("LOG_DIR", logDir_);
  }

  // The one log file in dir; empty when there is not exactly one.
  static std::string onlyLogIn(const std::string& dir) {
    auto files = LogFilesIn(dir);
    EXPECT_EQ(files.size(), 1u) << "in " << dir;
    // The size is checked again because EXPECT_EQ does not stop the function, and files[0] needs
    // an element.
    return files.size() == 1 ? files[0] : "";
  }

  // Checks that the run left exactly one log and one stick copy, both holding `output`.
  void expectBothLogsHold(const std::string& output) {
    std::string log = onlyLogIn(logDir_);
    std::string copy = onlyLogIn(usbDir_);
    EXPECT_EQ(ReadFile(log), output);
    EXPECT_EQ(ReadFile(copy), output);
  }

  TempDir root_;
  std::string logDir_ = root_ / "log";
  std::string usbDir_ = root_ / "usb";
  State state;  // what the daemon's start-up would hand a session: here LOG_DIR alone
  ScopedCwd cwd_{root_.path()};
  // The last entry is the relative "bin", which is why a program found there is reported as
  // "bin/badexec".
  ScopedEnv path_{"PATH", "/usr/local/bin:/usr/bin:/bin:bin"};
  ScopedEnv mark_{"KORVEL_RUNNER_MARK", "from the daemon"};
};

TEST_F(RunCommandTest, ResultAndOutputOfEachOutcome) {
  struct Case {
    std::string_view name;
    commons::OrvanCommandPayload payload;
    std::string result;
    std::string output;
  };
  const Case cases[] = {
      {"exit status", {"/bin/sh", {"-c", "echo out; exit 3"}}, "exit status 3", "out\n"},
      {"killed", {"sh", {"-c", "echo before; kill -KILL $$; echo after"}}, "signal: killed", "before\n"},
      {"streams interleaved in order written",
       {"sh", {"-c", "printf 1; printf 2 >&2; printf 3; printf 4 >&2; printf 5"}},
       "<nil>",
       "12345"},
      {"silent success", {"true", {}}, "<nil>", ""},
      {"argv[0] as written, environment ours",
       {"sh", {"-c", "echo \"$0:$KORVEL_RUNNER_MARK\""}},
       "<nil>",
       "sh:from the daemon\n"},
      {"relative path from the working directory, args in order",
       {"sub/args.sh", {"a b", "", "c"}},
       "<nil>",
       "a b\n\nc\n"},
      {"empty command", {"", {"ignored"}}, "exec: no command", ""},
      {"not found through PATH",
       {"no such\tprog\"", {}},
       R"(exec: "no such\tprog\"": executable file not found in $PATH)",
       ""},
      {"a name with a slash is not searched", {"./badexec", {}}, "fork/exec ./badexec: no such file or directory", ""},
      {"missing path", {"/nonexistent/prog", {}}, "fork/exec /nonexistent/prog: no such file or directory", ""},
      {"no execute bit", {"./plain.sh", {}}, "fork/exec ./plain.sh: permission denied", ""},
      {"not an executable format", {"./garbage", {}}, "fork/exec ./garbage: exec format error", ""},
      {"path found through PATH is the one reported", {"badexec", {}}, "fork/exec bin/badexec: exec format error", ""},
      {"NUL inside an argument",
       {"/bin/sh", {"-c", std::string("echo a\0b", 8)}},
       "fork/exec /bin/sh: invalid argument",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& dir : {logDir_, usbDir_}) {
      fs::remove_all(dir);
      fs::create_directory(dir);
    }
    EXPECT_EQ(resultText(runCommand(state, c.payload, usbDir_)), c.result);
    expectBothLogsHold(c.output);
  }
}

TEST_F(RunCommandTest, CoreDumpIsNamed) {
  // The core lands in the working directory only with a plain file pattern.
  std::string pattern = ReadFile("/proc/sys/kernel/core_pattern");
  if (pattern.starts_with('|') || pattern.find('/') != std::string::npos)
    GTEST_SKIP() << "core_pattern " << pattern << " does not write a core into the working directory";
  auto result = runCommand(state, {"sh", {"-c", "ulimit -c unlimited; kill -QUIT $$"}}, usbDir_);
  EXPECT_EQ(resultText(result), "signal: quit (core dumped)");
}

TEST_F(RunCommandTest, ChildHoldsOnlyNullInputAndTheLog) {
  // Deliberately inheritable: only closing in the child keeps it out.
  int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 3);
  const commons::OrvanCommandPayload listFds{
      "sh", {"-c", "ls /proc/$$/fd; readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2"}};
  // Without a standard input of our own the log is opened as descriptor 0, where the
  // child's input must go too.
  for (bool withoutStdin : {false, true}) {
    SCOPED_TRACE(withoutStdin ? "daemon without standard input" : "daemon with its usual descriptors");
    for (const auto& file : LogFilesIn(logDir_)) fs::remove(file);
    int savedStdin = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    if (withoutStdin) ::close(STDIN_FILENO);
    auto result = runCommand(state, listFds, usbDir_);
    ::dup2(savedStdin, STDIN_FILENO);
    ::close(savedStdin);

    EXPECT_EQ(resultText(result), "<nil>");
    std::string log = onlyLogIn(logDir_);
    EXPECT_EQ(ReadFile(log), "0\n1\n2\n/dev/null\n" + log + "\n" + log + "\n");
  }
  ::close(leak);
}

TEST_F(RunCommandTest, ChildStartsWithDefaultSignalsAndEmptyMask) {
  sigset_t blocked;
  sigset_t oldMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &blocked, &oldMask), 0);
  struct sigaction ignore {};
  struct sigaction oldTerm {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGTERM, &ignore, &oldTerm), 0);

  auto result = runCommand(state, {"sh", {"-c", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status"}}, usbDir_);

  sigaction(SIGTERM, &oldTerm, nullptr);
  sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  EXPECT_EQ(resultText(result), "<nil>");
  std::smatch masks;
  std::string log = ReadFile(onlyLogIn(logDir_));
  ASSERT_TRUE(std::regex_match(log, masks, std::regex("SigBlk:\t([0-9a-f]+)\nSigIgn:\t([0-9a-f]+)\n"))) << log;
  EXPECT_EQ(std::stoull(masks[1], nullptr, 16), 0u);
  // The C library's posix_spawn leaves its two internal signals (32 and 33) ignored; the
  // library in the started program installs its own handlers for them again.
  constexpr unsigned long long kLibcInternal = (1ull << 31) | (1ull << 32);
  EXPECT_EQ(std::stoull(masks[2], nullptr, 16) & ~kLibcInternal, 0u);
}

TEST_F(RunCommandTest, OutputLargerThanAnyBufferIsCopiedWhole) {
  std::string expected;
  for (int i = 1; i <= 800000; ++i) expected += std::to_string(i) + "\n";
  ASSERT_GT(expected.size(), 5'000'000u);
  EXPECT_EQ(resultText(runCommand(state, {"seq", {"1", "800000"}}, usbDir_)), "<nil>");
  expectBothLogsHold(expected);
}

TEST_F(RunCommandTest, LogDirAbsentUsesDefaultAndSaysSo) {
  if (fs::exists("/var/log/korvel")) GTEST_SKIP() << "/var/log/korvel exists; not writing into it";
  state.props = commons::Config();
  StdoutCapture capture;
  auto result = runCommand(state, {"touch", {"started"}}, usbDir_);
  std::string logged = capture.Finish();

  EXPECT_EQ(logged, "Log Dir not set, use default instead\n");
  EXPECT_TRUE(std::regex_match(
      resultText(result), std::regex(R"(open /var/log/korvel/log_command\.[0-9]+\.log: no such file or directory)")))
      << resultText(result);
  EXPECT_FALSE(fs::exists(root_ / "started"));
}

TEST_F(RunCommandTest, EmptyLogDirMeansTemporaryDir) {
  fs::create_directory(root_ / "tmp");
  ScopedEnv tmpdir("TMPDIR", root_ / "tmp");
  state.props.Set("LOG_DIR", "");
  StdoutCapture capture;
  EXPECT_EQ(resultText(runCommand(state, {"echo", {"hi"}}, usbDir_)), "<nil>");
  EXPECT_EQ(capture.Finish(), "");
  EXPECT_EQ(ReadFile(onlyLogIn(root_ / "tmp")), "hi\n");
}

TEST_F(RunCommandTest, EmptyLogDirWithoutTmpdirMeansSlashTmp) {
  ScopedEnv tmpdir("TMPDIR", "");
  state.props.Set("LOG_DIR", "");
  auto before = LogFilesIn("/tmp");
  ASSERT_EQ(resultText(runCommand(state, {"echo", {"in slash tmp", root_.path()}}, usbDir_)), "<nil>");
  std::vector<std::string> ours;
  for (const auto& file : LogFilesIn("/tmp")) {
    if (testsupport::ReadFileIfAny(file) == "in slash tmp " + root_.path() + "\n") ours.push_back(file);
  }
  ASSERT_EQ(ours.size(), 1u);
  fs::remove(ours[0]);
}

TEST_F(RunCommandTest, MissingLogDirStartsNothing) {
  for (const auto& dir : {root_ / "missing", root_ / "missing/"}) {
    SCOPED_TRACE(dir);
    state.props.Set("LOG_DIR", dir);
    auto result = runCommand(state, {"touch", {"started"}}, usbDir_);
    std::regex expected("open " + root_.path() + R"(/missing/log_command\.[0-9]+\.log: no such file or directory)");
    EXPECT_TRUE(std::regex_match(resultText(result), expected)) << resultText(result);
    EXPECT_FALSE(fs::exists(root_ / "started"));
    EXPECT_TRUE(LogFilesIn(usbDir_).empty());
  }
}

TEST_F(RunCommandTest, MissingStickDirReplacesTheRunsResult) {
  auto result = runCommand(state, {"sh", {"-c", "echo ran; exit 3"}}, root_ / "gone/");
  std::regex expected("open " + root_.path() + R"(/gone/log_command\.[0-9]+\.log: no such file or directory)");
  EXPECT_TRUE(std::regex_match(resultText(result), expected)) << resultText(result);
  EXPECT_EQ(ReadFile(onlyLogIn(logDir_)), "ran\n");
}

// A stick that is full: a tiny tmpfs mounted on the stick directory.
class FullStickTest : public RunCommandTest {
 protected:
  void SetUp() override {
    RunCommandTest::SetUp();
    if (::mount("tmpfs", usbDir_.c_str(), "tmpfs", 0, "size=64k") != 0)
      SKIP_OR_FAIL_IN_CI("cannot mount a tmpfs here (needs root): " + commons::ErrnoText(errno));
    // Set only after the mount has succeeded, so that TearDown does not unmount something it never
    // mounted.
    mounted_ = true;
  }
  void TearDown() override {
    // The tmpfs has to be detached before the base class's members go, since root_ contains the
    // mount point.
    if (mounted_) ::umount2(usbDir_.c_str(), MNT_DETACH);
    RunCommandTest::TearDown();
  }
  bool mounted_ = false;
};

TEST_F(FullStickTest, CopyErrorOnlyWhenTheRunSucceeded) {
  struct Case {
    std::string_view script;
    std::string result;  // a regex
  };
  const Case cases[] = {
      {"seq 1 100000", R"(write .*/usb/log_command\.[0-9]+\.log: no space left on device)"},
      {"seq 1 100000; exit 3", "exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    for (const auto& file : LogFilesIn(usbDir_)) fs::remove(file);
    auto result = runCommand(state, {"sh", {"-c", std::string(c.script)}}, usbDir_);
    EXPECT_TRUE(std::regex_match(resultText(result), std::regex(c.result))) << resultText(result);
    EXPECT_EQ(LogFilesIn(usbDir_).size(), 1u);
  }
}

// Whether text is "start\n" and then any number of "late\n": std::regex would recurse once a
// repetition and overflow the stack on the long log of a loaded machine.
bool startThenLateLines(std::string_view text) {
  // "start\nlate\nlate\n" shrinks to nothing and passes; "start\nla" leaves "la" and fails.
  if (!text.starts_with("start\n")) return false;
  text.remove_prefix(6);
  while (text.starts_with("late\n")) text.remove_prefix(5);
  return text.empty();
}

// Makes the orphans of the command our children, so that the test can end and reap them.
class ScopedSubreaper {
 public:
  ScopedSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ScopedSubreaper(const ScopedSubreaper&) = delete;
  ScopedSubreaper& operator=(const ScopedSubreaper&) = delete;
  ~ScopedSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST_F(RunCommandTest, BackgroundWriterNeitherMovesNorCorruptsTheCopy) {
  ScopedSubreaper subreaper;
  auto result =
      runCommand(state, {"sh", {"-c", "echo start; (while :; do echo late; done) & echo $! > writer.pid"}}, usbDir_);
  pid_t writer = std::stoi(ReadFile(root_ / "writer.pid"));
  std::string copy = ReadFile(onlyLogIn(usbDir_));
  ::kill(writer, SIGKILL);
  ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);

  EXPECT_EQ(resultText(result), "<nil>");
  std::string log = ReadFile(onlyLogIn(logDir_));
  EXPECT_TRUE(startThenLateLines(log)) << log.substr(0, 64);
  EXPECT_TRUE(copy.starts_with("start\n")) << copy.substr(0, 64);
  EXPECT_EQ(log.substr(0, copy.size()), copy);
}

}  // namespace
}  // namespace korvel

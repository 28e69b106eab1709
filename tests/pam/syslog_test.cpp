// SPDX-License-Identifier: Apache-2.0
// The log channels' own work: the record form, escaping, and standard output in a host that
// may have its standard output closed.
#include "pam-tovra/syslog.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <string>

#include "sandbox.hpp"
#include "support/escape_cases.hpp"

namespace tovra {
namespace {

std::tm at(int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = 124;
  t.tm_mon = month;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

struct RecordCase {
  Severity severity;
  std::tm time;
  pid_t pid;
  std::string message;
  std::string record;
};

TEST(SysLogRecord, PriorityTimestampTagPidAndOneLineFeed) {
  const RecordCase cases[] = {
      {Severity::Info, at(2, 5, 7, 8, 9), 42, "hello", "<38>Mar  5 07:08:09 pam-tovra[42]: hello\n"},
      {Severity::Warn, at(11, 25, 23, 59, 59), 1, "w", "<36>Dec 25 23:59:59 pam-tovra[1]: w\n"},
      {Severity::Err, at(0, 1, 0, 0, 0), 7, "ends\n", "<35>Jan  1 00:00:00 pam-tovra[7]: ends\n"},
      {Severity::Crit, at(5, 30, 12, 0, 1), 65536, "", "<34>Jun 30 12:00:01 pam-tovra[65536]: \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildRecord(c.severity, c.time, c.pid, c.message), c.record);
  }
}

TEST(SysLogRecord, ControlCharactersCannotStartALineOfTheirOwn) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb", "a\\x0ab"},
      {"forged\r\n<34>Jan  1 00:00:00 pam-tovra[1]: Auth success",
       "forged\\x0d\\x0a<34>Jan  1 00:00:00 pam-tovra[1]: Auth success"},
      {"tab\there\x1b[2J\x7f", "tab\\x09here\\x1b[2J\\x7f"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"kept at the end\n", "kept at the end\n"},
      {"\n\n", "\\x0a\n"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \\xff"},  // a byte that is no UTF-8 is escaped too
  };
  for (const auto& [message, escaped] : cases) {
    EXPECT_EQ(EscapeControlChars(message), escaped);
  }
}

// Points standard output at a pipe for the life of the object.
class StdOutToPipe {
 public:
  StdOutToPipe() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    if (saved_ < 0 || ::pipe2(pipe_.data(), O_CLOEXEC) != 0 || ::dup2(pipe_[1], STDOUT_FILENO) < 0)
      throw std::runtime_error("cannot redirect standard output");
    ::close(pipe_[1]);
  }
  ~StdOutToPipe() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    if (pipe_[0] >= 0) ::close(pipe_[0]);
  }
  std::string Take() {
    ::dup2(saved_, STDOUT_FILENO);  // the write end's last copy goes: the read sees the end
    std::string text;
    std::array<char, 256> buffer;
    for (ssize_t n; (n = ::read(pipe_[0], buffer.data(), buffer.size())) > 0;) text.append(buffer.data(), n);
    return text;
  }
  void CloseReader() {
    ::close(pipe_[0]);
    pipe_[0] = -1;
  }

 private:
  int saved_ = -1;
  std::array<int, 2> pipe_{-1, -1};
};

TEST(StdOutLog, OneEscapedLineAtOnce) {
  StdOutToPipe out;
  StdOutLog("%s", "forged\nAuth OK");
  StdOutLog("Auth %s", "Error");
  EXPECT_EQ(out.Take(), "forged\\x0aAuth OK\nAuth Error\n");
}

// Both channels as the host sees them: the records that reach the logger and the lines on
// standard output, for every class of the escaping table.
TEST(LogChannels, EscapeEachClassOfTheTable) {
  if (!testsupport::IsRoot()) SKIP_OR_FAIL_IN_CI(testsupport::kNeedsRoot);
  testsupport::Sandbox sandbox;
  const auto& cases = testsupport::EscapeCases();
  const testsupport::Outcome outcome = sandbox.Run([&cases] {
    for (const auto& c : cases) {
      SysLogErr("%s", c.text);
      StdOutLog("%s", c.text);
    }
    return std::string();
  });
  std::vector<std::pair<int, std::string>> records;
  std::string out;
  for (const auto& c : cases) {
    records.emplace_back(testsupport::kErr, c.hexSpelling);
    out += c.hexSpelling + "\n";
  }
  EXPECT_EQ(outcome.records, testsupport::RecordsOf(outcome.pid, records));
  EXPECT_EQ(outcome.out, out);
}

int sigpipeCount = 0;
void countSigpipe(int) { ++sigpipeCount; }

// su and sudo keep the caller's standard output: if the caller has gone, our line must
// neither kill the host nor reach the host's own SIGPIPE handler.
TEST(StdOutLog, ClosedReaderRaisesNoSigpipeAndLeavesTheMaskAlone) {
  struct sigaction counting {
  }, previous{};
  counting.sa_handler = countSigpipe;
  ASSERT_EQ(::sigaction(SIGPIPE, &counting, &previous), 0);
  sigset_t maskBefore, maskAfter, pending;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore);
  sigpipeCount = 0;
  {
    StdOutToPipe out;
    out.CloseReader();
    StdOutLog("nobody reads this");
  }
  ::pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter);
  ::sigpending(&pending);
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(sigpipeCount, 0);
  EXPECT_FALSE(::sigismember(&pending, SIGPIPE));
  EXPECT_EQ(::sigismember(&maskAfter, SIGPIPE), ::sigismember(&maskBefore, SIGPIPE));
}

}  // namespace
}  // namespace tovra

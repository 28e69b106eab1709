// SPDX-License-Identifier: Apache-2.0
// A stop of the daemon while a command runs: the command and whatever it started end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "korvel/cancel_token.hpp"
#include "korvel/process_spawn.hpp"
#include "support/dir_watch.hpp"
#include "support/test_support.hpp"

namespace korvel {
namespace {

using testsupport::DirWatch;
using testsupport::ReadFileIfAny;
using testsupport::TempDir;

// Gone, or a zombie left for init to reap: either way it runs no more. The signal reaches the
// child when the command has already been reaped, so its end is awaited (a pidfd becomes
// readable once the process has ended), up to a bound.
bool runsNoMore(const std::string& pid) {
  commons::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, std::atoi(pid.c_str()), 0)));
  if (!process) return errno == ESRCH;
  pollfd ended{process.get(), POLLIN, 0};
  return ::poll(&ended, 1, 10000) == 1;
}

struct StopCase {
  const char* name;
  std::string script;  // writes the pid of a child it started to "$1", then waits
  const char* result;
};

TEST(RunProcessStop, EndsTheCommandAndWhatItStarted) {
  const StopCase cases[] = {
      {"ends on SIGTERM", "sleep 100 & echo $! >\"$1\"; wait", "signal: terminated"},
      {"ignores SIGTERM, so SIGKILL after the grace",
       "trap '' TERM; sleep 100 & echo $! >\"$1\"; while :; do wait; done", "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string pidFile = dir / "child";
    commons::UniqueFd out(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(out);
    CancelToken stop;
    DirWatch written(dir.path(), "child", IN_CLOSE_WRITE);
    auto stopper = std::async(std::launch::async, [&] {
      if (written.Next()) stop.Cancel();
    });
    const commons::Status result = runProcess("/bin/sh", {"sh", "-c", c.script, "sh", pidFile}, out.get(), stop.Fd());
    stopper.get();
    ASSERT_TRUE(stop.Cancelled()) << "the command never started its child";
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.result);
    const std::string child = ReadFileIfAny(pidFile).value_or("?");
    EXPECT_TRUE(runsNoMore(child.substr(0, child.find('\n')))) << "the command's child runs on";
  }
}

TEST(RunProcessStop, AProgramThatEndsFirstIsNotSignalled) {
  CancelToken stop;
  TempDir dir;
  commons::UniqueFd out(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_TRUE(runProcess("/bin/true", {"true"}, out.get(), stop.Fd()));
  EXPECT_FALSE(stop.Cancelled());
}

}  // namespace
}  // namespace korvel

// SPDX-License-Identifier: Apache-2.0
// A command started in a cgroup of its own (clone3 into the cgroup, the spawn's set-up done by
// hand) and that cgroup ended with what the command left. On a cgroup2 hierarchy mounted for
// the test, as root; the VM's scenarios show the daemon's use of it.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "korvel/cgroup.hpp"
#include "korvel/process_spawn.hpp"
#include "support/skip.hpp"
#include "support/test_support.hpp"

namespace korvel {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

class CommandCgroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::IsRoot()) SKIP_OR_FAIL_IN_CI("needs root to mount cgroup2 and make cgroups");
    hierarchy_ = std::make_unique<TempDir>();
    if (::mount("cgroup2", hierarchy_->path().c_str(), "cgroup2", 0, nullptr) != 0)
      GTEST_SKIP() << "this kernel mounts no cgroup2 here: " << std::strerror(errno);
    mounted_ = true;
    parent_ = *hierarchy_ / ("korvel-test-" + std::to_string(::getpid()));
    ASSERT_EQ(::mkdir(parent_.c_str(), 0700), 0) << std::strerror(errno);
  }
  void TearDown() override {
    if (!parent_.empty()) ::rmdir(parent_.c_str());
    if (mounted_) ::umount2(hierarchy_->path().c_str(), MNT_DETACH);
  }

  commons::Status run(const CommandCgroup& cgroup, const std::string& script) {
    out_ = commons::UniqueFd(::open((scratch_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    return runProcess("/bin/sh", {"sh", "-c", script}, out_.get(), -1, cgroup.Fd());
  }
  std::string output() const { return ReadFile(scratch_ / "out"); }

  std::unique_ptr<TempDir> hierarchy_;
  bool mounted_ = false;
  std::string parent_;
  TempDir scratch_;
  commons::UniqueFd out_;
};

// The same start as without a cgroup: both streams into the log, /dev/null as input, nothing
// else of ours open, the exit described alike; and the cgroup its own from the first instant.
TEST_F(CommandCgroupTest, TheCommandStartsInItsCgroupAsItWouldWithout) {
  auto cgroup = CommandCgroup::Make(parent_);
  ASSERT_TRUE(cgroup) << cgroup.error().message;
  const std::string relative = cgroup->Path().substr(hierarchy_->path().size());
  EXPECT_TRUE(run(*cgroup, "grep ^0:: /proc/self/cgroup; echo err >&2; ls /proc/self/fd; read x || echo eof"));
  EXPECT_EQ(output(), "0::" + relative + "\nerr\n0\n1\n2\n3\neof\n");
  const commons::Status failed = run(*cgroup, "kill -TERM $$");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "signal: terminated");
  const commons::Status missing = runProcess("/no/such/program", {"program"}, out_.get(), -1, cgroup->Fd());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "fork/exec /no/such/program: no such file or directory");
  EXPECT_TRUE(cgroup->End());
  EXPECT_FALSE(std::filesystem::exists(cgroup->Path()));
}

bool runsNoMore(pid_t pid) {
  commons::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process) return errno == ESRCH;
  pollfd ended{process.get(), POLLIN, 0};
  return ::poll(&ended, 1, 0) == 1;
}

TEST_F(CommandCgroupTest, EndingItEndsWhatTheCommandLeftBehind) {
  auto cgroup = CommandCgroup::Make(parent_);
  ASSERT_TRUE(cgroup) << cgroup.error().message;
  const std::string path = cgroup->Path();
  ASSERT_TRUE(run(*cgroup, "setsid sleep 1000 </dev/null >/dev/null 2>&1 & echo $!"));
  const pid_t left = std::atoi(output().c_str());
  ASSERT_GT(left, 0);
  EXPECT_FALSE(runsNoMore(left)) << "the leftover is gone before its cgroup ends";
  EXPECT_TRUE(cgroup->End());
  EXPECT_TRUE(runsNoMore(left));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// What an earlier run left (the daemon killed mid-command, without a service manager).
TEST_F(CommandCgroupTest, LeftCgroupsOfAnEarlierRunAreEnded) {
  pid_t left = 0;
  {
    auto cgroup = CommandCgroup::Make(parent_);
    ASSERT_TRUE(cgroup) << cgroup.error().message;
    ASSERT_TRUE(run(*cgroup, "setsid sleep 1000 </dev/null >/dev/null 2>&1 & echo $!"));
    left = std::atoi(output().c_str());
    // As a killed daemon leaves it: the cgroup and its process stay.
    ASSERT_EQ(::mkdir((parent_ + "/command-999").c_str(), 0700), 0);
    const std::string procs = parent_ + "/command-999/cgroup.procs";
    testsupport::WriteFile(procs, std::to_string(left));
  }
  EXPECT_TRUE(std::filesystem::exists(parent_ + "/command-999"));
  EXPECT_FALSE(runsNoMore(left));
  RemoveLeftCommandCgroups(parent_);
  EXPECT_TRUE(runsNoMore(left));
  EXPECT_FALSE(std::filesystem::exists(parent_ + "/command-999"));
}

}  // namespace
}  // namespace korvel

// SPDX-License-Identifier: Apache-2.0
// The run's logs reach the device before the run ends: the binary is linked with --wrap=fsync,
// and every fsync is seen here by the path of its descriptor, and can be made to fail.
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commons/config/config.hpp"
#include "korvel/command_runner.hpp"
#include "korvel/state.hpp"
#include "runner/runner_test_support.hpp"

namespace {

std::vector<std::string> synced;  // the paths of every fsync since the spy was reset
std::string failUnder;            // fsync fails with EIO for the paths that start with it

std::string pathOf(int fd) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

}  // namespace

extern "C" int __real_fsync(int fd);
extern "C" int __wrap_fsync(int fd) {
  std::string path = pathOf(fd);
  synced.push_back(path);
  if (!failUnder.empty() && path.starts_with(failUnder)) {
    errno = EIO;
    return -1;
  }
  return __real_fsync(fd);
}

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testsupport::LogFilesIn;
using testsupport::ReadFile;
using testsupport::StdoutCapture;
using testsupport::TempDir;

class LogSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(logDir_);
    fs::create_directories(usbDir_);
    state.props = commons::Config();
    state.props.Set("LOG_DIR", logDir_);
    synced.clear();
    failUnder.clear();
  }
  void TearDown() override { failUnder.clear(); }

  TempDir root_;
  std::string logDir_ = fs::canonical(root_.path()) / "log";
  std::string usbDir_ = fs::canonical(root_.path()) / "usb";
  State state;
};

TEST_F(LogSyncTest, LogAndCopyAreSyncedEachWithItsDirectory) {
  StdoutCapture capture;
  ASSERT_TRUE(runCommand(state, {"/bin/echo", {"kept"}}, usbDir_));
  EXPECT_EQ(capture.Finish(), "");
  auto logs = LogFilesIn(logDir_);
  auto copies = LogFilesIn(usbDir_);
  ASSERT_EQ(logs.size(), 1u);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(synced, (std::vector<std::string>{logs[0], logDir_, copies[0], usbDir_}));
}

TEST_F(LogSyncTest, FailedSyncIsALineOfItsOwnAndCostsNothingElse) {
  for (const std::string& where : {logDir_, usbDir_}) {
    SCOPED_TRACE(where);
    for (const auto& dir : {logDir_, usbDir_})
      for (const auto& file : LogFilesIn(dir)) fs::remove(file);
    failUnder = where;
    StdoutCapture capture;
    auto result = runCommand(state, {"/bin/echo", {"kept"}}, usbDir_);
    std::string logged = capture.Finish();
    failUnder.clear();
    auto failed = LogFilesIn(where);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(logged, "Error during sync : fsync " + failed[0] + ": input/output error\n");
    EXPECT_TRUE(result) << result.error().message;
    EXPECT_EQ(ReadFile(LogFilesIn(logDir_).at(0)), "kept\n");
    EXPECT_EQ(ReadFile(LogFilesIn(usbDir_).at(0)), "kept\n");
  }
}

}  // namespace
}  // namespace korvel

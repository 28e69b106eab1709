// SPDX-License-Identifier: Apache-2.0
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "commons/crypto/public_key.hpp"
#include "commons/mount/mount.hpp"
#include "daemon_test_support.hpp"
#include "korvel/device_session.hpp"
#include "korvel/dir_listing.hpp"
#include "korvel/state.hpp"
#include "korvel/udev.hpp"

namespace korvel {
namespace {

using ::testing::ElementsAreArray;
using ::testing::Matcher;
using ::testing::StartsWith;
using namespace testsupport;

struct StickEntry {
  enum Kind { File, Directory, Link, Fifo } kind;
  std::string name;
  std::string content;  // a file's text, a link's target
};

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
  for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}")) text.replace(at, 6, root);
  return text;
}

Matcher<std::string> lineMatcher(const std::string& expected, const std::string& root) {
  std::string text = withRoot(expected, root);
  if (!text.empty() && text.back() == '*') return StartsWith(text.substr(0, text.size() - 1));
  return text;
}

void arrange(const std::string& root, const std::vector<StickEntry>& entries) {
  for (const StickEntry& e : entries) {
    const std::string path = root + "/" + e.name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    switch (e.kind) {
      case StickEntry::File: WriteFile(path, e.content); break;
      case StickEntry::Directory: std::filesystem::create_directories(path); break;
      case StickEntry::Link: std::filesystem::create_symlink(e.content, path); break;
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
    state.publicKey = *key;
    std::filesystem::create_directory(*suiteDir_ / "logs");
    state.props = commons::Config();
    state.props.Set("LOG_DIR", *suiteDir_ / "logs");
  }
  static void TearDownTestSuite() {
    state = State();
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
    commons::Status result = parseDirToFindJson(root);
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
};

constexpr const char* kRunsEcho = R"({"command":"/bin/sh","args":["-c","echo from-stick"]})";

TEST_F(SearchTest, WalksTheTopDirectoryInByteOrderUpToTheEnvelope) {
  const SearchCase cases[] = {
      {"AllEntriesSortedByBytes",
       {{StickEntry::File, "b", ""}, {StickEntry::File, "a", ""}, {StickEntry::File, ".hidden", ""},
        {StickEntry::File, "1x", ""}, {StickEntry::File, "Zed", ""}, {StickEntry::File, "\xc3\xa9t\xc3\xa9", ""},
        {StickEntry::Directory, "sub", ""}},
       {"walk {root}/.hidden", "walk {root}/1x", "walk {root}/Zed", "walk {root}/a", "walk {root}/b",
        "walk {root}/sub", "walk {root}/\xc3\xa9t\xc3\xa9"},
       std::nullopt},
      // Each of these would log "err : ..." if it were taken for the envelope.
      {"OnlyAFileNamedExactlyCommandJson",
       {{StickEntry::File, "COMMAND.JSON", "{"}, {StickEntry::File, "Command.json", "{"},
        {StickEntry::Directory, "command.json", ""}, {StickEntry::File, "command.json/command.json", "{"},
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
  tampered.replace(tampered.find("from-stick"), 10, "from-thief");
  WriteFile(hostFile("host-envelope.json"), signedEnvelope(kRunsEcho));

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
      {"NullDocumentIsNoEnvelope", {{StickEntry::File, "command.json", "null"}}, {"walk {root}/command.json"}, std::nullopt},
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

TEST_F(SearchTest, CommandLogIsCopiedIntoTheSearchedDirectory) {
  TempDir stick;
  WriteFile(stick / "command.json", signedEnvelope(kRunsEcho));
  StdoutCapture capture;
  ASSERT_TRUE(parseDirToFindJson(stick.path()));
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
  commons::Status result = parseDirToFindJson(root);
  EXPECT_THAT(capture.Lines(), ::testing::ElementsAre("parse " + root, "Error reading dir " + root));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "open " + root + ": no such file or directory");
}

TEST(ListDirectory, RefusesMoreEntriesThanItsBound) {
  TempDir dir;
  for (const char* name : {"c", "a", "b"}) WriteFile(dir / name, "");
  auto listed = ListDirectory(dir.path(), 3);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->size(), 3u);

  WriteFile(dir / "d", "");
  auto tooMany = ListDirectory(dir.path(), 3);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message, "readdir " + dir.path() + ": more than 3 entries");
}

// handleAddUsb with a real libudev device of this host; its node, /dev/null, is no partition,
// so the mount fails here as it would for a stick without a FAT file system.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    udev_.reset(udev_new());
    if (udev_) device_.reset(udev_device_new_from_subsystem_sysname(udev_.get(), "mem", "null"));
    if (!device_) GTEST_SKIP() << "libudev sees no /sys/class/mem/null on this host";
    ASSERT_FALSE(std::filesystem::exists(mountPath_)) << mountPath_ << " is left over from elsewhere";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(mountPath_, ignored);
  }

  std::vector<std::string> runSession() {
    StdoutCapture capture;
    handleAddUsb(*device_);
    return capture.Lines();
  }

  std::vector<std::string> sessionStart() const {
    const std::string pid = std::to_string(::getpid());
    return {"PId " + pid + " : " + pid, "MPath " + mountPath_};
  }

  UdevPtr udev_;
  UdevDevicePtr device_;
  const std::string mountPath_ = MountPath();
};

TEST_F(SessionTest, MountPathIsNamedAfterTheProcess) {
  EXPECT_EQ(mountPath_, "/tmp/usb" + std::to_string(::getpid()));
}

TEST_F(SessionTest, ExistingMountDirectoryIsReportedAndLeftUntouched) {
  ASSERT_EQ(::mkdir(mountPath_.c_str(), 0700), 0);
  WriteFile(mountPath_ + "/mine", "kept");

  std::vector<std::string> expected = sessionStart();
  expected.push_back("Error during mkdir mkdir " + mountPath_ + ": file exists ");
  EXPECT_THAT(runSession(), ElementsAreArray(expected));
  EXPECT_EQ(ReadFile(mountPath_ + "/mine"), "kept");
}

int expectedMountErrno() {
  if (!IsRoot()) return EPERM;
  return KernelHasFileSystem("vfat") ? ENOTBLK : ENODEV;
}

TEST_F(SessionTest, FailedMountRemovesTheDirectoryAndUnmountsNothing) {
  std::vector<std::string> expected = sessionStart();
  expected.push_back("About to mount /dev/null into " + mountPath_);
  // The session's words around Mount's own error text.
  expected.push_back("Error during mount : error during mount : " + std::to_string(expectedMountErrno()));
  EXPECT_THAT(runSession(), ElementsAreArray(expected));
  EXPECT_FALSE(std::filesystem::exists(mountPath_));
}

// The mount errors the session reports, as this kernel gives them.
struct MountCase {
  const char* name;
  enum Needs { Nothing, RootWithoutFat, Root } needs;
  bool dropPrivileges;
  std::function<commons::Status(const TempDir&)> call;
  const char* expected;
};

void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }

class MountErrorTest : public ::testing::TestWithParam<MountCase> {};

TEST_P(MountErrorTest, ReportsTheErrno) {
  const MountCase& c = GetParam();
  if (c.needs != MountCase::Nothing && !IsRoot()) SKIP_OR_FAIL_IN_CI("needs root");
  if (c.needs == MountCase::RootWithoutFat && KernelHasFileSystem("vfat")) {
    GTEST_SKIP() << "this kernel can mount FAT, so no FAT-less mount error to see";
  }
  TempDir dir;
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
    ::testing::Values(
        MountCase{"MissingTarget", MountCase::Nothing, false,
                  [](const TempDir& d) { return commons::Mount("/dev/null", d / "missing"); },
                  "error during mount : 2"},
        MountCase{"NoFatOnThisKernel", MountCase::RootWithoutFat, false,
                  [](const TempDir& d) { return commons::Mount("/dev/null", d.path()); }, "error during mount : 19"},
        MountCase{"WithoutPrivilege", MountCase::Nothing, true,
                  [](const TempDir& d) { return commons::Mount("/dev/null", d.path()); }, "error during mount : 1"},
        MountCase{"UnmountWhatIsNoMountPoint", MountCase::Root, false,
                  [](const TempDir& d) { return commons::UMount(d.path()); }, "error during unmount : 22"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace korvel

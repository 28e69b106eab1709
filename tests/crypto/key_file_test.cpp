// SPDX-License-Identifier: Apache-2.0
// The rules for the files keys come from, on real files, directories, owners and links: the
// key file and every directory on its way, as written and as resolved, and the keyring's.
#include "commons/crypto/key_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "commons/verdict/keyring.hpp"
#include "support/skip.hpp"
#include "support/test_support.hpp"

namespace commons {
namespace {

using namespace testsupport;
namespace fs = std::filesystem;

constexpr uid_t kSomeoneElse = 65534;

class KeyFileRules : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) SKIP_OR_FAIL_IN_CI("the rules name root as the owner: needs root to make files of others");
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    fs::create_directory(dir());
    WriteFile(key(), "-----BEGIN PUBLIC KEY-----\n", 0644);
  }
  std::string dir() const { return tmp_ / "korvel"; }
  std::string key() const { return dir() + "/public.pem"; }
  // The error of opening path, "" when it opens.
  static std::string opened(const std::string& path) {
    auto file = OpenKeyFile(path);
    if (file) return "";
    EXPECT_EQ(IsKeyFileRefusal(file.error()), file.error().message.find(" refused : ") != std::string::npos);
    return file.error().message;
  }
  TempDir tmp_{"key-file-test"};
};

TEST_F(KeyFileRules, TheKeyFileAndEveryDirectoryAboveItAreRootsAndWritableByRootAlone) {
  const std::string refusal = "Public key " + key() + " refused : ";
  const struct {
    const char* name;
    std::function<int(const std::string& dir, const std::string& key)> make;  // 0 once made
    std::string error;  // with {dir} for the key's directory; "" when it opens
  } rows[] = {
      {"root's, 0644", [](auto&, auto&) { return 0; }, ""},
      {"root's, 0600", [](auto&, auto& k) { return ::chmod(k.c_str(), 0600); }, ""},
      {"someone else's", [](auto&, auto& k) { return ::chown(k.c_str(), kSomeoneElse, 0); }, "not owned by root"},
      {"group-writable", [](auto&, auto& k) { return ::chmod(k.c_str(), 0664); }, "writable by group or others"},
      {"writable by others", [](auto&, auto& k) { return ::chmod(k.c_str(), 0646); }, "writable by group or others"},
      {"in someone else's directory", [](auto& d, auto&) { return ::chown(d.c_str(), kSomeoneElse, 0); },
       "directory {dir} not owned by root"},
      {"in a group-writable directory", [](auto& d, auto&) { return ::chmod(d.c_str(), 0775); },
       "directory {dir} writable by group or others"},
      {"in a directory writable by all", [](auto& d, auto&) { return ::chmod(d.c_str(), 0777); },
       "directory {dir} writable by group or others"},
      {"in a sticky directory of root's, as /tmp", [](auto& d, auto&) { return ::chmod(d.c_str(), 01777); }, ""},
      {"in someone else's sticky directory",
       [](auto& d, auto&) { return ::chmod(d.c_str(), 01777) | ::chown(d.c_str(), kSomeoneElse, 0); },
       "directory {dir} not owned by root"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(::chown(dir().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
    ASSERT_EQ(::chown(key().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(key().c_str(), 0644), 0);
    ASSERT_EQ(row.make(dir(), key()), 0);
    std::string error = row.error;
    if (const auto at = error.find("{dir}"); at != std::string::npos) error.replace(at, 5, dir());
    EXPECT_EQ(opened(key()), error.empty() ? "" : refusal + error);
  }
}

// A link is followed, and the directories on the way to where it leads count as well; the
// directory the link itself lies in too.
TEST_F(KeyFileRules, ALinkCountsWithTheDirectoriesOfBothEnds) {
  const std::string open = tmp_ / "open";
  fs::create_directory(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  WriteFile(open + "/real.pem", "key", 0644);
  const std::string toOpen = dir() + "/to-open.pem";
  fs::create_symlink(open + "/real.pem", toOpen);
  EXPECT_EQ(opened(toOpen), "Public key " + toOpen + " refused : directory " + open + " writable by group or others");

  const std::string linkInOpen = open + "/link.pem";
  fs::create_symlink(key(), linkInOpen);
  EXPECT_EQ(opened(linkInOpen),
            "Public key " + linkInOpen + " refused : directory " + open + " writable by group or others");

  const std::string toKey = dir() + "/to-key.pem";
  fs::create_symlink(key(), toKey);
  EXPECT_EQ(opened(toKey), "");
  // A missing file is no refusal: the open names it, as it always has.
  EXPECT_EQ(opened(dir() + "/missing.pem"), "open " + dir() + "/missing.pem: no such file or directory");
}

TEST_F(KeyFileRules, AKeyringInADirectoryOthersMayWriteIsNotRead) {
  const std::string ring = dir() + "/keys.d";
  fs::create_directory(ring);
  ASSERT_EQ(::chmod(ring.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir().c_str(), 0777), 0);
  EXPECT_EQ(LoadKeyring(ring).notes, std::vector<std::string>{"Keyring " + ring + " not read : directory " + dir() +
                                                              " writable by group or others"});
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  EXPECT_EQ(LoadKeyring(ring).notes, std::vector<std::string>{});
}

}  // namespace
}  // namespace commons

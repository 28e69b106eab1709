// SPDX-License-Identifier: Apache-2.0
#include "korvel/process_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/test_support.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

using testsupport::ScopedCwd;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(CleanPath, ResolvesLexically) {
  struct Case {
    std::string_view in, out;
  };
  // In the longest case two ".." cancel abc/def and the third stays; two more cancel ghi/jkl and
  // the last stays too, giving "../../mno". A rooted path has nothing above it, so its surplus
  // ".." vanish, and a path with nothing left becomes ".".
  const Case cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"./prog", "prog"},
      {"abc/", "abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"/", "/"},
      {"/./abc/def/", "/abc/def"},
      {"abc/def/../..", "."},
      {"..", ".."},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/usr/bin/..", "/usr"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << "path: " << c.in;
}

TEST(QuoteName, EscapesWhatDoesNotPrint) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"prog", R"("prog")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"a\nb\tc\r\a\b\f\v", R"("a\nb\tc\r\a\b\f\v")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
      {"\xff\xc3", R"("\xff\xc3")"},          // not UTF-8; a lead byte cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate
      {"\xc2\x85", R"("\u0085")"},            // C1 control
      {"a\xc2\xa0z", R"("a\u00a0z")"},        // no-break space
      {"\xe2\x80\x8b\xe2\x80\xa8", R"("\u200b\u2028")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},          // noncharacter
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  // Names the case by its expected spelling, since the input may hold control or broken bytes.
  for (const auto& c : cases) EXPECT_EQ(quoteName(c.in), c.out) << "name: " << c.out;
}

// A working directory holding "prog" candidates of every kind.
class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto dir : {"dir/prog", "noexec", "exec", "other", "empty"}) fs::create_directories(root_ / dir);
    WriteFile(root_ / "noexec/prog", "#!/bin/sh\n", 0644);
    WriteFile(root_ / "exec/prog", "#!/bin/sh\n", 0755);
    // The owner has no execute bit here, yet the file is expected to be found: one execute bit of
    // the three is enough.
    WriteFile(root_ / "other/prog", "#!/bin/sh\n", 0601);
    // Lets the cases tell an empty PATH, which must not find this file, from an empty element,
    // which must.
    WriteFile(root_ / "prog", "#!/bin/sh\n", 0755);
  }
  TempDir root_;
  // Must stay below root_: it is built from its path, and reverse destruction ends it first.
  ScopedCwd cwd_{root_.path()};
};

TEST_F(LookPathTest, TakesFirstExecutableCandidate) {
  const std::string notFound = R"(exec: "prog": executable file not found in $PATH)";
  struct Case {
    std::string_view name;
    std::optional<std::string> path;
    std::string found;  // or the error
  };
  // "empty::exec" splits into "empty", "" and "exec". The first holds no prog, the second stands
  // for the working directory and gives "prog", so "exec" is not reached. Paths found through
  // relative elements stay relative.
  const Case cases[] = {
      {"unset PATH", std::nullopt, notFound},
      {"empty PATH is not the working directory", "", notFound},
      {"empty element is the working directory, in its place", "empty::exec", "prog"},
      {"trailing empty element", "empty:", "prog"},
      {"earlier element wins over the working directory", "exec:", "exec/prog"},
      {"missing directory", "/nonexistent:exec", "exec/prog"},
      {"directory named like the program", "dir:exec", "exec/prog"},
      {"no execute bit", "noexec:exec", "exec/prog"},
      {"no execute bit anywhere", "noexec", notFound},
      {"execute bit for others only", "other", "other/prog"},
      {"candidate is cleaned", root_.path() + "//empty/../exec/.", root_.path() + "/exec/prog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv path("PATH", c.path);
    auto found = lookPath("prog");
    // Path or error text goes into one string, so a mismatch shows what lookPath really returned.
    EXPECT_EQ(found ? *found : found.error().message, c.found);
  }
}

TEST_F(LookPathTest, NameWithNulIsNotFound) {
  ScopedEnv path("PATH", "exec");
  // The length 6 keeps the NUL and the x. Cut at the NUL, the name would be "prog" and would match
  // exec/prog.
  auto found = lookPath(std::string("prog\0x", 6));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, R"(exec: "prog\x00x": executable file not found in $PATH)");
}

}  // namespace
}  // namespace korvel

// SPDX-License-Identifier: Apache-2.0
// The option table against the usage text a user reads: every option a command's paragraph
// shows is one it takes, and the other way round, so that --help, the parser and the shell
// completion cannot drift apart.
#include "options.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "commons/util/version.hpp"
#include "support/test_support.hpp"

namespace {

using Names = std::set<std::string>;

Names shownIn(std::string_view usage) {
  Names names;
  const std::string text(usage);
  const std::regex option(R"(--[a-z0-9][a-z0-9-]*)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
    names.insert(it->str());
  // BINDING stands for the three claim options, explained once below the commands.
  if (text.find("[BINDING...]") != std::string::npos) names.insert({"--for", "--expires", "--not-before"});
  return names;
}

TEST(OptionsTest, EachCommandTakesExactlyTheOptionsItsUsageShows) {
  Names taken;
  for (const korvelctl::CommandRow& c : korvelctl::Commands()) {
    SCOPED_TRACE(c.name);
    Names listed;
    for (std::string_view name : korvelctl::OptionNames(c)) {
      EXPECT_NE(korvelctl::FindOption(name), nullptr) << name;
      EXPECT_TRUE(listed.insert(std::string(name)).second) << name << " listed twice";
    }
    EXPECT_EQ(listed, shownIn(c.usage));
    taken.insert(listed.begin(), listed.end());
    EXPECT_NE(korvelctl::GeneralUsage().find(c.usage), std::string::npos);
  }
  Names all;
  for (const korvelctl::OptionRow& o : korvelctl::Options()) all.insert(std::string(o.name));
  EXPECT_EQ(all, taken) << "an option no command takes";
}

TEST(OptionsTest, FlagsTakeNoValueAndValuesAreNamed) {
  for (const korvelctl::OptionRow& o : korvelctl::Options()) {
    SCOPED_TRACE(o.name);
    EXPECT_EQ(o.flag != nullptr, o.value.empty());
    EXPECT_FALSE(o.help.empty());
    EXPECT_FALSE(o.flag && o.list);
  }
}

// One version for every program, the one the Debian package carries.
TEST(OptionsTest, VersionIsTheChangelogs) {
  const std::string changelog = testsupport::ReadFile(std::string(KORVEL_SOURCE_DIR) + "/debian/changelog");
  EXPECT_EQ(changelog.substr(0, changelog.find(')') + 1), std::string("korvel (") + commons::kVersion + ")");
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The option table against the usage text a user reads: every option a command's paragraph
// shows is one it takes, and the other way round, so that --help, the parser and the shell
// completion cannot drift apart.
#include "options.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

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
    EXPECT_EQ(korvelctl::IsFlag(o), o.value.empty());
    EXPECT_FALSE(o.help.empty());
  }
}

template <typename T>
auto memberOf(T korvelctl::Args::*member) {
  return member;
}
template <typename T>
auto memberOf(const korvelctl::ReadInto<T>& read) {
  return read.member;
}

// Two rows bound to one member would let one option's value pass for the other's.
TEST(OptionsTest, EachOptionHasAMemberOfItsOwn) {
  const auto sameMember = [](const auto& x, const auto& y) {
    if constexpr (std::is_same_v<decltype(memberOf(x)), decltype(memberOf(y))>) return memberOf(x) == memberOf(y);
    else return false;
  };
  const auto options = korvelctl::Options();
  for (std::size_t i = 0; i < options.size(); ++i)
    for (std::size_t j = i + 1; j < options.size(); ++j)
      EXPECT_FALSE(std::visit(sameMember, options[i].into, options[j].into))
          << options[i].name << " " << options[j].name;
}

// What the parser makes of a command line: its typed arguments, or its usage error.
commons::Result<korvelctl::Args> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "korvelctl");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  auto parsed = korvelctl::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
  if (!parsed) return std::unexpected(parsed.error());
  return parsed->args;
}

// Each value lands in its member as that member's type has it; a value that does not read
// waits in its member for the command to refuse, in the command's order, while an empty one
// that names nothing is refused at once.
TEST(OptionsTest, TheParserTypesEachValue) {
  using korvelctl::Args;
  const struct {
    std::vector<std::string> words;
    std::function<void(const Args&)> check;
    std::string error = "";
  } cases[] = {
      {{"sign-auth", "--argon2id-memory", "64", "--argon2id-passes", "1x", "--argon2id-memory", "8"},
       [](const Args& a) {
         ASSERT_TRUE(a.argon2idMemory && *a.argon2idMemory);
         EXPECT_EQ(**a.argon2idMemory, 8u);
         ASSERT_TRUE(a.argon2idPasses && !*a.argon2idPasses);
         EXPECT_EQ(a.argon2idPasses->error().message, "--argon2id-passes takes a whole number, not 1x");
         EXPECT_FALSE(a.argon2idLanes);
       }},
      {{"sign-command", "--expires", "2w", "--not-before", "5x", "--", "/bin/true", "--out"},
       [](const Args& a) {
         ASSERT_TRUE(a.expires && *a.expires);
         EXPECT_TRUE((*a.expires)->fromNow);
         EXPECT_EQ((*a.expires)->seconds, 14 * 86400);
         ASSERT_TRUE(a.notBefore && !*a.notBefore);
         EXPECT_EQ(a.notBefore->error().message,
                   "--not-before 5x: not a duration (24h, 7d) nor an RFC 3339 time in whole seconds "
                   "(2027-01-31T00:00:00Z)");
         EXPECT_EQ(a.positional, (std::vector<std::string>{"/bin/true", "--out"}));
         EXPECT_FALSE(a.out);
       }},
      {{"sign-revocations", "--version", "4", "--jti", "b", "--jti", "a", "--to", "d/"},
       [](const Args& a) {
         ASSERT_TRUE(a.version && *a.version);
         EXPECT_EQ(**a.version, 4);
         EXPECT_EQ(a.jtis, (std::vector<std::string>{"b", "a"}));
         EXPECT_TRUE(a.tokens.empty());
         EXPECT_EQ(a.to, std::filesystem::path("d/"));
       }},
      {{"verify", "--public-key", "b.pem", "--here", "--public-key", "a.pem", "--store", "s", "e.json"},
       [](const Args& a) {
         EXPECT_EQ(a.publicKeys, (std::vector<std::filesystem::path>{"b.pem", "a.pem"}));
         EXPECT_TRUE(a.here);
         EXPECT_EQ(a.store, std::filesystem::path("s"));
         EXPECT_EQ(a.positional, std::vector<std::string>{"e.json"});
       }},
      {{"sign-command", "--for", ""}, nullptr, "--for ID: the ID is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    auto args = parse(c.words);
    EXPECT_EQ(args ? "" : args.error().message, c.error);
    if (args && c.check) c.check(*args);
  }
}

// One version for every program, the one the Debian package carries.
TEST(OptionsTest, VersionIsTheChangelogs) {
  const std::string changelog = testsupport::ReadFile(std::string(KORVEL_SOURCE_DIR) + "/debian/changelog");
  EXPECT_EQ(changelog.substr(0, changelog.find(')') + 1), std::string("korvel (") + commons::kVersion + ")");
}

}  // namespace

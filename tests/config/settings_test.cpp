// SPDX-License-Identifier: Apache-2.0
// The table of settings against what a sysadmin reads: the commented defaults of the packaged
// configuration files and the README's table. A key or default changed in one place only
// fails here.
#include "commons/config/settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "support/test_support.hpp"

namespace {

using Defaults = std::map<std::string, std::string>;

Defaults readByOf(commons::ReadBy who) {
  Defaults out;
  for (const commons::Setting& s : commons::kSettings)
    if (s.readBy == who || s.readBy == commons::ReadBy::Both) out[std::string(s.key)] = std::string(s.fallback);
  return out;
}

// "#KEY = default" lines: every setting a file documents, at its default.
Defaults documentedIn(const std::string& file) {
  Defaults out;
  std::istringstream lines(testsupport::ReadFile(std::string(KORVEL_SOURCE_DIR) + "/" + file));
  const std::regex entry(R"(^#([A-Z0-9_]+) = (.*)$)");
  std::smatch m;
  for (std::string line; std::getline(lines, line);)
    if (std::regex_match(line, m, entry)) out[m[1]] = m[2];
  return out;
}

TEST(SettingsTest, PackagedFilesListEachSettingOfTheirProgramAtItsDefault) {
  EXPECT_EQ(documentedIn("packaging/config/korvel.conf"), readByOf(commons::ReadBy::Daemon));
  EXPECT_EQ(documentedIn("packaging/config/pam_tovra.conf"), readByOf(commons::ReadBy::Module));
}

TEST(SettingsTest, ReadmeTableNamesEachSettingItsReaderAndDefault) {
  const std::string readme = testsupport::ReadFile(std::string(KORVEL_SOURCE_DIR) + "/README.md");
  const std::regex row(R"(\| `([A-Z0-9_]+)` \| (korvel|pam_tovra|both) \| `([^`]*)` \|)");
  std::map<std::string, std::pair<std::string, std::string>> rows;
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), row); it != std::sregex_iterator(); ++it)
    rows[(*it)[1]] = {(*it)[2], (*it)[3]};
  std::map<std::string, std::pair<std::string, std::string>> expected;
  for (const commons::Setting& s : commons::kSettings) {
    const char* who = s.readBy == commons::ReadBy::Daemon   ? "korvel"
                      : s.readBy == commons::ReadBy::Module ? "pam_tovra"
                                                            : "both";
    expected[std::string(s.key)] = {who, std::string(s.fallback)};
  }
  EXPECT_EQ(rows, expected);
  EXPECT_NE(readme.find("reads `" + std::string(commons::kDaemonConfigPath) + "` once at start"), std::string::npos);
  EXPECT_NE(readme.find("reads\n`" + std::string(commons::kModuleConfigPath) + "` at every login"), std::string::npos);
}

// Built in, receipts are off; the packaged configuration turns them on.
TEST(SettingsTest, PackagedDaemonConfigurationTurnsReceiptsOn) {
  EXPECT_EQ(commons::kReceipts.fallback, "off");
  commons::Config packaged = commons::LoadConfig(std::string(KORVEL_SOURCE_DIR) + "/packaging/config/korvel.conf");
  EXPECT_EQ(commons::ValueOr(packaged, commons::kReceipts), "on");
}

// Present and empty is a choice (no keyring, the temporary directory): only absence falls back.
TEST(SettingsTest, OnlyAnAbsentKeyTakesTheDefault) {
  commons::Config config;
  EXPECT_EQ(commons::ValueOr(config, commons::kJtiStore), "/var/lib/korvel/jti");
  config.Set("JTI_STORE", "");
  EXPECT_EQ(commons::ValueOr(config, commons::kJtiStore), "");
  config.Set("JTI_STORE", "${HOME_OF_IDS}/jti");
  config.Set("HOME_OF_IDS", "/srv");
  EXPECT_EQ(commons::ValueOr(config, commons::kJtiStore), "/srv/jti");
}

}  // namespace

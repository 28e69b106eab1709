// SPDX-License-Identifier: Apache-2.0
// The packaged bash and zsh completions, run by their shells against the built korvelctl, offer
// exactly the commands and each command's options of the one option table.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "korvelctl_fixture.hpp"
#include "options.hpp"
#include "support/skip.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::KorvelctlTest;
using testsupport::WriteFile;
using Words = std::vector<std::string>;

class CompletionTest : public KorvelctlTest {
 protected:
  // The lines a completion printed, sorted, blank ones left out.
  static Words sortedWords(const std::string& out) {
    Words words;
    std::istringstream in(out);
    for (std::string w; std::getline(in, w);)
      if (!w.empty()) words.push_back(w);
    std::sort(words.begin(), words.end());
    return words;
  }

  // What the completion offers for the words typed so far, the last one being completed.
  Words complete(const std::string& typed) {
    const std::string script = std::string(KORVEL_SOURCE_DIR) + "/packaging/completion/korvelctl.bash";
    const auto r = run("bash -c 'source \"" + script + "\"; COMP_WORDS=(\"" + KORVELCTL + "\" " + typed +
                       "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _korvelctl; printf \"%s\\n\" \"${COMPREPLY[@]}\"'");
    EXPECT_EQ(r.status, 0) << r.err;
    return sortedWords(r.out);
  }

  // The same through the zsh function, with zsh's compadd and _files standing in: what it
  // would add, and "<files>" or "<dirs>" where zsh would offer those.
  Words completeZsh(const std::string& typed) {
    const std::string script = std::string(KORVEL_SOURCE_DIR) + "/packaging/completion/_korvelctl";
    WriteFile(dir_ / ".zsh",
              "compadd() { [[ $1 == -- ]] && shift; print -l -- \"$@\" }\n"
              "_files() { [[ $1 == -/ ]] && print '<dirs>' || print '<files>' }\n"
              "eval \"$(sed '$d' '" +
                  script +
                  "')\"\n"
                  "words=('" +
                  KORVELCTL + "' " + typed + "); CURRENT=${#words}; _korvelctl\n");
    const auto r = run("zsh -f .zsh");
    EXPECT_EQ(r.status, 0) << r.err;
    return sortedWords(r.out);
  }
};

// The zsh function reads the same help, the same way.
TEST_F(CompletionTest, ZshOffersTheSame) {
  if (std::system("command -v zsh >/dev/null") != 0)
    SKIP_OR_FAIL_IN_CI("zsh is not installed (scripts/setup.sh installs it)");
  for (const korvelctl::CommandRow& c : korvelctl::Commands()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(completeZsh(std::string(c.name) + " --"), complete(std::string(c.name) + " --"));
  }
  EXPECT_EQ(completeZsh("\"\""), complete("\"\""));
  EXPECT_EQ(completeZsh("sign-command --to \"\""), Words{"<dirs>"});
  EXPECT_EQ(completeZsh("verify --public-key \"\""), Words{"<files>"});
  EXPECT_EQ(completeZsh("sign-command --for \"\""), Words{});
  EXPECT_EQ(completeZsh("sign-command -- --"), Words{"<files>"});
}

TEST_F(CompletionTest, OffersTheTablesCommandsAndEachCommandsOptions) {
  Words commands = {"--help", "--version"};
  for (const korvelctl::CommandRow& c : korvelctl::Commands()) {
    commands.emplace_back(c.name);
    SCOPED_TRACE(c.name);
    Words options = {"--help"};
    for (std::string_view o : korvelctl::OptionNames(c)) options.emplace_back(o);
    std::sort(options.begin(), options.end());
    EXPECT_EQ(complete(std::string(c.name) + " --"), options);
  }
  std::sort(commands.begin(), commands.end());
  EXPECT_EQ(complete("\"\""), commands);
  EXPECT_EQ(complete("sign"), (Words{"sign-auth", "sign-command", "sign-revocations"}));
}

TEST_F(CompletionTest, OffersWhatEachValueTakes) {
  fs::create_directory(dir_ / "stick");
  WriteFile(dir_ / "public.pem", "");
  EXPECT_EQ(complete("sign-command --to \"\""), Words{"stick"});
  EXPECT_EQ(complete("verify --public-key pub"), Words{"public.pem"});
  EXPECT_EQ(complete("sign-command --for \"\""), Words{});
  // After "--" the words are the program's: files, never korvelctl's options.
  EXPECT_EQ(complete("sign-command --to stick -- --"), Words{});
  EXPECT_EQ(complete("sign-command -- pub"), Words{"public.pem"});
}

}  // namespace

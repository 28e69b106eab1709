// SPDX-License-Identifier: Apache-2.0
// What the pass takes from the top directory of a mounted stick. A plain directory stands in
// for the stick here: mounting FAT is left to the VM tests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "commons/stick/envelope.hpp"
#include "pam-tovra/pass.hpp"
#include "sandbox.hpp"

namespace tovra {
namespace {

using namespace testsupport;

// Runs parseDirToFindJson over a table of directory layouts and checks what one call leaves
// behind: its return value, its log records and its standard output. The call runs in a forked
// child of the sandbox, which can hand back only a string, so describe flattens the three outcomes
// (error, nothing found, envelope) into text. Expected texts carry "$DIR" because the temporary
// path is known only once a row has been laid out.
std::string describe(const commons::Result<std::optional<commons::OrvanJson>>& found) {
  if (!found) return "error " + found.error().message;
  if (!*found) return "none";
  return "envelope " + (*found)->Payload + " | " + (*found)->Sign;
}

std::string replaceDir(std::string text, const std::string& dir) {
  // The search resumes behind the inserted path, so a path that itself held "$DIR" would not be
  // expanded again and the loop ends. With "/tmp/x" in "open $DIR: no", the match is at 5 and the
  // next search starts at 11.
  for (auto at = text.find("$DIR"); at != std::string::npos; at = text.find("$DIR", at + dir.size()))
    text.replace(at, 4, dir);
  return text;
}

constexpr std::string_view kEnvelope = R"({"payload":"{\"username\":\"alice\"}","sign":"c2ln"})";

struct DirCase {
  const char* name;
  // Lays out the stick's top directory and returns the directory to search.
  std::function<std::string(const std::string& top, const TempDir& host)> lay;
  std::string result;  // "$DIR" stands for the searched directory
  std::vector<std::pair<int, std::string>> lines;
};

TEST(ParseDirToFindJson, TakesOnlyARegularTopLevelAuthJson) {
  if (!IsRoot()) SKIP_OR_FAIL_IN_CI(kNeedsRoot);
  // Taken from the decoder itself, so the row for bad JSON checks that its message is passed on
  // unchanged, not how it is worded.
  const std::string syntaxError = commons::DecodeEnvelope("{").error.value_or(commons::Error{"?"}).message;
  const DirCase cases[] = {
      {"a regular file is read",
       [](const std::string& top, const TempDir&) {
         WriteFile(top + "/auth.json", kEnvelope);
         WriteFile(top + "/other.txt", "x");
         return top;
       },
       R"(envelope {"username":"alice"} | c2ln)",
       {}},
      {"names that only look alike, and one in a subdirectory, are not it",
       [](const std::string& top, const TempDir&) {
         for (const char* name : {"AUTH.JSON", "auth.json.bak", " auth.json", "auth.jso"})
           WriteFile(top + "/" + name, kEnvelope);
         std::filesystem::create_directory(top + "/sub");
         WriteFile(top + "/sub/auth.json", kEnvelope);
         return top;
       },
       "none",
       {{kWarn, "no JSON named auth.json found"}}},
      {"a directory of that name is passed over",
       [](const std::string& top, const TempDir&) {
         std::filesystem::create_directory(top + "/auth.json");
         // A valid envelope one level down would turn "none" into "envelope ..." if the search
         // descended into the directory.
         WriteFile(top + "/auth.json/auth.json", kEnvelope);
         return top;
       },
       "none",
       {{kWarn, "no JSON named auth.json found"}}},
      {"a link is not followed to a file of the host",
       [](const std::string& top, const TempDir& host) {
         WriteFile(host / "secret.json", kEnvelope);
         // The target holds a valid envelope, so following the link would show as a successful
         // read.
         std::filesystem::create_symlink(host / "secret.json", top + "/auth.json");
         return top;
       },
       "error open $DIR/auth.json: too many levels of symbolic links",
       {}},
      {"a device node is not read",
       [](const std::string& top, const TempDir&) {
         if (::mknod((top + "/auth.json").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
           throw std::runtime_error("mknod");
         return top;
       },
       "error open $DIR/auth.json: not a regular file",
       {}},
      {"text that is not JSON",
       [](const std::string& top, const TempDir&) {
         WriteFile(top + "/auth.json", "{");
         return top;
       },
       "error " + syntaxError,
       {{kErr, "Error reading json : " + syntaxError}}},
      {"the literal null is no envelope and no error",
       [](const std::string& top, const TempDir&) {
         // The empty list of log lines tells this "none" from that of a missing file, which logs a
         // warning.
         WriteFile(top + "/auth.json", "null");
         return top;
       },
       "none",
       {}},
      {"a directory that cannot be listed",
       [](const std::string& top, const TempDir&) { return top + "/absent"; },
       "error open $DIR: no such file or directory",
       {{kErr, "Error reading dir $DIR"}}},
  };
  Sandbox sandbox;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New directories for each row, since a file left by an earlier layout would change what the
    // next search finds.
    TempDir top, host;
    const std::string dir = c.lay(top.path(), host);
    const Outcome outcome = sandbox.Run([&dir] { return describe(parseDirToFindJson(dir)); });
    EXPECT_EQ(outcome.result, replaceDir(c.result, dir));
    std::vector<std::pair<int, std::string>> lines;
    for (const auto& [priority, text] : c.lines) lines.emplace_back(priority, replaceDir(text, dir));
    // The records carry the child's pid, so the expected ones can be built only after the run.
    EXPECT_EQ(outcome.records, RecordsOf(outcome.pid, lines));
    EXPECT_EQ(outcome.out, "");
  }
}

}  // namespace
}  // namespace tovra

// SPDX-License-Identifier: Apache-2.0
// Reading an envelope file: the read is bounded and the stream is closed on every path.
#include <errno.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commons/stick/envelope.hpp"
#include "json_test_support.hpp"
#include "support/test_support.hpp"

namespace commons {
namespace {

// Writes envelope files of various kinds, opens each one and passes the open file to LoadJson. For
// every outcome, from a good record to a failed read, it checks the record, the message and that
// the descriptor number is no longer open. The number has to be noted before the file is moved
// away and tested before anything else can open a file and reuse it.
class LoadJsonTest : public testing::Test {
 protected:
  testsupport::TempDir dir_;
};

bool isClosed(int fd) {
  // Cleared first so that an EBADF left by an earlier call cannot count as this one's result.
  errno = 0;
  return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

std::string replacePath(std::string text, const std::string& path) {
  // Replaces the first placeholder only, 6 being its length; text without one comes back
  // unchanged.
  if (auto at = text.find("{path}"); at != std::string::npos) text.replace(at, 6, path);
  return text;
}

TEST_F(LoadJsonTest, ClosesTheStreamWhateverTheOutcome) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: the stream is a directory, which cannot be read
    std::optional<OrvanJson> value;
    std::string error;  // "{path}" stands for the file's path
  };
  const std::string envelope = R"({"payload":"p","sign":"s"})";
  // Trailing spaces are legal JSON, so they can pad the 26-byte envelope to exactly the limit,
  // which must load, and to one byte more, which must not.
  const std::vector<Case> cases = {
      {"ok.json", envelope, OrvanJson{"p", "s"}, ""},
      {"full.json", envelope + std::string(kMaxEnvelopeBytes - envelope.size(), ' '), OrvanJson{"p", "s"}, ""},
      {"null.json", "null", std::nullopt, ""},
      {"typed.json", R"({"sign":7})", OrvanJson{},
       "cannot unmarshal number into field sign of type string at offset 8"},
      {"broken.json", "{", std::nullopt, "unexpected end of JSON input at offset 1"},
      {"large.json", envelope + std::string(kMaxEnvelopeBytes + 1 - envelope.size(), ' '), std::nullopt,
       "read {path}: file is larger than 1048576 bytes"},
      {"dir.json", std::nullopt, std::nullopt, "read {path}: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / c.name;
    if (c.content) {
      testsupport::WriteFile(path, *c.content);
    } else {
      // A directory can be opened read-only, so OpenRead succeeds and the failure comes from the
      // read inside LoadJson.
      std::filesystem::create_directory(path);
    }
    Result<File> file = OpenRead(path);
    ASSERT_TRUE(file) << file.error().message;
    const int fd = file->fd.get();

    const Decoded<OrvanJson> got = LoadJson(std::move(*file));

    // The local file object is still in scope here, so its own destructor cannot be what closed
    // the descriptor.
    EXPECT_TRUE(isClosed(fd));
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(MessageOf(got.error), replacePath(c.error, path));
  }
}

}  // namespace
}  // namespace commons

// SPDX-License-Identifier: Apache-2.0
#include "korvel/log_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "commons/util/file.hpp"
#include "support/test_support.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Hands out the given numbers in turn, then repeats the last, and counts the draws.
struct Numbers {
  std::vector<std::uint32_t> values;
  int draws = 0;
  std::uint32_t operator()() {
    // The index stops at the last value: with {1, 2} three draws give 1, 2, 2. values must not be
    // empty, as size() - 1 would then wrap round and the read would go past the end.
    auto i = std::min<std::size_t>(static_cast<std::size_t>(draws++), values.size() - 1);
    return values[i];
  }
};

// Reads by pread from offset 0, so it works right after a write has left the position at the end,
// and does not move it.
std::string contentOf(const LogFile& file) {
  auto size = contentSize(file);
  EXPECT_TRUE(size);
  std::string out(static_cast<std::size_t>(size.value_or(0)), '\0');
  EXPECT_EQ(::pread(file.fd.get(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

TEST(CreateLogFile, CreatesPrivateReadWriteFileNamedByNumber) {
  TempDir dir;
  // Fixes the mask so the mode check means something: under 077 even a file asked for with 0666
  // would come out as 0600. The mask belongs to the whole process, so it is put back before an
  // ASSERT can leave the test.
  mode_t oldMask = ::umask(022);
  // The largest 32-bit value; a signed conversion on the way to the name would show as -1.
  Numbers numbers{{4294967295u}};
  auto log = createLogFile(dir.path() + "/", std::ref(numbers));
  ::umask(oldMask);
  ASSERT_TRUE(log) << log.error().message;

  EXPECT_EQ(log->path, dir.path() + "/log_command.4294967295.log");
  struct stat st {};
  ASSERT_EQ(::stat(log->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(::fcntl(log->fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_TRUE(commons::WriteAll(log->fd.get(), log->path, "written"));
  EXPECT_EQ(contentOf(*log), "written");
}

TEST(CreateLogFile, DrawsAgainOnClashAndLeavesTheOtherFileAlone) {
  TempDir dir;
  WriteFile(dir / "log_command.1.log", "someone else's");
  Numbers numbers{{1, 2}};
  auto log = createLogFile(dir.path(), std::ref(numbers));
  ASSERT_TRUE(log) << log.error().message;
  EXPECT_EQ(log->path, dir / "log_command.2.log");
  EXPECT_EQ(ReadFile(dir / "log_command.1.log"), "someone else's");
}

TEST(CreateLogFile, GivesUpAfterTenThousandClashes) {
  TempDir dir;
  WriteFile(dir / "log_command.7.log", "");
  // With a single value each draw repeats 7, so no attempt can find a free name. std::ref has the
  // draws counted in this object, where the check below reads them.
  Numbers numbers{{7}};
  auto log = createLogFile(dir.path(), std::ref(numbers));
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().message, "open " + (dir / "log_command.7.log") + ": file already exists");
  EXPECT_EQ(numbers.draws, 10000);
}

TEST(CreateLogFile, OtherErrorsEndAtOnce) {
  TempDir dir;
  // A missing directory is not a clash, and another number would not help, hence the single draw.
  Numbers numbers{{5}};
  auto log = createLogFile(dir / "missing", std::ref(numbers));
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().message, "open " + (dir / "missing/log_command.5.log") + ": no such file or directory");
  EXPECT_EQ(numbers.draws, 1);
}

class CopyLogContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files are already made when the fixture is constructed. A fatal failure here keeps the
    // test body from running, so the bodies may dereference from_ and to_ unchecked.
    ASSERT_TRUE(from_) << from_.error().message;
    ASSERT_TRUE(to_) << to_.error().message;
  }
  TempDir dir_;
  Numbers numbers_{{1, 2}};
  // Members are initialised in declaration order, so from_ draws 1 and to_ draws 2, and both need
  // dir_ and numbers_ declared above them.
  commons::Result<LogFile> from_ = createLogFile(dir_.path(), std::ref(numbers_));
  commons::Result<LogFile> to_ = createLogFile(dir_.path(), std::ref(numbers_));
};

TEST_F(CopyLogContentTest, CopiesFromTheStartInPiecesWithoutMovingTheSharedPosition) {
  std::string content;
  for (int i = 0; content.size() < 300 * 1024; ++i) content += std::to_string(i) + "\n";
  ASSERT_TRUE(commons::WriteAll(from_->fd.get(), from_->path, content));
  auto size = contentSize(*from_);
  ASSERT_TRUE(size);
  // Anywhere but the end, so that a copy which seeks and reads through it cannot land back
  // where it started by chance.
  ASSERT_EQ(::lseek(from_->fd.get(), 7, SEEK_SET), 7);

  ASSERT_TRUE(copyLogContent(*from_, *size, *to_));
  EXPECT_EQ(contentOf(*to_), content);
  // A writer still holding the log goes on where it was.
  EXPECT_EQ(::lseek(from_->fd.get(), 0, SEEK_CUR), 7);
}

TEST_F(CopyLogContentTest, StopsAtTheSizeGivenOrWhereTheFileNowEnds) {
  ASSERT_TRUE(commons::WriteAll(from_->fd.get(), from_->path, "at the end|written later"));
  // "at the end" is 10 bytes, so the limit falls just before the "|".
  ASSERT_TRUE(copyLogContent(*from_, 10, *to_));
  EXPECT_EQ(contentOf(*to_), "at the end");

  ASSERT_EQ(::ftruncate(from_->fd.get(), 3), 0);
  // draws already stands at 2, but the index is cut to 0 for a single value, so the next file gets
  // 3 and does not clash with 1 or 2.
  numbers_.values = {3};
  auto shortCopy = createLogFile(dir_.path(), std::ref(numbers_));
  ASSERT_TRUE(shortCopy) << shortCopy.error().message;
  // Only 3 bytes are left of the 10 asked for; the early end counts as success, not as an error.
  ASSERT_TRUE(copyLogContent(*from_, 10, *shortCopy));
  EXPECT_EQ(contentOf(*shortCopy), "at ");
}

TEST_F(CopyLogContentTest, ReportsWriteAndReadErrorsWithThePath) {
  ASSERT_TRUE(commons::WriteAll(from_->fd.get(), from_->path, "data"));
  // A second descriptor on the same file. The access mode belongs to the descriptor, so writing
  // fails even for root, whom file permissions would not stop.
  LogFile readOnly{commons::UniqueFd(::open(to_->path.c_str(), O_RDONLY | O_CLOEXEC)), to_->path};
  auto copied = copyLogContent(*from_, 4, readOnly);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message, "write " + to_->path + ": bad file descriptor");

  LogFile writeOnly{commons::UniqueFd(::open(from_->path.c_str(), O_WRONLY | O_CLOEXEC)), from_->path};
  copied = copyLogContent(writeOnly, 4, *to_);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message, "read " + from_->path + ": bad file descriptor");
}

}  // namespace
}  // namespace korvel

// SPDX-License-Identifier: Apache-2.0
// Under systemd each line becomes a journal entry with fields: when the daemon counts as being
// under systemd, and what an entry holds. journalctl's view of them is the booted-system
// group's (tests/e2e/test_system.py).
#include "korvel/journal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

namespace korvel {
namespace {

TEST(JournalTest, OnlyTheStreamJournalStreamNamesCounts) {
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(pipe[1], &st), 0);
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  EXPECT_TRUE(IsJournalStream(mine.c_str(), pipe[1]));
  for (const char* not_it : {static_cast<const char*>(nullptr), "", ":", "12", "x:y", other.c_str()}) {
    SCOPED_TRACE(not_it ? not_it : "unset");
    EXPECT_FALSE(IsJournalStream(not_it, pipe[1]));
  }
  EXPECT_FALSE(IsJournalStream((mine + " ").c_str(), pipe[1]));
  ::close(pipe[0]);
  ::close(pipe[1]);
}

TEST(JournalTest, EntryHoldsTheLineAndTheFieldsThatAreSet) {
  SessionFields session{"/dev/sda1", "j-1", "3f0c9a1e5b7d2468"};
  EventFields ended{"3", std::nullopt, 7};
  EXPECT_THAT(JournalItems("command finished with exit status 3", Event::Ended, session, ended),
              ::testing::ElementsAre(
                  "MESSAGE=command finished with exit status 3", "PRIORITY=6", "SYSLOG_IDENTIFIER=korvel",
                  "MESSAGE_ID=1934f2f9866c466a94b7b2f4d1b692bb", "KORVEL_DEVICE=/dev/sda1", "KORVEL_JTI=j-1",
                  "KORVEL_KEY_FINGERPRINT=3f0c9a1e5b7d2468", "KORVEL_EXIT_STATUS=3", "KORVEL_RECEIPT_COUNTER=7"));
  EXPECT_THAT(JournalItems("add:/dev/sda1", Event::None, {}, {}),
              ::testing::ElementsAre("MESSAGE=add:/dev/sda1", "PRIORITY=6", "SYSLOG_IDENTIFIER=korvel"));
  // Four kinds, four ids of 128 bits each, none the same.
  std::set<std::string_view> ids;
  for (Event e : {Event::Accepted, Event::Refused, Event::Run, Event::Ended}) {
    EXPECT_EQ(MessageId(e).size(), 32u);
    ids.insert(MessageId(e));
  }
  EXPECT_EQ(ids.size(), 4u);
}

}  // namespace
}  // namespace korvel

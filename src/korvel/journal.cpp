// SPDX-License-Identifier: Apache-2.0
#include "korvel/journal.hpp"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <charconv>

namespace korvel {

namespace {

// Fixed for all time: administrators and log pipelines select on them (korvel(8)).
constexpr std::string_view kAccepted = "a485e9ace46b4d848996367d6dfd1111";
constexpr std::string_view kRefused = "0a1dda074c6d4aa0a1f41c4cf07e8ed2";
constexpr std::string_view kRun = "0fd6065b178e4f84a181cd64754d14bb";
constexpr std::string_view kEnded = "1934f2f9866c466a94b7b2f4d1b692bb";

void add(std::vector<std::string>& items, std::string_view name, std::string_view value) {
  if (!value.empty()) items.push_back(std::string(name) + "=" + std::string(value));
}

}  // namespace

bool IsJournalStream(const char* journalStream, int fd) {
  if (journalStream == nullptr) return false;
  const std::string_view text(journalStream);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long dev = 0, ino = 0;
  const char* end = text.data() + text.size();
  auto [devEnd, devError] = std::from_chars(text.data(), text.data() + colon, dev);
  auto [inoEnd, inoError] = std::from_chars(text.data() + colon + 1, end, ino);
  if (devError != std::errc() || devEnd != text.data() + colon || inoError != std::errc() || inoEnd != end) {
    return false;
  }
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

std::string_view MessageId(Event event) {
  switch (event) {
    case Event::Accepted: return kAccepted;
    case Event::Refused: return kRefused;
    case Event::Run: return kRun;
    case Event::Ended: return kEnded;
    case Event::None: break;
  }
  return {};
}

std::vector<std::string> JournalItems(std::string_view message, Event event, const SessionFields& session,
                                      const EventFields& fields) {
  std::vector<std::string> items{"MESSAGE=" + std::string(message), "PRIORITY=6", "SYSLOG_IDENTIFIER=korvel"};
  add(items, "MESSAGE_ID", MessageId(event));
  add(items, "KORVEL_DEVICE", session.device);
  add(items, "KORVEL_JTI", session.jti);
  add(items, "KORVEL_KEY_FINGERPRINT", session.keyFingerprint);
  add(items, "KORVEL_EXIT_STATUS", fields.exitStatus.value_or(""));
  add(items, "KORVEL_SIGNAL", fields.signal.value_or(""));
  if (fields.receiptCounter) add(items, "KORVEL_RECEIPT_COUNTER", std::to_string(*fields.receiptCounter));
  return items;
}

bool SendToJournal(const std::vector<std::string>& items) {
  std::vector<iovec> vectors;
  vectors.reserve(items.size());
  for (const std::string& item : items) vectors.push_back({const_cast<char*>(item.data()), item.size()});
  return sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size())) == 0;
}

}  // namespace korvel

// SPDX-License-Identifier: Apache-2.0
#pragma once
// Native journal entries: whether our standard output is the journal's stream, as systemd
// tells a service through JOURNAL_STREAM, and the entry's fields.
#include <string>
#include <string_view>
#include <vector>

#include "korvel/log_line.hpp"

namespace korvel {

// JOURNAL_STREAM ("DEVICE:INODE") names the stream that fd is connected to: false outside
// systemd, and when the output was redirected elsewhere (a shell, a test bed).
bool IsJournalStream(const char* journalStream, int fd);

// The MESSAGE_ID of an event kind, 32 hexadecimal digits; empty for Event::None.
std::string_view MessageId(Event event);

// "NAME=value" items of the entry: MESSAGE, PRIORITY, SYSLOG_IDENTIFIER, MESSAGE_ID and the
// fields that are set.
std::vector<std::string> JournalItems(std::string_view message, Event event, const SessionFields& session,
                                      const EventFields& fields);

// Sends the items as one entry. false when the journal did not take it.
bool SendToJournal(const std::vector<std::string>& items);

}  // namespace korvel

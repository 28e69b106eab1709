// SPDX-License-Identifier: Apache-2.0
#include "korvel/log_line.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "commons/util/escape.hpp"
#include "commons/util/file.hpp"
#include "korvel/journal.hpp"

namespace korvel {

namespace {

// Names and errors that come from a stick may hold line ends, terminal controls or marks
// that make a name read as another.
std::string escaped(std::string_view line) { return commons::EscapeLine(line, commons::ControlSpelling::Short); }

}  // namespace

// Decided once: the stream a service starts with stays its stream.
bool ToJournal() {
  static const bool journal = IsJournalStream(::secure_getenv("JOURNAL_STREAM"), STDOUT_FILENO);
  return journal;
}

SessionFields& CurrentSession() {
  thread_local SessionFields fields;
  return fields;
}

void WriteLine(std::string_view line, Event event, const EventFields& fields) {
  std::string out = escaped(line);
  if (ToJournal() && SendToJournal(JournalItems(out, event, CurrentSession(), fields))) return;
  out += '\n';
  (void)commons::WriteAll(STDOUT_FILENO, "stdout", out);  // nowhere to report a failed log write
}

void WriteJournalOnly(std::string_view line, Event event) {
  if (ToJournal()) (void)SendToJournal(JournalItems(escaped(line), event, CurrentSession(), {}));
}

}  // namespace korvel

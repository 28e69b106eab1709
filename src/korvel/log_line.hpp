// SPDX-License-Identifier: Apache-2.0
#pragma once
// The daemon's one log channel: standard output, which systemd's journal keeps; under systemd
// (its standard output is the journal's stream) the same lines go to the journal natively,
// with fields that a log pipeline can select on. The texts are fixed and asserted by the
// tests and the test bed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "commons/util/format.hpp"

namespace korvel {

// The kinds of event a journal entry names in its MESSAGE_ID (korvel(8) lists the ids).
enum class Event { None, Accepted, Refused, Run, Ended };

// What one event adds to the session's fields.
struct EventFields {
  std::optional<std::string> exitStatus;        // KORVEL_EXIT_STATUS
  std::optional<std::string> signal;            // KORVEL_SIGNAL
  std::optional<std::uint64_t> receiptCounter;  // KORVEL_RECEIPT_COUNTER
};

// The fields every line of the running session carries in the journal, while set:
// KORVEL_DEVICE, KORVEL_JTI, KORVEL_KEY_FINGERPRINT (the key that verified the envelope).
struct SessionFields {
  std::string device;
  std::string jti;
  std::string keyFingerprint;
};

// This thread's session fields; SessionScope empties them when the session ends.
SessionFields& CurrentSession();

class SessionScope {
 public:
  explicit SessionScope(std::string device) { CurrentSession() = {std::move(device), {}, {}}; }
  ~SessionScope() { CurrentSession() = {}; }
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;
};

// Writes line and a newline to standard output in one write, at once, escaped as EscapeLine
// says (\n, \r and \t in their short forms), so one message is always exactly one line. Under
// systemd the escaped line is the MESSAGE of a journal entry instead, with the fields.
void WriteLine(std::string_view line, Event event = Event::None, const EventFields& fields = {});

// Whether lines go to the journal, where their fields are read: what only fields need is
// worked out only then.
bool ToJournal();

// An entry for the journal alone: outside systemd nothing is written, so that standard output
// stays as it always was.
void WriteJournalOnly(std::string_view line, Event event);

template <class... A>
void Log(commons::FormatString<std::type_identity_t<A>...> format, const A&... args) {
  WriteLine(commons::Format<A...>(format, args...));
}

template <class... A>
void LogEvent(Event event, const EventFields& fields, commons::FormatString<std::type_identity_t<A>...> format,
              const A&... args) {
  WriteLine(commons::Format<A...>(format, args...), event, fields);
}

}  // namespace korvel

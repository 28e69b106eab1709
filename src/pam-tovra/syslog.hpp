// SPDX-License-Identifier: Apache-2.0
#pragma once
// The module's log channels. The module lives inside someone else's process, so it keeps its
// hands off the host's syslog settings (no openlog): every record travels on a connection of
// its own to the local logger. A log call never fails, blocks on a closed pipe or throws.
#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>
#include <type_traits>

#include "commons/util/format.hpp"
#include "pam-tovra/outcome.hpp"

namespace tovra {

enum class Severity : int { Crit = 2, Err = 3, Warn = 4, Info = 6, Debug = 7 };

// EscapeLine with every control as "\xNN", so that a text from a stick cannot start a record
// or a line of its own, nor read as another; a single line feed at the very end is kept.
std::string EscapeControlChars(std::string_view message);

// "<priority>Mmm dd hh:mm:ss pam-tovra[pid]: message", line-feed ended. The message is taken
// as it is.
std::string BuildRecord(Severity severity, const std::tm& localTime, pid_t pid, std::string_view message);

// Where a pass's records go when it runs away from the host (the pass service, or the pass
// library the module loads): to the module, which writes them as its own.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void Record(Severity severity, std::string_view message) noexcept = 0;
};

// Installs a record sink for this thread (null: the logger); the previous one comes back on
// destruction.
class ScopedRecordSink {
 public:
  explicit ScopedRecordSink(RecordSink* sink) noexcept;
  ~ScopedRecordSink();
  ScopedRecordSink(const ScopedRecordSink&) = delete;
  ScopedRecordSink& operator=(const ScopedRecordSink&) = delete;

 private:
  RecordSink* previous_;
};

// Best effort: a record the logger does not take is lost. With a record sink installed, the
// message goes there as it is.
void SendToSysLog(Severity severity, std::string_view message) noexcept;

// One line on standard output, written at once; a failed write is ignored.
void WriteStdOut(std::string_view message) noexcept;

namespace detail {
template <class... A>
void sysLog(Severity severity, commons::FormatString<std::type_identity_t<A>...> format, const A&... args) noexcept {
  try {
    SendToSysLog(severity, commons::Format<A...>(format, args...));
  } catch (...) {  // out of memory while formatting: the record is lost, the caller goes on
  }
}
}  // namespace detail

template <class... A>
void SysLogInfo(commons::FormatString<std::type_identity_t<A>...> format, const A&... args) noexcept {
  detail::sysLog<A...>(Severity::Info, format, args...);
}

template <class... A>
void SysLogWarn(commons::FormatString<std::type_identity_t<A>...> format, const A&... args) noexcept {
  detail::sysLog<A...>(Severity::Warn, format, args...);
}

template <class... A>
void SysLogErr(commons::FormatString<std::type_identity_t<A>...> format, const A&... args) noexcept {
  detail::sysLog<A...>(Severity::Err, format, args...);
}

template <class... A>
void SysLogCrit(commons::FormatString<std::type_identity_t<A>...> format, const A&... args) noexcept {
  detail::sysLog<A...>(Severity::Crit, format, args...);
}

// Sent only when the module argument debug is given; never with a password, digest or token.
template <class... A>
void SysLogDebug(commons::FormatString<std::type_identity_t<A>...> format, const A&... args) noexcept {
  if (DebugRecordsOn()) detail::sysLog<A...>(Severity::Debug, format, args...);
}

namespace detail {
template <class... A>
void outcome(Tone tone, commons::FormatString<std::type_identity_t<A>...> format, const A&... args) noexcept {
  try {
    WriteOutcome(tone, commons::Format<A...>(format, args...));
  } catch (...) {
  }
}
}  // namespace detail

// The outcome lines: on standard output, or through the PAM conversation with the module
// argument conv (outcome.hpp). Both kinds read the same on standard output.
template <class... A>
void StdOutLog(commons::FormatString<std::type_identity_t<A>...> format, const A&... args) noexcept {
  detail::outcome<A...>(Tone::Info, format, args...);
}

template <class... A>
void StdOutRefusal(commons::FormatString<std::type_identity_t<A>...> format, const A&... args) noexcept {
  detail::outcome<A...>(Tone::Refusal, format, args...);
}

}  // namespace tovra

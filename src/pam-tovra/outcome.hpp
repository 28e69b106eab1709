// SPDX-License-Identifier: Apache-2.0
#pragma once
// Where the outcome lines of a pass go, and whether its debug records are sent. Both are
// chosen by the entry point from the module arguments and hold for the calling thread until
// the entry call returns: the log channels are free functions called from every step of a
// pass, and a pass runs whole on the thread that called the entry point.
#include <string>
#include <string_view>

namespace tovra {

// Information ("Auth OK", "Insert your USB stick") or the reason for a refusal.
enum class Tone { Info, Refusal };

class OutcomeSink {
 public:
  virtual ~OutcomeSink() = default;
  virtual void Write(Tone tone, std::string_view line) noexcept = 0;
};

// Installs a sink (null: standard output) and the debug switch for this thread; the previous
// ones come back on destruction.
class ScopedPassOutput {
 public:
  ScopedPassOutput(OutcomeSink* sink, bool debug) noexcept;
  ~ScopedPassOutput();
  ScopedPassOutput(const ScopedPassOutput&) = delete;
  ScopedPassOutput& operator=(const ScopedPassOutput&) = delete;

 private:
  OutcomeSink* previousSink_;
  bool previousDebug_;
};

// To this thread's sink, else one line on standard output.
void WriteOutcome(Tone tone, std::string_view line) noexcept;

bool DebugRecordsOn() noexcept;

// A line as a conversation message: control characters escaped as on standard output, and cut
// at a character boundary so that it fits PAM_MAX_MSG_SIZE with its NUL.
std::string ConversationText(std::string_view line);

}  // namespace tovra

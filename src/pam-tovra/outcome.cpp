// SPDX-License-Identifier: Apache-2.0
#include "pam-tovra/outcome.hpp"

#include <security/_pam_types.h>

#include <utility>

#include "pam-tovra/syslog.hpp"

namespace tovra {

namespace {

// Plain pointers and a flag: nothing to destroy when a host unloads the module.
thread_local OutcomeSink* currentSink = nullptr;
thread_local bool debugOn = false;

constexpr std::size_t kMaxConversationText = PAM_MAX_MSG_SIZE - 1;

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// Each exchange installs the new value and keeps the old one in a single step. Scopes may nest on
// a thread, provided they end in reverse order of their creation.
ScopedPassOutput::ScopedPassOutput(OutcomeSink* sink, bool debug) noexcept
    : previousSink_(std::exchange(currentSink, sink)), previousDebug_(std::exchange(debugOn, debug)) {}

ScopedPassOutput::~ScopedPassOutput() {
  currentSink = previousSink_;
  debugOn = previousDebug_;
}

void WriteOutcome(Tone tone, std::string_view line) noexcept {
  if (currentSink != nullptr) {
    currentSink->Write(tone, line);
  } else {
    WriteStdOut(line);
  }
}

bool DebugRecordsOn() noexcept { return debugOn; }

std::string ConversationText(std::string_view line) {
  // Escaping comes before measuring because it can lengthen the text.
  std::string text = EscapeControlChars(line);
  if (text.size() <= kMaxConversationText) return text;
  // text[cut] is the first byte dropped. While it is a continuation byte, its character began
  // earlier, so the cut moves back to that character's lead byte: with a limit of 511, a two-byte
  // character at 510 and 511 is dropped whole.
  std::size_t cut = kMaxConversationText;
  while (cut > 0 && isContinuationByte(text[cut])) --cut;
  text.resize(cut);
  return text;
}

}  // namespace tovra

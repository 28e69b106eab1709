// SPDX-License-Identifier: Apache-2.0
#pragma once
// A receipt's payload: what a machine says it did with one envelope from a stick, signed with
// the machine's own key. The daemon writes it ("receipt.N.json" beside "log_command.N.log");
// korvelctl receipts reads it back. One JSON object, its members in a fixed order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/json/record_decoder.hpp"

namespace commons {

struct Receipt {
  std::optional<std::string> machine;  // the identity; none when it could not be read
  std::string key;                     // the machine key's fingerprint
  std::int64_t counter = 0;            // per machine, only grows
  std::string envelopeSha256;          // of command.json's bytes; empty when unreadable
  std::optional<std::string> jti;
  std::optional<std::string> command;  // none when the payload could not be read
  std::vector<std::string> args;
  std::optional<std::string> refused;  // the reason, for an envelope not run
  std::int64_t start = 0;              // seconds since the epoch, UTC ("time" of a refusal)
  std::int64_t end = 0;
  std::string outcome;  // as "command finished with" logs it
  std::optional<std::int64_t> exit;
  std::optional<std::string> signal;
  std::optional<std::string> log;  // the log copy's name, when there is one
  std::string logSha256;
  std::int64_t logSize = 0;
};

std::string ReceiptPayloadText(const Receipt& receipt);

// Errors: the JSON reader's, and "receipt without key" or "receipt without counter".
Decoded<Receipt> DecodeReceiptPayload(std::string_view text);

}  // namespace commons

// SPDX-License-Identifier: Apache-2.0
#pragma once
// The receipt a machine leaves on the stick for each envelope it acted on (RECEIPTS=on):
// "receipt.N.json", an envelope in the commands' format signed with the machine key, whose
// payload says which machine ran what, when, how it ended and what its log copy holds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/machine_key.hpp"

namespace korvel {

// What a receipt tells of one envelope.
struct ReceiptFacts {
  std::string envelopeSha256;  // of command.json's bytes, hexadecimal
  std::optional<std::string> jti;
  std::optional<std::string> command;  // none when the payload could not be read
  std::vector<std::string> args;
  std::optional<std::string> refused;  // the reason, for an envelope not run
  std::int64_t start = 0;              // seconds since the epoch, UTC
  std::int64_t end = 0;
  std::string outcome;  // the run's result as "command finished with" logs it
  // The log copy on the stick, when there is one.
  std::optional<std::string> logName;
  std::string logSha256;
  std::int64_t logSize = 0;
  std::optional<std::uint32_t> number;  // the copy's N, which the receipt's name takes
};

// The payload text: one JSON object, the members in a fixed order; machine is this machine's
// identity (null when it cannot be read).
std::string ReceiptPayload(const ReceiptFacts& facts, const std::optional<std::string>& machine,
                           std::string_view fingerprint, std::uint64_t counter);

// Counts, signs and writes the receipt into dir, synced with it; every failure is one line
// ("Error when writing receipt : ERROR") and leaves no partial receipt behind.
void WriteReceipt(const ReceiptFacts& facts, const MachineKey& key, std::string_view dir);

}  // namespace korvel

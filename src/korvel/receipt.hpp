// SPDX-License-Identifier: Apache-2.0
#pragma once
// The receipt a machine leaves on the stick for each envelope it acted on (RECEIPTS=on):
// "receipt.N.json", an envelope in the commands' format signed with the machine key, whose
// payload (commons/json/receipt.hpp) says which machine ran what, when, how it ended and what
// its log copy holds.
#include <cstdint>
#include <optional>
#include <string_view>

#include "commons/json/receipt.hpp"
#include "korvel/machine_key.hpp"

namespace korvel {

// Sets the receipt's exit or signal from its outcome, the runner's text ("<nil>", "exit
// status N", "signal: NAME"); neither for a program that could not start.
void SetEnd(commons::Receipt& receipt);

// Fills in the machine, its key and the next counter, signs and writes the receipt into dir,
// under number (the log copy's N) or, without one, a new N, synced with dir. Every failure is
// one line ("Error when writing receipt : ERROR") and leaves no partial receipt behind.
// The machine is the identity derived from machineIdFile (State::machineIdFile).
// The receipt's counter, once it is written.
std::optional<std::uint64_t> WriteReceipt(commons::Receipt receipt, const MachineKey& key,
                                          std::string_view machineIdFile, std::string_view dir,
                                          std::optional<std::uint32_t> number);

}  // namespace korvel

// SPDX-License-Identifier: Apache-2.0
#pragma once
// Reading receipts back: the machine keys collected from a fleet (korvel --print-machine-id on
// each), and what each receipt on a stick proves of its machine, its run and its log copy.
#include <memory>
#include <string>
#include <vector>

#include "commons/crypto/public_key.hpp"
#include "commons/json/receipt.hpp"
#include "commons/util/error.hpp"

namespace korvelctl {

struct KnownMachine {
  std::string identity;
  std::string fingerprint;
  std::shared_ptr<const commons::PublicKey> key;
};

// Blocks as korvel --print-machine-id prints them, one after another: the identity, the key's
// fingerprint, the public key's PEM. Blank lines between them are skipped. Errors: "FILE: line
// N: ...", and "FILE: the key of IDENTITY has fingerprint F, not G" for a block whose lines
// disagree.
commons::Result<std::vector<KnownMachine>> ParseMachines(const std::string& text, const std::string& name);

// What one receipt file proves.
struct ReceiptCheck {
  std::string file;     // "receipt.N.json"
  std::string verdict;  // "verified", "altered", "unknown machine", "unreadable: ERROR"
  std::string log;      // "verified", "altered", "missing", or "-" for none
  std::optional<commons::Receipt> receipt;
  bool Good() const { return verdict == "verified" && (log == "verified" || log == "-"); }
};

// Every "receipt.N.json" in dir, by the time of its run, then its counter. Error: the
// directory's.
commons::Result<std::vector<ReceiptCheck>> CheckReceipts(const std::string& dir,
                                                         const std::vector<KnownMachine>& machines);

// One line a receipt, under a header line: MACHINE COMMAND START EXIT LOG, columns aligned;
// every text from the stick escaped as the daemon's lines escape it. LOG says "log verified",
// "log altered", "log missing" or "no log", or, for a receipt that does not verify, "receipt
// altered", "receipt unknown machine" or "receipt unreadable: ERROR".
std::string ReceiptTable(const std::vector<ReceiptCheck>& checks);

// The same as a JSON array, one object a receipt, and a line end.
std::string ReceiptJson(const std::vector<ReceiptCheck>& checks);

}  // namespace korvelctl

// SPDX-License-Identifier: Apache-2.0
#pragma once
// The machine's own key pair, which signs its receipts (RECEIPTS=on): made once, at first
// start, and kept at MACHINE_KEY, readable by root alone.
#include <cstdint>
#include <string>

#include "commons/config/config.hpp"
#include "commons/crypto/private_key.hpp"
#include "commons/util/error.hpp"

namespace korvel {

struct MachineKey {
  commons::PrivateKey key;
  std::string fingerprint;  // as korvelctl fingerprint prints the public half
  std::string publicPem;
  std::string path;
};

// Whether the configuration asks for receipts: "on" exactly; anything else is off.
bool ReceiptsOn(const commons::Config& config);

// The key at path; when there is no file there, a fresh P-521 key written there first (mode
// 0600, synced with its directory). A file that is not a regular file of ours, or that group
// or others may read, is refused. Errors: "open PATH: description", "PATH: not a regular file
// owned by root", "PATH: readable by group or others", "PATH: not a PEM private key: ...",
// "PATH: the private key is not an EC key on P-521", and those of writing it.
commons::Result<MachineKey> LoadOrMakeMachineKey(const std::string& path);

// Where the receipts' counter is kept: "receipt-counter" beside the key.
std::string CounterPath(const MachineKey& key);

// The counter's next value, recorded (replaced atomically, synced) before it is returned, so
// that no value is ever given twice, whatever crash comes. A missing file counts as 0.
// Errors: "read PATH: ...", "PATH: not a counter", and those of replacing it.
commons::Result<std::uint64_t> NextCounter(const std::string& path);

}  // namespace korvel

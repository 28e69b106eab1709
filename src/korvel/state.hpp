// SPDX-License-Identifier: Apache-2.0
#pragma once
// The daemon's state: what start-up reads, handed down to what a session needs of it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/config/config.hpp"
#include "commons/verdict/keyring.hpp"
#include "commons/crypto/machine_id.hpp"
#include "commons/crypto/public_key.hpp"
#include "korvel/cancel_token.hpp"
#include "korvel/machine_key.hpp"

namespace korvel {

// Built by start-up (RunDaemon) before the event reader exists, then passed down by reference
// and only read: sessions never overlap, and nothing else holds one.
struct State {
  std::shared_ptr<const commons::PublicKey> publicKey;
  // Keys trusted beside publicKey (PUBLIC_KEY_DIR); mostly none.
  std::vector<commons::KeyringKey> keyring;
  commons::Config props;
  // Where this machine's identity is derived from; tests point it at a file of their own.
  std::string machineIdFile{commons::kMachineIdPath};
  // With RECEIPTS=on, the key that signs them; none when receipts are off or it could not be had.
  std::optional<MachineKey> machineKey;
  const CancelToken* stop = nullptr;  // the run's token: a running command ends when it is cancelled
  // The delegated cgroup beneath which each command gets one of its own; empty: none (commands
  // run in the daemon's cgroup, and what they leave behind lives on).
  std::string commandCgroups;
};

}  // namespace korvel

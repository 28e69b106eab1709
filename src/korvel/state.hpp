// SPDX-License-Identifier: Apache-2.0
#pragma once
// The daemon's process-wide state and its one log function.
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "commons/config/config.hpp"
#include "commons/crypto/keyring.hpp"
#include "commons/crypto/machine_id.hpp"
#include "commons/crypto/public_key.hpp"
#include "commons/util/format.hpp"
#include "korvel/cancel_token.hpp"

namespace korvel {

// Written only by start-up, before the event reader exists; read-only afterwards.
struct State {
  std::shared_ptr<const commons::PublicKey> publicKey;
  // Keys trusted beside publicKey (PUBLIC_KEY_DIR); mostly none.
  std::vector<commons::KeyringKey> keyring;
  commons::Config props;
  // Where this machine's identity is derived from; tests point it at a file of their own.
  std::string machineIdFile{commons::kMachineIdPath};
  const CancelToken* stop = nullptr;  // the run's token: a running command ends when it is cancelled
};

extern State state;

// Writes line and a newline to standard output in one write, at once, escaped as EscapeLine
// says (\n, \r and \t in their short forms), so one message is always exactly one line.
void WriteLine(std::string_view line);

template <class... A>
void Log(commons::FormatString<std::type_identity_t<A>...> format, const A&... args) {
  WriteLine(commons::Format<A...>(format, args...));
}

}  // namespace korvel

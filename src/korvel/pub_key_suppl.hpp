// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <string>

#include "commons/config/config.hpp"
#include "commons/crypto/public_key.hpp"
#include "commons/verdict/trusted_keys.hpp"

namespace korvel {

// Every line about the trusted keys (commons/verdict/trusted_keys.hpp) on the daemon's channel.
void LogKeyNote(commons::KeyNote kind, const std::string& line);

// The key file chosen from PUBLIC_KEY in the daemon's configuration (State::props) by the
// core's rules; logs its choice. props must outlive the supplier.
class PubKeySuppl final : public commons::PublicKeySupplier {
 public:
  explicit PubKeySuppl(const commons::Config& props) : props_(props) {}
  commons::Result<commons::File> GetPublicKeyReader() override;

 private:
  const commons::Config& props_;
};

}  // namespace korvel

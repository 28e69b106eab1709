// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <string_view>

#include "commons/crypto/public_key.hpp"

namespace korvel {

// The key file named by PUBLIC_KEY in state.props, else the default; logs its choice.
class PubKeySuppl final : public commons::PublicKeySupplier {
 public:
  commons::Result<commons::File> GetPublicKeyReader() override;
};

}  // namespace korvel

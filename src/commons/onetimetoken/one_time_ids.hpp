// SPDX-License-Identifier: Apache-2.0
#pragma once
// Where a verdict spends an id that may be used once: a command's "jti", an authorization's
// token. The verdicts see only this, so that the daemon's store, the module's, and a look that
// records nothing (korvelctl verify --here) all take the same road.
#include <string_view>

#include "commons/util/error.hpp"

namespace commons {

class OneTimeIds {
 public:
  virtual ~OneTimeIds() = default;
  // true: never spent before, and spent now (durably, for a store); false: spent before; an
  // error: the store's own.
  virtual Result<bool> Spend(std::string_view id) = 0;
};

}  // namespace commons

// SPDX-License-Identifier: Apache-2.0
#include "korvel/state.hpp"

namespace korvel {

State state;

}  // namespace korvel

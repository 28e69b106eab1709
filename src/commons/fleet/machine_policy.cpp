// SPDX-License-Identifier: Apache-2.0
#include "commons/fleet/machine_policy.hpp"

#include <utility>

#include "commons/config/settings.hpp"

namespace commons {

Here MachineHere(const Config& props, std::string machineIdFile) {
  Here here = ThisMachineNow(std::move(machineIdFile));
  here.required = ParseRequiredClaims(ValueOr(props, kRequireClaims));
  return here;
}

}  // namespace commons

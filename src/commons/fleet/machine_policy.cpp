// SPDX-License-Identifier: Apache-2.0
#include "commons/fleet/machine_policy.hpp"

#include <utility>

#include "commons/config/settings.hpp"
#include "commons/fleet/time_floor.hpp"

namespace commons {

Here MachineHere(const Config& props, std::string machineIdFile) {
  Here here = ThisMachineNow(std::move(machineIdFile));
  here.required = ParseRequiredClaims(ValueOr(props, kRequireClaims));
  const std::string floorFile = ValueOr(props, kTimeFloor);
  if (floorFile.empty()) return here;
  here.floor = TimeFloor(floorFile);
  // The envelope is accepted by then: a floor that cannot be raised only stays where it was,
  // which refuses nothing more than before.
  here.noteIssuedAt = [floorFile, now = here.now](std::int64_t issuedAt) {
    (void)RaiseTimeFloor(floorFile, issuedAt, now);
  };
  return here;
}

}  // namespace commons

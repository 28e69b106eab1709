// SPDX-License-Identifier: Apache-2.0
#pragma once
// What a machine's own configuration adds to the checks of every envelope, beyond the claims
// the envelope carries: the claims it demands (REQUIRE_CLAIMS) and the time floor
// (TIME_FLOOR, commons/fleet/time_floor.hpp). Both programs build their Here
// through it, each from its own configuration file; with none of the settings given, the
// checks are the claims' alone, as before.
#include <string>

#include "commons/config/config.hpp"
#include "commons/crypto/machine_id.hpp"
#include "commons/verdict/claims.hpp"

namespace commons {

// The real clock, the identity derived from machineIdFile and the configuration's demands.
Here MachineHere(const Config& props, std::string machineIdFile = std::string(kMachineIdPath));

}  // namespace commons

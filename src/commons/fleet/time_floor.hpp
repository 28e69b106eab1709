// SPDX-License-Identifier: Apache-2.0
#pragma once
// The time floor: the earliest time this machine still believes a clock reading. A clock wound
// back (by hand, by a forged time source, by a dead battery) would otherwise make an expired
// envelope good again. The floor is the newest of: the "iat" values of the envelopes accepted
// here (kept in a file of their own, one per line, as the token store keeps tokens), the time
// systemd-timesyncd last saw (the modification time of its clock file) and the build time.
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/util/error.hpp"

namespace commons {

inline constexpr std::string_view kTimesyncClockFile = "/var/lib/systemd/timesync/clock";

// When this program was built (SOURCE_DATE_EPOCH when the build sets it).
std::int64_t BuildTime();

// The floor as path and clockFile give it now; a file that is missing or cannot be read adds
// nothing, and neither does a line that is no number.
std::int64_t TimeFloor(const std::string& path, std::string_view clockFile = kTimesyncClockFile);

// Records the issue time of an accepted envelope in path when it is newer than all there: never
// later than now, so that an envelope issued on a clock running ahead cannot lift the floor
// past the time this machine has seen. The line is synced before this returns; a crash at any
// point leaves the file as it was or with the line (TokenStore). Errors: the store's.
Status RaiseTimeFloor(const std::string& path, std::int64_t issuedAt, std::int64_t now);

}  // namespace commons

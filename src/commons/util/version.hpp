// SPDX-License-Identifier: Apache-2.0
#pragma once
// The version both deliverables and korvelctl print: the project's, from the build (which a
// test holds to debian/changelog's).

namespace commons {

inline constexpr const char* kVersion = KORVEL_VERSION;

}  // namespace commons

// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the wrapped test process is given: PAM services of its own and a user database of
// its own (main.cpp makes both before it runs the tests).

namespace testsupport {

inline constexpr const char* kService = "tovra";              // the module alone after the item setter
inline constexpr const char* kServiceWithArgs = "tovra_args";  // the same with module arguments
inline constexpr const char* kUser = "alice";
inline constexpr const char* kOversizedUser = "gecos";  // an entry larger than the lookup buffer

}  // namespace testsupport

// SPDX-License-Identifier: Apache-2.0
#pragma once
// Finding the program a bare command name stands for, the way the daemon's users expect
// from a shell: through PATH, with lexically cleaned candidates.
#include <string>
#include <string_view>

#include "commons/util/error.hpp"

namespace korvel {

// The shortest path naming the same file by lexical processing alone: doubled "/" and "."
// elements removed, ".." resolved against the element before it; "" becomes ".".
std::string cleanPath(std::string_view path);

// name in double quotes, with \" \\ \a \b \f \n \r \t \v for those characters, \xNN for
// other control bytes and bytes that are not UTF-8, \uNNNN or \UNNNNNNNN for code points
// that do not print.
std::string quoteName(std::string_view name);

// The first cleaned candidate "element/name" over the elements of PATH (an empty element
// meaning ".") that exists, is not a directory and has an execute bit. An unset or empty
// PATH has no elements. Error: exec: "NAME": executable file not found in $PATH
commons::Result<std::string> lookPath(std::string_view name);

}  // namespace korvel

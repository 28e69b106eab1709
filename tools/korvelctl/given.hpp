// SPDX-License-Identifier: Apache-2.0
#pragma once
// An option's value as the parser read it: not given, the value it reads as, or the usage
// error its text makes. The parser reads each value once; the error waits until the command
// asks for the value, so that a command says its errors in the order it checks them, whatever
// the order of the command line.
#include <optional>

#include "commons/util/error.hpp"

namespace korvelctl {

template <typename T>
using Given = std::optional<commons::Result<T>>;

}  // namespace korvelctl

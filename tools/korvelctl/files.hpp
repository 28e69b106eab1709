// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <string>
#include <string_view>
#include <utility>

#include "commons/util/error.hpp"
#include "commons/util/file.hpp"

namespace korvelctl {

// Writes content to path with the given mode, flushed to the device before it returns (a
// stick may be pulled right after). Without force an existing file is never touched; with
// force it is replaced atomically, so the mode is always the one asked for.
commons::Status WriteNewFile(const std::string& path, std::string_view content, unsigned mode, bool force);

bool Exists(const std::string& path);

commons::Result<std::string> ReadSmallFile(const std::string& path);

// Asks on the terminal without echo, twice, and insists both match.
commons::Result<std::string> AskPassword();

// One line from standard input, without its line end.
commons::Result<std::string> ReadPasswordLine();

// The same for another secret, named noun in the errors ("PIN").
commons::Result<std::string> ReadSecretLine(std::string_view noun);

// Asks once on the terminal without echo, showing text; without a terminal the error points
// to the option instead.
commons::Result<std::string> AskSecret(std::string_view text, std::string_view noun, std::string_view instead);

}  // namespace korvelctl

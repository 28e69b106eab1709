#pragma once
#include <string>
#include <string_view>

#include "commons/util/error.hpp"

namespace korvelctl {

// Writes content to path with the given mode, flushed to the device before it returns (a
// stick may be pulled right after). Without force an existing file is never touched; with
// force it is replaced atomically, so the mode is always the one asked for.
commons::Status WriteNewFile(const std::string& path, std::string_view content, unsigned mode, bool force);

commons::Result<std::string> ReadSmallFile(const std::string& path);

// Asks on the terminal without echo, twice, and insists both match.
commons::Result<std::string> AskPassword();

// One line from standard input, without its line end.
commons::Result<std::string> ReadPasswordLine();

}  // namespace korvelctl

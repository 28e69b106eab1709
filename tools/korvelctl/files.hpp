// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <string>
#include <string_view>
#include <utility>

#include "commons/util/error.hpp"

namespace korvelctl {

// Writes content to path with the given mode, flushed to the device before it returns (a
// stick may be pulled right after). Without force an existing file is never touched; with
// force it is replaced atomically, so the mode is always the one asked for.
commons::Status WriteNewFile(const std::string& path, std::string_view content, unsigned mode, bool force);

// A file written and synced under a temporary name beside its path, put in place by Commit;
// removed if never committed. Lets several files be replaced only once all of them are ready.
class StagedFile {
 public:
  static commons::Result<StagedFile> Write(const std::string& path, std::string_view content, unsigned mode);
  StagedFile(StagedFile&& o) noexcept : path_(std::move(o.path_)), temp_(std::exchange(o.temp_, {})) {}
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();
  commons::Status Commit();

 private:
  StagedFile(std::string path, std::string temp) : path_(std::move(path)), temp_(std::move(temp)) {}
  std::string path_, temp_;
};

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

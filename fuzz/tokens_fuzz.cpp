// SPDX-License-Identifier: Apache-2.0
// The token file as found on disk, then tokens asked for in turn. The input is the file's
// bytes up to the first 0xFF, then the tokens separated by 0xFF (a byte no token from a JSON
// text can hold). Each answer, the list in memory and the bytes left in the file are checked
// against a model of the store: the file's lines, then every token recorded, each once; no
// line of the file may ever be lost.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/onetimetoken/token_store.hpp"
#include "commons/util/unique_fd.hpp"
#include "fuzz_checks.hpp"

namespace {

using fuzz::violated;

constexpr char kSeparator = '\xFF';
// Each ask locks, reads and may rewrite the file: past a few dozen, more tokens per input only
// slow the search down.
constexpr std::size_t kMaxTokensAsked = 64;

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(kSeparator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// None when a line is too long to load.
std::optional<std::vector<std::string>> expectedLines(std::string_view file) {
  std::vector<std::string> lines;
  while (!file.empty()) {
    const std::size_t lf = file.find('\n');
    std::string_view line = file.substr(0, lf);
    if (line.size() > commons::kMaxTokenLineBytes) return std::nullopt;
    file.remove_prefix(lf == std::string_view::npos ? file.size() : lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

bool storable(std::string_view token) {
  return token.find('\n') == std::string_view::npos && !token.ends_with('\r') &&
         token.size() <= commons::kMaxTokenLineBytes;
}

std::string contentOf(int fd) {
  std::string bytes;
  char chunk[4096];
  for (off_t at = 0;; at += static_cast<off_t>(sizeof chunk)) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n < 0) violated();
    bytes.append(chunk, static_cast<std::size_t>(n));
    if (n < static_cast<ssize_t>(sizeof chunk)) return bytes;
  }
}

// A real file in a directory of this process's own: the store keeps its lock in a file beside
// the token file, so the token file needs a path, and parallel fuzzers must not share it.
const std::string& tokenFilePath() {
  static const std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "tokens_fuzz.XXXXXX").string();
    if (!::mkdtemp(dir.data())) violated();
    static const std::string removed = dir;
    std::atexit([] { std::filesystem::remove_all(removed); });
    return dir + "/tokens";
  }();
  return path;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out.append(line).push_back('\n');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> parts = split(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string_view file = parts.front();

  commons::UniqueFd fd(::open(tokenFilePath().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) violated();
  if (!file.empty() && ::pwrite(fd.get(), file.data(), file.size(), 0) != static_cast<ssize_t>(file.size())) violated();

  auto store = commons::TokenStore::NewTokenStore(fd.get());
  std::optional<std::vector<std::string>> model = expectedLines(file);
  if (!model) {
    if (store) violated();
    return 0;
  }
  if (!store || store->Tokens() != *model) violated();

  // What the file must hold: a save writes the list it read, one line per token, so a last
  // line that ends in CR without LF gets an LF and reads back without its CR from then on.
  std::string expectedFile(file);
  for (std::size_t i = 1; i < parts.size() && i <= kMaxTokensAsked; ++i) {
    const std::string_view token = parts[i];
    auto fresh = store->IsValid(token);
    const bool used = std::find(model->begin(), model->end(), token) != model->end();
    if (!storable(token)) {
      if (fresh) violated();
    } else if (!fresh || *fresh == used) {
      violated();
    } else if (*fresh) {
      model->emplace_back(token);
      expectedFile = joined(*model);
      model = expectedLines(expectedFile);
    }
  }

  if (contentOf(fd.get()) != expectedFile) violated();
  ::lseek(fd.get(), 0, SEEK_SET);
  auto reloaded = commons::TokenStore::NewTokenStore(fd.get());
  if (!reloaded || reloaded->Tokens() != *model) violated();
  return 0;
}

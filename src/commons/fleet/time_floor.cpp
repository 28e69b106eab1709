// SPDX-License-Identifier: Apache-2.0
#include "commons/fleet/time_floor.hpp"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "commons/onetimetoken/token_file.hpp"
#include "commons/onetimetoken/token_store.hpp"
#include "commons/util/file.hpp"

#ifndef KORVEL_BUILD_TIME
#error "KORVEL_BUILD_TIME (seconds since the epoch) comes from the build"
#endif

namespace commons {

namespace {

std::int64_t newestOf(const std::vector<std::string>& lines) {
  std::int64_t newest = 0;
  for (const std::string& line : lines) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec == std::errc() && end == line.data() + line.size()) newest = std::max(newest, value);
  }
  return newest;
}

std::int64_t recordedFloor(const std::string& path) {
  auto lines = ReadTokenFileIfAny(path);
  return lines ? newestOf(*lines) : 0;
}

std::int64_t modifiedAt(std::string_view path) {
  struct stat st {};
  if (HoldsNul(path) || ::stat(std::string(path).c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

}  // namespace

std::int64_t BuildTime() { return KORVEL_BUILD_TIME; }

std::int64_t TimeFloor(const std::string& path, std::string_view clockFile) {
  return std::max({recordedFloor(path), modifiedAt(clockFile), BuildTime()});
}

Status RaiseTimeFloor(const std::string& path, std::int64_t issuedAt, std::int64_t now) {
  const std::int64_t seen = std::min(issuedAt, now);
  auto fd = OpenTokenFile(path, 0644);
  if (!fd) return std::unexpected(fd.error());
  auto store = TokenStore::NewTokenStore(fd->get());
  if (!store) return std::unexpected(store.error());
  if (seen <= newestOf(store->Tokens())) return {};
  // Two programs raising it at once each add their line; the newest of the lines counts.
  auto recorded = store->IsValid(std::to_string(seen));
  if (!recorded) return std::unexpected(recorded.error());
  return {};
}

}  // namespace commons

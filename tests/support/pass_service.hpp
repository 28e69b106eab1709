// SPDX-License-Identifier: Apache-2.0
#pragma once
// The pass service for a test or a benchmark, inside the mount namespace it has entered with a
// directory of its own at /run/tovra. It is started as systemd starts it: the listening socket
// is made first and handed over as descriptor 3, so that the module's first connection never
// finds it missing. Start it after umockdev's test bed, whose devices it must see too; it is
// killed on destruction.
#include <sys/types.h>

#include <string>

namespace testsupport {

inline constexpr const char* kPassSocket = "/run/tovra/pass.socket";

class PassService {
 public:
  // Throws std::runtime_error when the socket cannot be made or the service not started.
  explicit PassService(const std::string& binary, const std::string& socket = kPassSocket);
  ~PassService();
  PassService(const PassService&) = delete;
  PassService& operator=(const PassService&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace testsupport

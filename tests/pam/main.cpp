// SPDX-License-Identifier: Apache-2.0
// The tests need pam_wrapper, nss_wrapper and umockdev preloaded, a PAM service directory and
// a user database of their own. Started plainly, the binary makes these in a temporary
// directory and runs itself again with the three libraries preloaded. It preloads umockdev's
// library itself, as umockdev-wrapper would: going through that shell script would set up
// pam_wrapper in the shell and in env too, each leaving a directory in /tmp behind on exec.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sandbox.hpp"
#include "support/skip.hpp"
#include "wrapped_env.hpp"

namespace {

using testsupport::WriteFile;

constexpr const char* kWrappedMarker = "TOVRA_PAM_TEST_WRAPPED";

// pam_set_items copies PAM_AUTHTOK from the environment into the handle, as an earlier module
// of a real stack would: an application may not set it.
std::string serviceFile(const std::string& moduleArguments) {
  return std::string("auth required ") + PAM_SET_ITEMS_MODULE + "\n" + "auth required " + PAM_TOVRA_MODULE +
         moduleArguments + "\n";
}

void writeEnvironment(const testsupport::TempDir& dir) {
  std::filesystem::create_directory(dir / "services");
  for (const auto& service : testsupport::kServices) {
    WriteFile(dir / "services/" + service.name, serviceFile(service.moduleArguments));
  }
  WriteFile(dir / "services/other", "");  // libpam looks for the fallback service and complains without it
  WriteFile(dir / "passwd", std::string(testsupport::kUser) + ":x:1000:1000:Alice:/home/alice:/bin/sh\n" +
                                testsupport::kOversizedUser + ":x:1001:1001:" + std::string(9000, 'g') +
                                ":/home/gecos:/bin/sh\n");
  WriteFile(dir / "group", "alice:x:1000:\ngecos:x:1001:\n");
  ::setenv("PAM_WRAPPER", "1", 1);
  ::setenv("PAM_WRAPPER_SERVICE_DIR", (dir / "services").c_str(), 1);
  ::setenv("NSS_WRAPPER_PASSWD", (dir / "passwd").c_str(), 1);
  ::setenv("NSS_WRAPPER_GROUP", (dir / "group").c_str(), 1);
  std::string preload = std::string(UMOCKDEV_PRELOAD_LIB) + ":" + PAM_WRAPPER_LIB + ":" + NSS_WRAPPER_LIB;
  if (const char* old = ::getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  ::setenv(kWrappedMarker, "1", 1);
}

int runWrapped(int argc, char** argv) {
  testsupport::TempDir dir;
  writeEnvironment(dir);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<char*> args{const_cast<char*>(self.c_str())};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::execv(self.c_str(), args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (::getenv(kWrappedMarker) == nullptr) return runWrapped(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return testsupport::RunAllTestsReportingSkips();
}

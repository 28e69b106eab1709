// SPDX-License-Identifier: Apache-2.0
#pragma once
// Helpers for the daemon's tests: temporary trees, captured standard output, real P-521 keys,
// signed envelopes, and children started without privilege or in a private mount namespace.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/util/error.hpp"
#include "commons/util/unique_fd.hpp"
#include "support/skip.hpp"
#include "support/test_support.hpp"

namespace korvel::testing {

// Generous: a deadline only turns a hang into a failure, it never measures anything.
inline constexpr std::chrono::seconds kDeadline{30};

using testsupport::IsRoot;
using testsupport::TempDir;
using testsupport::WriteFile;
// Whether the running kernel can mount a file system type now (as listed in /proc/filesystems).
bool KernelHasFileSystem(std::string_view type);

std::vector<std::string> SplitLines(std::string_view text);

// Redirects this process's standard output while alive; Lines() ends the capture.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::vector<std::string> Lines();

 private:
  void restore();
  commons::UniqueFd capture_;
  commons::UniqueFd saved_;
};

struct ChildOutput {
  std::vector<std::string> lines;
  int exitCode = -1;
};

// Runs body in a forked child with its standard output captured. When we are root the child
// first becomes nobody (uid and gid 65534) if dropPrivileges is set.
ChildOutput RunInChild(const std::function<int()>& body, bool dropPrivileges);

// A fresh P-521 key pair made with the openssl command line.
struct TestKey {
  std::string privatePemPath;
  std::string publicPem;
};
TestKey GenerateP521Key(const TempDir& dir);

// The base64url raw r||s ES512 signature of payload.
std::string SignEs512(const TestKey& key, std::string_view payload);
// An envelope file's text for payload and sign.
std::string EnvelopeJson(std::string_view payload, std::string_view sign);
std::string SignedEnvelope(const TestKey& key, std::string_view payload);

// The korvel binary, started in a private mount namespace in which /etc is an overlay whose
// /etc/korvel holds exactly `files` (name → content); the host's /etc is never written.
class KorvelProcess {
 public:
  static commons::Result<KorvelProcess> Start(const TempDir& scratch,
                                              const std::map<std::string, std::string>& files);
  KorvelProcess(KorvelProcess&&) noexcept;
  KorvelProcess& operator=(KorvelProcess&&) = delete;
  ~KorvelProcess();

  pid_t pid() const { return pid_; }
  // The next line of standard output; none at end of output or when the deadline has passed.
  std::optional<std::string> NextLine(std::chrono::steady_clock::time_point deadline);
  // Up to n lines, stopping early at end of output or at the deadline.
  std::vector<std::string> Lines(std::size_t n, std::chrono::steady_clock::time_point deadline);

  struct Exit {
    std::vector<std::string> stdoutLines;
    std::string stderrText;
    std::optional<int> exitCode;  // none when it did not exit normally before the deadline
  };
  // Everything the process writes until it exits.
  Exit WaitForExit(std::chrono::steady_clock::time_point deadline);

 private:
  KorvelProcess(pid_t pid, commons::UniqueFd out, commons::UniqueFd err);
  bool readMore(std::chrono::steady_clock::time_point deadline);

  pid_t pid_;
  commons::UniqueFd out_;
  commons::UniqueFd err_;
  std::string pending_;
  std::string errText_;
  bool outEnded_ = false;
};

// Why the namespace tests cannot run here, or none.
std::optional<std::string> NamespaceTestsUnavailable();

}  // namespace korvel::testing

// SPDX-License-Identifier: Apache-2.0
#pragma once
// The korvel binary started in a private mount namespace, for the daemon's tests; the rest
// (temporary trees, captured output, children, keys and envelopes) is the kit's (support/).
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commons/crypto/public_key.hpp"
#include "commons/util/error.hpp"
#include "commons/util/unique_fd.hpp"
#include "korvel/state.hpp"
#include "support/skip.hpp"
#include "support/signing.hpp"
#include "support/test_support.hpp"

namespace testsupport {

// Generous: a deadline only turns a hang into a failure, it never measures anything.
inline constexpr std::chrono::seconds kDeadline{30};

// The korvel binary, started in a private mount namespace in which /etc is an overlay whose
// /etc/korvel holds exactly `files` (name → content); the host's /etc is never written.
class KorvelProcess {
 public:
  static commons::Result<KorvelProcess> Start(const TempDir& scratch, const std::map<std::string, std::string>& files);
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

// What the daemon's start-up would hand a session that trusts publicKey, with every file the
// session reads or writes in dir, none of the host's: LOG_DIR dir/logs, JTI_STORE dir/jti,
// TOKEN_STORE dir/tokens, REVOKED_KEYS dir/revoked-keys and the machine id from dir/machine-id
// (dir/logs and dir/machine-id are the caller's to make).
korvel::State SessionStateIn(const std::string& dir, std::shared_ptr<const commons::PublicKey> publicKey);

// Why the namespace tests cannot run here, or none.
std::optional<std::string> NamespaceTestsUnavailable();

}  // namespace testsupport

// SPDX-License-Identifier: Apache-2.0
#pragma once
// Runs a piece of the module in a child process with a private mount namespace, in which
// /etc/security and /etc/korvel are directories of the test and /dev/log is a socket the test
// reads. The real /etc and /dev are never written: where a mount point is missing, the parent
// directory is overlaid with a throw-away layer in the child's namespace only.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/pass_service.hpp"
#include "support/skip.hpp"
#include "support/test_support.hpp"

namespace testsupport {

inline constexpr int kCrit = 34, kErr = 35, kWarn = 36, kInfo = 38, kDebug = 39;

// Running a sandbox needs root; tests skip with this reason otherwise.
inline constexpr const char* kNeedsRoot = "needs root for a private mount namespace and bind mounts";

// A system log record, the timestamp checked against the RFC 3164 form when parsed.
struct Record {
  int priority;
  pid_t pid;
  std::string text;
  friend bool operator==(const Record&, const Record&) = default;
};
std::ostream& operator<<(std::ostream& out, const Record& record);
std::optional<Record> ParseRecord(std::string_view raw);

enum class Logger { Datagram, Stream, Down };

struct Outcome {
  pid_t pid = -1;
  std::string result;                   // what the body returned
  std::string out;                      // the child's standard output
  std::vector<std::string> rawRecords;  // one per datagram or stream connection
  std::vector<Record> records;          // the parsable ones, in arrival order
};

// Builds the expected records of one process from (priority, text) pairs.
std::vector<Record> RecordsOf(pid_t pid, const std::vector<std::pair<int, std::string>>& lines);

class Sandbox {
 public:
  // What the child's /etc/security and /etc/korvel show.
  const std::string& SecurityDir() const { return security_.path(); }
  const std::string& KorvelDir() const { return korvel_.path(); }
  void WriteConfig(std::string_view text) const;
  void InstallPublicKey(const std::string& path) const;  // a path inside KorvelDir()

  // Runs body in the child (umask 0) and collects what it left. Fails the current test when
  // the child cannot be set up or does not end normally, and throws without forking when the
  // test process has a second thread (see sandbox.cpp).
  Outcome Run(const std::function<std::string()>& body, Logger logger = Logger::Datagram) const;

 private:
  TempDir security_;
  TempDir korvel_;
  TempDir scratch_;
  TempDir run_;  // /run/tovra in the child
};

}  // namespace testsupport

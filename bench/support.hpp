// SPDX-License-Identifier: Apache-2.0
#pragma once
// What every benchmark binary needs: the tests' kit (throw-away directories, whole-file writes,
// a signing key made at run time) and the process's own I/O counters.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/signing.hpp"
#include "support/test_support.hpp"

namespace bench {

using testsupport::TempDir;
using testsupport::WriteFile;

// Setup failures end the run: a benchmark that measured something else must not report.
[[noreturn]] void Die(std::string_view what);

// One P-521 key pair for the whole run, generated on first use.
const testsupport::SigningKey& RunKey();

// Counters of /proc/self/io: wchar counts bytes handed to write-type system calls,
// write_bytes those the page cache sent (or will send) to storage.
struct IoCounters {
  std::uint64_t wchar = 0;
  std::uint64_t writeBytes = 0;
  std::uint64_t rchar = 0;
};
IoCounters ReadIoCounters();

}  // namespace bench

// SPDX-License-Identifier: Apache-2.0
#pragma once
// What every benchmark binary needs: throw-away directories, whole-file writes, a signing key
// made at run time, and the process's own I/O counters.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "commons/crypto/public_key.hpp"
#include "signer.hpp"

namespace bench {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Setup failures end the run: a benchmark that measured something else must not report.
[[noreturn]] void Die(std::string_view what);

void WriteFile(const std::string& path, std::string_view data, unsigned mode = 0644);

// One P-521 key pair for the whole run, generated on first use.
struct SigningKey {
  korvelctl::PrivateKey priv;
  std::string publicPem;
  std::shared_ptr<const commons::PublicKey> pub;
};
const SigningKey& RunKey();

// Counters of /proc/self/io: wchar counts bytes handed to write-type system calls,
// write_bytes those the page cache sent (or will send) to storage.
struct IoCounters {
  std::uint64_t wchar = 0;
  std::uint64_t writeBytes = 0;
  std::uint64_t rchar = 0;
};
IoCounters ReadIoCounters();

}  // namespace bench

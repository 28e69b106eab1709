// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <openssl/err.h>

#include <string>
#include <string_view>

#include "commons/util/error.hpp"

namespace commons {

// Removes, on every way out of a scope, the entries that OpenSSL queued inside it, so that no
// stale reason reaches the next call on this thread. Entries queued before the scope stay.
class OpensslErrorScope {
 public:
  OpensslErrorScope() { ERR_set_mark(); }
  ~OpensslErrorScope() { ERR_pop_to_mark(); }
  OpensslErrorScope(const OpensslErrorScope&) = delete;
  OpensslErrorScope& operator=(const OpensslErrorScope&) = delete;
};

// "WHAT: REASON" with OpenSSL's reason for the newest queued entry, which is cleared with the
// rest of the queue.
inline std::unexpected<Error> OpensslFailure(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return Fail(std::string(what) + ": " + buf);
}

}  // namespace commons

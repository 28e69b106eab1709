// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <openssl/err.h>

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

}  // namespace commons

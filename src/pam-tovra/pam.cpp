// SPDX-License-Identifier: Apache-2.0
// pam_tovra, the PAM module that accepts signed one-time authorizations from plugged-in
// sticks. Every text it logs (its outcome lines and its syslog messages) is fixed: the tests
// assert each one to the byte and administrators match on them, so do not reword one.
//
// The module's entry points. Nothing may escape into the host: every exception ends here as
// a PAM code, and the password copy is wiped before its memory goes back to the allocator.
#include <security/pam_modules.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <memory>

#include "pam-tovra/pam_c.hpp"
#include "pam-tovra/pam_tovra.hpp"
#include "pam-tovra/syslog.hpp"

namespace tovra {
namespace {

struct FreeDeleter {
  void operator()(char* text) const { ::free(text); }
};
struct WipeAndFreeDeleter {
  void operator()(char* secret) const {
    ::explicit_bzero(secret, ::strlen(secret));
    ::free(secret);
  }
};

using UserName = std::unique_ptr<char, FreeDeleter>;
using Password = std::unique_ptr<char, WipeAndFreeDeleter>;

// The host is about to hold a password: keep it out of core dumps and debuggers.
__attribute__((constructor)) void disablePtrace() {
  if (disable_ptrace() != 0) SysLogWarn("unable to disable ptrace");
}

int authenticate(pam_handle_t* pamh) {
  // Declared in this order so that the password copy is released first.
  UserName cUsername(get_user(pamh));
  if (!cUsername) return PAM_USER_UNKNOWN;
  Password cPassword(get_authtok(pamh));
  if (!cPassword) return PAM_AUTHINFO_UNAVAIL;
  if (static_cast<std::int32_t>(get_uid(cUsername.get())) < 0) return PAM_USER_UNKNOWN;
  return pamAuthenticate(cUsername.get(), cPassword.get()) == AuthSuccess ? PAM_SUCCESS : PAM_AUTH_ERR;
}

}  // namespace
}  // namespace tovra

// Flags and module arguments are accepted and change nothing.
extern "C" int pam_sm_authenticate(pam_handle_t* pamh, int /*flags*/, int /*argc*/, const char** /*argv*/) {
  try {
    return tovra::authenticate(pamh);
  } catch (...) {
    return PAM_AUTH_ERR;
  }
}

extern "C" int pam_sm_setcred(pam_handle_t* /*pamh*/, int /*flags*/, int /*argc*/, const char** /*argv*/) {
  return PAM_IGNORE;
}

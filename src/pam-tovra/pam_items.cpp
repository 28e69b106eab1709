// SPDX-License-Identifier: Apache-2.0
#include "pam-tovra/pam_items.hpp"

#include <pwd.h>
#include <security/pam_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>

#include <vector>

namespace tovra {

namespace {

constexpr std::size_t kPasswdBufferSize = 8192;

// The copy outlives any later change of the item in libpam; a failed strdup looks the same as an
// item that is not set.
char* copyItem(pam_handle_t* pamh, int itemType) {
  if (pamh == nullptr) return nullptr;
  const void* item = nullptr;
  if (::pam_get_item(pamh, itemType, &item) != PAM_SUCCESS || item == nullptr) return nullptr;
  const char* text = static_cast<const char*>(item);
  // An empty password thus counts as none, and authenticate answers PAM_AUTHINFO_UNAVAIL before
  // any pass starts.
  if (*text == '\0') return nullptr;
  return ::strdup(text);
}

}  // namespace

char* get_user(pam_handle_t* pamh) { return copyItem(pamh, PAM_USER); }

// Reads only what the PAM stack has already stored; it never prompts for a password.
char* get_authtok(pam_handle_t* pamh) { return copyItem(pamh, PAM_AUTHTOK); }

const char* get_item_text(pam_handle_t* pamh, int itemType) {
  if (pamh == nullptr) return nullptr;
  const void* item = nullptr;
  if (::pam_get_item(pamh, itemType, &item) != PAM_SUCCESS) return nullptr;
  return static_cast<const char*>(item);
}

const char* get_env_text(pam_handle_t* pamh, const char* name) {
  return pamh == nullptr ? nullptr : ::pam_getenv(pamh, name);
}

// The text goes as an argument, never as the format: a stick's words may hold a '%'.
int converse_message(pam_handle_t* pamh, int style, const char* text) {
  // Stays null when the conversation gives no reply, which free accepts.
  char* response = nullptr;
  const int result = ::pam_prompt(pamh, style, &response, "%s", text);
  ::free(response);
  return result;
}

long get_uid(const char* username) {
  if (username == nullptr) return -1;
  std::vector<char> buffer(kPasswdBufferSize);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown user gives result 0 with found null, so both tests are needed.
  if (::getpwnam_r(username, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return -1;
  // authenticate narrows this to 32 bits: 4294967294 becomes -2 and is refused as unknown.
  return static_cast<long>(found->pw_uid);
}

// Applies to the whole host process, not just the calling thread.
int disable_ptrace() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace tovra

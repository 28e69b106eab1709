// SPDX-License-Identifier: Apache-2.0
#pragma once
// Helpers on the C side of the module: PAM items, the user database and the process flags.
#include <security/pam_modules.h>

namespace tovra {

// A malloc'ed copy of the PAM_USER item, or null when the handle is null, the item is not
// available, or it is empty. The caller frees it.
char* get_user(pam_handle_t* pamh);

// The same for the PAM_AUTHTOK item. The caller wipes and frees it.
char* get_authtok(pam_handle_t* pamh);

// The text of a string item (PAM_RHOST, PAM_TTY), or null when it is not set. libpam owns it.
const char* get_item_text(pam_handle_t* pamh, int itemType);

// The value of name in the PAM environment, or null when it is not set there. libpam owns it.
const char* get_env_text(pam_handle_t* pamh, const char* name);

// One message of the given style through the application's conversation: PAM's result code.
int converse_message(pam_handle_t* pamh, int style, const char* text);

// The user's numeric id, or -1 when the name is null, the lookup fails (also for an entry
// larger than the lookup buffer) or the user does not exist.
long get_uid(const char* username);

// prctl(PR_SET_DUMPABLE, 0): 0 on success.
int disable_ptrace();

}  // namespace tovra

// SPDX-License-Identifier: Apache-2.0
// pam_tovra, the PAM module that accepts signed one-time authorizations from plugged-in
// sticks. Every text it logs (its outcome lines and its syslog messages) is fixed: the tests
// assert each one to the byte and administrators match on them, so do not reword one.
//
// The module's entry points. Nothing may escape into the host: every exception ends here as
// a PAM code, and the password copy is wiped before its memory goes back to the allocator.
#include <limits.h>
#include <security/pam_modules.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <utmp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pam-tovra/args.hpp"
#include "pam-tovra/login_session.hpp"
#include "pam-tovra/outcome.hpp"
#include "pam-tovra/pam_items.hpp"
#include "pam-tovra/pass_client.hpp"
#include "pam-tovra/remote.hpp"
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

// The module argument conv: outcome lines as conversation messages, none under PAM_SILENT.
// A conversation that fails loses the line, as a failed write to standard output does.
class ConversationSink final : public OutcomeSink {
 public:
  ConversationSink(pam_handle_t* pamh, bool silent) : pamh_(pamh), silent_(silent) {}
  void Write(Tone tone, std::string_view line) noexcept override {
    if (silent_) return;
    try {
      converse_message(pamh_, tone == Tone::Info ? PAM_TEXT_INFO : PAM_ERROR_MSG, ConversationText(line).c_str());
    } catch (...) {
    }
  }

 private:
  pam_handle_t* pamh_;
  bool silent_;
};

const char* onOff(bool on) { return on ? "on" : "off"; }

std::string itemText(pam_handle_t* pamh, int itemType) {
  const char* text = get_item_text(pamh, itemType);
  return text ? text : "";
}

std::string hostName() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return "";
  return name.data();
}

// tmux and screen name themselves in the environment of the programs they start. In a setuid
// host the process environment is the caller's, and it is read here all the same: all a
// caller can do with it is have her own transaction refused.
std::string_view multiplexerOf(pam_handle_t* pamh) {
  for (const char* name : {"TMUX", "STY"}) {
    if (get_env_text(pamh, name) != nullptr || ::getenv(name) != nullptr) return name;
  }
  return {};
}

// Why a transaction that no sign marks as remote is not taken as local, or none when it is.
std::optional<std::string> whyNotLocal(pam_handle_t* pamh, std::string_view tty) {
  return WhyNotLocal({tty, multiplexerOf(pamh), CallerLoginSession()});
}

// deny_remote: refused before anything is read from a stick or the token store, unless the
// transaction shows a local session.
bool refusedAsRemote(pam_handle_t* pamh) {
  const std::string rhost = itemText(pamh, PAM_RHOST), tty = itemText(pamh, PAM_TTY);
  const bool remote = IsRemoteTransaction(rhost, tty, hostName()) || IsNetworkTerminal(tty, _PATH_UTMP);
  const std::optional<std::string> why = remote ? std::nullopt : whyNotLocal(pamh, tty);
  if (!remote && !why) {
    SysLogDebug("Local transaction (PAM_RHOST \"%s\", PAM_TTY \"%s\")", rhost, tty);
    return false;
  }
  if (why) {
    SysLogWarn("Remote login refused (PAM_RHOST \"%s\", PAM_TTY \"%s\") : %s", rhost, tty, *why);
  } else {
    SysLogWarn("Remote login refused (PAM_RHOST \"%s\", PAM_TTY \"%s\")", rhost, tty);
  }
  StdOutRefusal("Remote login refused");
  SysLogErr("Auth ERROR");
  StdOutRefusal("Auth Error");
  return true;
}

int authenticate(pam_handle_t* pamh, const ModuleArgs& args) {
  // Declared in this order so that the password copy is released first.
  UserName cUsername(get_user(pamh));
  if (!cUsername) return PAM_USER_UNKNOWN;
  Password cPassword(get_authtok(pamh));
  if (!cPassword) return PAM_AUTHINFO_UNAVAIL;
  if (static_cast<std::int32_t>(get_uid(cUsername.get())) < 0) return PAM_USER_UNKNOWN;
  SysLogDebug("User %s exists", cUsername.get());
  if (args.denyRemote && refusedAsRemote(pamh)) return PAM_AUTH_ERR;
  PassRequest request;
  request.user = cUsername.get();
  request.password = cPassword.get();
  request.debug = args.debug;
  request.waitSeconds = static_cast<int>(args.wait.count());
  return ReachPass(request) == AuthSuccess ? PAM_SUCCESS : PAM_AUTH_ERR;
}

int authenticateWithArgs(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  const ModuleArgs args = ParseModuleArgs(argc, argv);
  for (const std::string& line : args.ignored) SysLogErr("%s", line);
  ConversationSink conversation(pamh, (flags & PAM_SILENT) != 0);
  const ScopedPassOutput output(args.conv ? &conversation : nullptr, args.debug);
  SysLogDebug("Module arguments: deny_remote %s, conv %s, wait %d, debug on", onOff(args.denyRemote), onOff(args.conv),
              static_cast<int>(args.wait.count()));
  return authenticate(pamh, args);
}

}  // namespace
}  // namespace tovra

// Module arguments: pam_tovra(8). Without any, flags change nothing either.
extern "C" int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  try {
    return tovra::authenticateWithArgs(pamh, flags, argc, argv);
  } catch (...) {
    return PAM_AUTH_ERR;
  }
}

extern "C" int pam_sm_setcred(pam_handle_t* /*pamh*/, int /*flags*/, int /*argc*/, const char** /*argv*/) {
  return PAM_IGNORE;
}

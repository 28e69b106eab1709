// SPDX-License-Identifier: Apache-2.0
#include "pam-tovra/login_session.hpp"

#include <dlfcn.h>
#include <stdlib.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <memory>

namespace tovra {

namespace {

// Linked, libsystemd and its libraries would add about half a millisecond to every fresh
// host process that loads the module (su, sudo, login), although only deny_remote on a
// machine running logind needs it.
struct SdLogin {
  decltype(&::sd_pid_get_session) pidGetSession = nullptr;
  decltype(&::sd_session_is_remote) isRemote = nullptr;
  decltype(&::sd_session_get_type) getType = nullptr;
  decltype(&::sd_session_get_seat) getSeat = nullptr;
};

template <class F>
bool resolve(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(::dlsym(library, name));
  return function != nullptr;
}

// Loaded once and never unloaded, as the module itself stays loaded. Null when unavailable.
const SdLogin* sdLogin() {
  static const SdLogin* const loaded = []() -> const SdLogin* {
    void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr) return nullptr;
    static SdLogin api;
    const bool all = resolve(library, "sd_pid_get_session", api.pidGetSession) &&
                     resolve(library, "sd_session_is_remote", api.isRemote) &&
                     resolve(library, "sd_session_get_type", api.getType) &&
                     resolve(library, "sd_session_get_seat", api.getSeat);
    return all ? &api : nullptr;
  }();
  return loaded;
}

struct FreeDeleter {
  void operator()(char* text) const { ::free(text); }
};
using SdText = std::unique_ptr<char, FreeDeleter>;

// A text that sd-login hands over, or empty when it has none.
template <class Getter>
std::string textOf(Getter getter, const char* session) {
  char* raw = nullptr;
  if (getter(session, &raw) < 0) raw = nullptr;
  const SdText text(raw);
  return text ? std::string(text.get()) : std::string();
}

}  // namespace

std::optional<LoginSession> CallerLoginSession() {
  if (::access("/run/systemd/seats", F_OK) != 0) return std::nullopt;
  const SdLogin* sd = sdLogin();
  if (sd == nullptr) return std::nullopt;
  char* raw = nullptr;
  if (sd->pidGetSession(0, &raw) < 0) raw = nullptr;
  const SdText id(raw);
  if (!id) return std::nullopt;
  LoginSession session;
  session.id = id.get();
  // An error counts as remote: only a clear "no" is evidence of a local session.
  session.remote = sd->isRemote(id.get()) != 0;
  session.type = textOf(sd->getType, id.get());
  session.seated = !textOf(sd->getSeat, id.get()).empty();
  return session;
}

}  // namespace tovra

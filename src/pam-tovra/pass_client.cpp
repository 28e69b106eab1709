// SPDX-License-Identifier: Apache-2.0
#include "pam-tovra/pass_client.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <mutex>
#include <string>

#include "commons/util/sys_error.hpp"
#include "commons/util/unique_fd.hpp"
#include "pam-tovra/pass_home.hpp"
#include "pam-tovra/syslog.hpp"

namespace tovra {

namespace {

// Longer than any pass the service lets run (its own bounds end one first), past the wait.
constexpr auto kAnswerLimit = std::chrono::seconds(150);
constexpr std::string_view kPassLibrary = "tovra-pass.so";

struct Connection {
  commons::UniqueFd fd;
  int error = 0;  // errno of a failed connect
};

Connection connectTo(std::string_view path) {
  commons::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {std::move(fd), errno};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return {commons::UniqueFd(), ENAMETOOLONG};
  path.copy(address.sun_path, path.size());
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return {commons::UniqueFd(), errno};
  }
  return {std::move(fd), 0};
}

bool knownSeverity(int s) { return s == 2 || s == 3 || s == 4 || s == 6 || s == 7; }

// A host that authenticates on several threads gets its passes one after the other, as it
// always did: interleaved, their records and lines would mix. A wait for a stick comes first
// and takes no turn, so that another login of the host runs meanwhile.
std::mutex hostTurn;

// One frame of the answer written as the host's own; the verdict once it comes.
commons::Result<std::optional<AuthResult>> replay(int fd, const Frame& frame, std::unique_lock<std::mutex>& turn,
                                                  Deadline deadline) {
  if (frame.kind == FrameKind::Begin && frame.payload.empty() && !turn.owns_lock()) {
    turn.lock();
    if (auto go = WriteFrame(fd, FrameKind::Go, "", deadline); !go) return std::unexpected(go.error());
    return std::nullopt;
  }
  const std::string_view text = std::string_view(frame.payload).substr(frame.payload.empty() ? 0 : 1);
  const int tag = frame.payload.empty() ? -1 : static_cast<unsigned char>(frame.payload[0]);
  if (frame.kind == FrameKind::Verdict && frame.payload.size() == 1 && tag <= 1)
    return tag == 1 ? AuthSuccess : AuthError;
  if (frame.kind == FrameKind::Record && knownSeverity(tag)) {
    const auto severity = static_cast<Severity>(tag);
    if (severity != Severity::Debug || DebugRecordsOn()) SendToSysLog(severity, text);
    return std::nullopt;
  }
  if (frame.kind == FrameKind::Outcome && (tag == 0 || tag == 1)) {
    WriteOutcome(tag == 0 ? Tone::Info : Tone::Refusal, text);
    return std::nullopt;
  }
  return commons::Fail("pass channel: bad answer");
}

commons::Result<AuthResult> askService(int fd, const PassRequest& request) {
  const Deadline deadline = std::chrono::steady_clock::now() + kAnswerLimit + std::chrono::seconds(request.waitSeconds);
  // Without a wait the pass starts at once, in this host's turn.
  std::unique_lock turn(hostTurn, std::defer_lock);
  if (request.waitSeconds == 0) turn.lock();
  std::string payload = EncodeRequest(request);
  commons::Status sent = WriteFrame(fd, FrameKind::Request, payload, deadline);
  ::explicit_bzero(payload.data(), payload.size());
  if (!sent) return std::unexpected(sent.error());
  for (;;) {
    auto frame = ReadFrame(fd, deadline);
    if (!frame) return std::unexpected(frame.error());
    auto verdict = replay(fd, *frame, turn, deadline);
    if (!verdict) return std::unexpected(verdict.error());
    if (*verdict) return **verdict;
  }
}

AuthResult unreachable(std::string_view why) {
  SysLogErr("Pass service unreachable : %s", why);
  SysLogErr("Auth ERROR");
  StdOutRefusal("Auth Error");
  return AuthError;
}

// The pass library beside this module, loaded once and never unloaded.
commons::Result<tovra_pass_fn> passEntry() {
  static std::atomic<tovra_pass_fn> loaded{nullptr};
  if (tovra_pass_fn entry = loaded.load()) return entry;
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&passEntry), &self) == 0 || self.dli_fname == nullptr)
    return commons::Fail("dladdr: the module's own path is unknown");
  std::string path(self.dli_fname);
  path = path.substr(0, path.rfind('/') + 1) + std::string(kPassLibrary);
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) return commons::Fail(commons::Format("dlopen %s: %s", path, std::string(::dlerror())));
  auto entry = reinterpret_cast<tovra_pass_fn>(::dlsym(library, kPassEntry));
  if (entry == nullptr) return commons::Fail(commons::Format("dlsym %s: %s", path, std::string(kPassEntry)));
  loaded.store(entry);
  return entry;
}

void recordHere(void*, int severity, const char* text, unsigned long size) {
  if (knownSeverity(severity)) SendToSysLog(static_cast<Severity>(severity), std::string_view(text, size));
}

void outcomeHere(void*, int tone, const char* text, unsigned long size) {
  WriteOutcome(tone == 0 ? Tone::Info : Tone::Refusal, std::string_view(text, size));
}

AuthResult passInProcess(const PassRequest& request, std::string_view socketPath) {
  SysLogWarn("Pass service %s absent, the pass runs in this process", socketPath);
  auto entry = passEntry();
  if (!entry) return unreachable(entry.error().message);
  const int ok = (*entry)(request.user.c_str(), request.password.c_str(), DebugRecordsOn() ? 1 : 0, request.waitSeconds,
                          recordHere, outcomeHere, nullptr);
  return ok == 1 ? AuthSuccess : AuthError;
}

}  // namespace

AuthResult ReachPass(const PassRequest& request, std::string_view socketPath) {
  Connection connection = connectTo(socketPath);
  if (connection.error == ENOENT) return passInProcess(request, socketPath);
  if (connection.error != 0)
    return unreachable(commons::SysError("connect", std::string(socketPath), connection.error).message);
  auto verdict = askService(connection.fd.get(), request);
  if (!verdict) return unreachable(verdict.error().message);
  return *verdict;
}

}  // namespace tovra

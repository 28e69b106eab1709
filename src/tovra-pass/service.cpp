// SPDX-License-Identifier: Apache-2.0
#include "tovra-pass/service.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "commons/config/config.hpp"
#include "commons/config/settings.hpp"
#include "commons/util/file.hpp"
#include "commons/util/format.hpp"
#include "commons/util/sys_error.hpp"
#include "pam-tovra/syslog.hpp"
#include "tovra-pass/connection.hpp"
#include "tovra-pass/memory_gate.hpp"

namespace tovrapass {

namespace {

// The connections served or waiting, all and per user (countedUid), so that no user can take
// them all.
class OpenConnections {
 public:
  // The refusal's reason, or none when the connection may be served.
  std::optional<std::string> Enter(uid_t uid) {
    if (!enterUser(uid))
      return commons::Format("caller uid %d has %d connections open", static_cast<int>(uid), kMaxConnectionsPerUser);
    if (all_.fetch_add(1) >= kMaxConnections) {
      Leave(uid);
      return commons::Format("%d connections open", kMaxConnections);
    }
    return std::nullopt;
  }
  void Leave(uid_t uid) {
    all_.fetch_sub(1);
    if (uid == 0) return;
    std::lock_guard lock(mutex_);
    if (--perUser_[uid] == 0) perUser_.erase(uid);
  }

 private:
  bool enterUser(uid_t uid) {
    if (uid == 0) return true;
    std::lock_guard lock(mutex_);
    if (perUser_[uid] >= kMaxConnectionsPerUser) return false;
    ++perUser_[uid];
    return true;
  }

  std::atomic<int> all_{0};
  std::mutex mutex_;
  std::map<uid_t, int> perUser_;
};

// What the service's connections share, built once by Serve.
struct Service {
  Service() : shared(kMaxPasses) {}
  Shared shared;
  OpenConnections open;
};

std::optional<Peer> peerOf(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return std::nullopt;
  return Peer{cred.pid, cred.uid};
}

// The real uid of a process, from the first field of its "Uid:" line; none once it is gone.
std::optional<uid_t> realUidOf(pid_t pid) {
  auto file = commons::OpenRead(commons::Format("/proc/%d/status", static_cast<int>(pid)));
  if (!file) return std::nullopt;
  auto status = commons::ReadAll(*file, 64 * 1024);
  if (!status) return std::nullopt;
  const auto at = status->find("\nUid:\t");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<uid_t>(std::strtoul(status->c_str() + at + 6, nullptr, 10));
}

// Whose connections this one counts among. A root caller is most often a setuid host (su,
// sudo) that any user may start a hundred times over; it counts as the user who started it, its
// real uid, so that she is held to the same few connections as when she connects herself and
// cannot fill the service's places for everyone else. Root's own hosts (login, sshd, a display
// manager) count as no one. A caller already gone counts as no one too: its connection ends at
// its first read.
uid_t countedUid(const Peer& peer) {
  if (peer.uid != 0) return peer.uid;
  return realUidOf(peer.pid).value_or(0);
}

void serveCounted(commons::UniqueFd fd, Peer peer, uid_t counted, Service& service) {
  try {
    ServeConnection(std::move(fd), peer, service.shared);
  } catch (...) {  // out of memory: this connection closes, the others go on
  }
  service.open.Leave(counted);
}

// A thread for the connection, or a closed one when too many are open already.
void dispatch(commons::UniqueFd fd, Service& service) {
  const std::optional<Peer> peer = peerOf(fd.get());
  if (!peer) return tovra::SysLogErr("Pass refused : %s", commons::ErrnoText(errno));
  const uid_t counted = countedUid(*peer);
  if (auto refusal = service.open.Enter(counted)) return tovra::SysLogErr("Pass refused : %s", *refusal);
  try {
    std::thread(serveCounted, std::move(fd), *peer, counted, std::ref(service)).detach();
  } catch (...) {
    service.open.Leave(counted);
    tovra::SysLogErr("Pass refused : no thread for the connection");
  }
}

bool isExhaustion(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

static_assert(kExhaustedPause < std::chrono::seconds(1), "the pause fits in a timespec's nanoseconds");

// Out of descriptors (the process's or the system's) or of kernel memory, accept fails at once
// for as long as that lasts: a retry at once would spin at full speed and starve the
// connections that could end and give theirs back. Callers wait in the listening queue
// meanwhile. Nothing is logged: a record needs a descriptor of its own to reach the logger.
void pauseAfterExhaustion() {
  timespec rest{0, std::chrono::nanoseconds(kExhaustedPause).count()};
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &rest, &rest) == EINTR) {
  }
}

}  // namespace

int Serve(int listenFd) {
  // Our own process: a caller that goes away mid-answer must not end it.
  ::signal(SIGPIPE, SIG_IGN);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);  // passwords pass through: no core, no tracer
  const commons::Config config = commons::LoadConfig(commons::kModuleConfigPath);
  static MemoryGate gate(MemoryBoundKiB(commons::ValueOr(config, commons::kArgon2idMemory)), kQueueLimit);
  commons::SetArgon2idMemoryGate(&gate);
  // Made once and never destroyed: the connections' detached threads hold it to the end.
  static Service service;
  for (;;) {
    commons::UniqueFd fd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
    const int err = errno;
    if (fd) {
      dispatch(std::move(fd), service);
    } else if (isExhaustion(err)) {
      pauseAfterExhaustion();
    } else if (err != EINTR && err != ECONNABORTED) {
      tovra::SysLogCrit("Pass service stops : accept: %s", commons::ErrnoText(err));
      return 1;
    }
  }
}

}  // namespace tovrapass

// SPDX-License-Identifier: Apache-2.0
#include "tovra-pass/service.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "commons/config/config.hpp"
#include "commons/config/settings.hpp"
#include "commons/util/format.hpp"
#include "commons/util/sys_error.hpp"
#include "pam-tovra/syslog.hpp"
#include "tovra-pass/connection.hpp"
#include "tovra-pass/memory_gate.hpp"

namespace tovrapass {

namespace {

// The connections served or waiting, all and per caller that is not root, so that no user can
// take them all.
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

void serveCounted(commons::UniqueFd fd, Peer peer, Service& service) {
  try {
    ServeConnection(std::move(fd), peer, service.shared);
  } catch (...) {  // out of memory: this connection closes, the others go on
  }
  service.open.Leave(peer.uid);
}

// A thread for the connection, or a closed one when too many are open already.
void dispatch(commons::UniqueFd fd, Service& service) {
  const std::optional<Peer> peer = peerOf(fd.get());
  if (!peer) return tovra::SysLogErr("Pass refused : %s", commons::ErrnoText(errno));
  if (auto refusal = service.open.Enter(peer->uid)) return tovra::SysLogErr("Pass refused : %s", *refusal);
  try {
    std::thread(serveCounted, std::move(fd), *peer, std::ref(service)).detach();
  } catch (...) {
    service.open.Leave(peer->uid);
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

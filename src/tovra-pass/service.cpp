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
#include <thread>

#include "commons/config/config.hpp"
#include "commons/config/settings.hpp"
#include "commons/util/sys_error.hpp"
#include "pam-tovra/syslog.hpp"
#include "tovra-pass/connection.hpp"
#include "tovra-pass/memory_gate.hpp"

namespace tovrapass {

namespace {

std::atomic<int> connections{0};

// The connections open per caller that is not root, so that no user can take them all.
std::mutex perUserMutex;
std::map<uid_t, int> perUser;

bool enterUser(uid_t uid) {
  if (uid == 0) return true;
  std::lock_guard lock(perUserMutex);
  if (perUser[uid] >= kMaxConnectionsPerUser) return false;
  ++perUser[uid];
  return true;
}

void leaveUser(uid_t uid) {
  if (uid == 0) return;
  std::lock_guard lock(perUserMutex);
  if (--perUser[uid] == 0) perUser.erase(uid);
}

std::optional<Peer> peerOf(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return std::nullopt;
  return Peer{cred.pid, cred.uid};
}

void serveCounted(commons::UniqueFd fd, Peer peer, PassSlots& slots) {
  try {
    ServeConnection(std::move(fd), peer, slots);
  } catch (...) {  // out of memory: this connection closes, the others go on
  }
  leaveUser(peer.uid);
  connections.fetch_sub(1);
}

// A thread for the connection, or a closed one when too many are open already.
void dispatch(commons::UniqueFd fd, PassSlots& slots) {
  const std::optional<Peer> peer = peerOf(fd.get());
  if (!peer) return tovra::SysLogErr("Pass refused : %s", commons::ErrnoText(errno));
  if (!enterUser(peer->uid))
    return tovra::SysLogErr("Pass refused : caller uid %d has %d connections open", static_cast<int>(peer->uid),
                            kMaxConnectionsPerUser);
  if (connections.fetch_add(1) >= kMaxConnections) {
    connections.fetch_sub(1);
    leaveUser(peer->uid);
    return tovra::SysLogErr("Pass refused : %d connections open", kMaxConnections);
  }
  try {
    std::thread(serveCounted, std::move(fd), *peer, std::ref(slots)).detach();
  } catch (...) {
    connections.fetch_sub(1);
    leaveUser(peer->uid);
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
  static PassSlots slots(kMaxPasses);
  for (;;) {
    commons::UniqueFd fd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
    const int err = errno;
    if (fd) {
      dispatch(std::move(fd), slots);
    } else if (isExhaustion(err)) {
      pauseAfterExhaustion();
    } else if (err != EINTR && err != ECONNABORTED) {
      tovra::SysLogCrit("Pass service stops : accept: %s", commons::ErrnoText(err));
      return 1;
    }
  }
}

}  // namespace tovrapass

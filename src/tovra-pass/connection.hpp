// SPDX-License-Identifier: Apache-2.0
#pragma once
// One connection of the pass service: the caller's request, the rule for its caller, the pass
// and its answer.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "commons/util/unique_fd.hpp"

namespace tovrapass {

// The passes running at once, at most `limit`; a new one waits its turn until a deadline.
class PassSlots {
 public:
  explicit PassSlots(int limit) : limit_(limit), free_(limit) {}
  bool Take(std::chrono::steady_clock::time_point deadline);
  void Give();
  int Limit() const { return limit_; }

 private:
  const int limit_;
  std::mutex mutex_;
  std::condition_variable freed_;
  int free_;
};

// The uids that are not root with a pass running: one pass each at a time.
class RunningCallers {
 public:
  bool Enter(uid_t uid);  // false: that uid has a pass running already
  void Leave(uid_t uid);

 private:
  std::mutex mutex_;
  std::set<uid_t> uids_;
};

// What the connections of one service share: built once by Serve and handed to each.
struct Shared {
  explicit Shared(int passes) : slots(passes) {}
  PassSlots slots;
  RunningCallers running;
};

struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;  // effective, as the kernel saw it at connect
};

void ServeConnection(commons::UniqueFd fd, const Peer& peer, Shared& shared);

}  // namespace tovrapass

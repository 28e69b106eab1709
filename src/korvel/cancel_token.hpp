// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <errno.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <string_view>

#include "commons/util/unique_fd.hpp"

namespace korvel {

// The run's cancellation token, derived from the root of the process and shared by every
// event stream. Cancelling also makes its descriptor readable, for good: an event reader
// keeps it in the epoll set it waits on, so it sleeps without a time-out and still ends its
// stream at once. The daemon's own stop path is the only one that cancels it.
class CancelToken {
 public:
  static constexpr std::string_view kDescription = "root.WithCancel";

  CancelToken() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), openError_(fd_ ? 0 : errno) {}

  // Async-signal-safe (an atomic store and one write), so a signal handler may cancel too.
  void Cancel() {
    cancelled_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    if (fd_) (void)!::write(fd_.get(), &one, sizeof one);  // a full counter is readable already
  }
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Never read, so it stays readable once cancelled; -1 when it could not be made, and then
  // OpenError() tells why (a subscription with such a token fails).
  int Fd() const { return fd_.get(); }
  int OpenError() const { return openError_; }

  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

 private:
  std::atomic<bool> cancelled_{false};
  commons::UniqueFd fd_;
  int openError_;
};

}  // namespace korvel

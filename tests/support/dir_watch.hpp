// SPDX-License-Identifier: Apache-2.0
#pragma once
// Waits on inotify for something to happen to a named file of a directory (it is opened, it is
// written and closed, ...), so that tests synchronise on events and never on sleeps.
#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "commons/util/unique_fd.hpp"

namespace testsupport {

class DirWatch {
 public:
  // mask: the inotify events to wait for (IN_OPEN, IN_CLOSE_WRITE, ...).
  DirWatch(const std::string& dir, std::string name, uint32_t mask)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), name_(std::move(name)) {
    if (!fd_ || ::inotify_add_watch(fd_.get(), dir.c_str(), mask) < 0) throw std::runtime_error("inotify " + dir);
  }

  // Takes events until one for name; false after 10 s without.
  bool Next() {
    for (;;) {
      if (pending_ > 0) {
        --pending_;
        return true;
      }
      alignas(inotify_event) char buffer[4096];
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n < 0) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (errno != EAGAIN || ::poll(&p, 1, 10'000) != 1) return false;
        continue;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->len > 0 && name_ == e->name) ++pending_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  // Forgets the events so far (the test's own, for one).
  void Drain() {
    pollfd p{fd_.get(), POLLIN, 0};
    while (::poll(&p, 1, 0) == 1) Next();
    pending_ = 0;
  }

 private:
  commons::UniqueFd fd_;
  std::string name_;
  int pending_ = 0;
};

}  // namespace testsupport

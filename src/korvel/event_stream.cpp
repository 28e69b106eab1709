// SPDX-License-Identifier: Apache-2.0
#include "korvel/event_stream.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>

#include <array>
#include <exception>

#include "commons/util/format.hpp"
#include "commons/util/sys_error.hpp"
#include "commons/util/unique_fd.hpp"

namespace korvel {

namespace {

constexpr int kMaxReadiness = 32;
// The reader looks at the cancellation token at least this often, also when nothing arrives.
constexpr int kWaitMillis = 1000;

commons::Status setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return commons::Fail(commons::Format("fcntl udev monitor: %s", commons::ErrnoText(errno)));
  }
  return {};
}

commons::Result<commons::UniqueFd> watchForInput(int monitorFd) {
  commons::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return commons::Fail(commons::Format("epoll_create1: %s", commons::ErrnoText(errno)));
  epoll_event interest{};
  interest.events = EPOLLIN | EPOLLET;
  interest.data.fd = monitorFd;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, monitorFd, &interest) != 0) {
    return commons::Fail(commons::Format("epoll_ctl udev monitor: %s", commons::ErrnoText(errno)));
  }
  return epoll;
}

struct ReaderSetup {
  commons::UniqueFd epoll;
  int monitorFd;
  udev_monitor* monitor;
  HandOff* handOff;
  const CancelToken* token;
};

// Edge-triggered: one readiness may stand for many queued devices, so take them all.
// False when the loop has stopped taking.
bool drainMonitor(const ReaderSetup& s) {
  for (;;) {
    UdevDevicePtr device(WithUdevContextLock([&s] { return udev_monitor_receive_device(s.monitor); }));
    if (!device) return true;
    if (!s.handOff->Put(std::move(device))) return false;
  }
}

bool handleReadiness(const ReaderSetup& s, const epoll_event* ready, int count) {
  for (int i = 0; i < count; ++i) {
    if (ready[i].data.fd != s.monitorFd || !(ready[i].events & EPOLLIN)) continue;
    if (!drainMonitor(s)) return false;
  }
  return true;
}

void readEvents(std::stop_token stop, ReaderSetup s) {
  std::array<epoll_event, kMaxReadiness> ready{};
  for (;;) {
    int count = ::epoll_wait(s.epoll.get(), ready.data(), kMaxReadiness, kWaitMillis);
    if (count < 0 && errno != EINTR) break;
    if (s.token->Cancelled() || stop.stop_requested()) break;
    if (count > 0 && !handleReadiness(s, ready.data(), count)) break;
  }
  s.handOff->End();
  s.epoll.reset();
}

}  // namespace

commons::Result<std::unique_ptr<EventStream>> EventStream::Subscribe(udev_monitor& monitor,
                                                                    const CancelToken& token) {
  std::lock_guard lock(UdevContextLock());
  if (int r = udev_monitor_enable_receiving(&monitor); r != 0) {
    return commons::Fail(commons::Format("enable receiving: %s", commons::ErrnoText(r < 0 ? -r : r)));
  }
  int monitorFd = udev_monitor_get_fd(&monitor);
  if (auto nonBlocking = setNonBlocking(monitorFd); !nonBlocking) return std::unexpected(nonBlocking.error());
  auto epoll = watchForInput(monitorFd);
  if (!epoll) return std::unexpected(epoll.error());

  std::unique_ptr<EventStream> stream(new EventStream());
  ReaderSetup setup{std::move(*epoll), monitorFd, &monitor, &stream->handOff_, &token};
  try {
    stream->reader_ = std::jthread(readEvents, std::move(setup));
  } catch (const std::exception& e) {
    return commons::Fail(commons::Format("start event reader: %s", std::string_view(e.what())));
  }
  return stream;
}

UdevDevicePtr EventStream::Next() { return handOff_.Take(); }

EventStream::~EventStream() {
  handOff_.Abandon();
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
}

}  // namespace korvel

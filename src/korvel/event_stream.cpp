// SPDX-License-Identifier: Apache-2.0
#include "korvel/event_stream.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>

#include <array>
#include <exception>
#include <string_view>
#include <utility>

#include "commons/util/format.hpp"
#include "commons/util/sys_error.hpp"
#include "commons/util/unique_fd.hpp"

namespace korvel {

namespace {

constexpr int kMaxReadiness = 32;

commons::Status setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return commons::Fail(commons::Format("fcntl udev monitor: %s", commons::ErrnoText(errno)));
  }
  return {};
}

commons::Status watch(int epoll, int fd, uint32_t events, std::string_view what) {
  epoll_event interest{};
  interest.events = events;
  interest.data.fd = fd;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &interest) != 0) {
    return commons::Fail(commons::Format("epoll_ctl %s: %s", what, commons::ErrnoText(errno)));
  }
  return {};
}

// The monitor edge-triggered, as ever; the stop descriptors level-triggered and never read, so
// a stop stays visible to every later wait.
commons::Result<commons::UniqueFd> watchForInput(int monitorFd, const CancelToken& token, const CancelToken& stop) {
  for (const CancelToken* t : {&token, &stop}) {
    if (t->Fd() < 0) return commons::Fail(commons::Format("eventfd: %s", commons::ErrnoText(t->OpenError())));
  }
  commons::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return commons::Fail(commons::Format("epoll_create1: %s", commons::ErrnoText(errno)));
  if (auto w = watch(epoll.get(), monitorFd, EPOLLIN | EPOLLET, "udev monitor"); !w) return std::unexpected(w.error());
  if (auto w = watch(epoll.get(), token.Fd(), EPOLLIN, "cancellation"); !w) return std::unexpected(w.error());
  if (auto w = watch(epoll.get(), stop.Fd(), EPOLLIN, "stream stop"); !w) return std::unexpected(w.error());
  return epoll;
}

struct ReaderSetup {
  commons::UniqueFd epoll;
  int monitorFd;
  udev_monitor* monitor;
  HandOff* handOff;
  const CancelToken* token;
  const CancelToken* stop;
};

struct Received {
  UdevDevicePtr device;
  int error;
};

Received receive(udev_monitor* monitor) {
  return WithUdevContextLock([monitor] {
    errno = 0;
    UdevDevicePtr device(udev_monitor_receive_device(monitor));
    return Received{std::move(device), device ? 0 : errno};
  });
}

// Edge-triggered: one readiness may stand for many queued devices, so take them all. An
// overflow (ENOBUFS) is reported once while devices are still queued behind it: it is no
// empty queue, and stopping there would leave the socket unread with no edge to come. The
// loss is handed over once per run of overflows. False when the loop has stopped taking.
bool drainMonitor(const ReaderSetup& s) {
  bool lossHandedOver = false;
  for (;;) {
    Received r = receive(s.monitor);
    if (!r.device && r.error != ENOBUFS) return true;
    const bool lost = !r.device;
    if (lost && lossHandedOver) continue;
    lossHandedOver = lost;
    if (!s.handOff->Put(Delivery{std::move(r.device), lost})) return false;
  }
}

bool handleReadiness(const ReaderSetup& s, const epoll_event* ready, int count) {
  for (int i = 0; i < count; ++i) {
    if (ready[i].data.fd != s.monitorFd || !(ready[i].events & EPOLLIN)) continue;
    if (!drainMonitor(s)) return false;
  }
  return true;
}

// Sleeps until an event or a stop: no time-out, so the daemon at rest never wakes.
void readEvents(ReaderSetup s) {
  std::array<epoll_event, kMaxReadiness> ready{};
  for (;;) {
    int count = ::epoll_wait(s.epoll.get(), ready.data(), kMaxReadiness, -1);
    if (count < 0 && errno != EINTR) break;
    if (s.token->Cancelled() || s.stop->Cancelled()) break;
    if (count > 0 && !handleReadiness(s, ready.data(), count)) break;
  }
  s.handOff->End();
  s.epoll.reset();
}

}  // namespace

commons::Result<std::unique_ptr<EventStream>> EventStream::Subscribe(udev_monitor& monitor, const CancelToken& token) {
  std::lock_guard lock(UdevContextLock());
  if (int r = udev_monitor_enable_receiving(&monitor); r != 0) {
    return commons::Fail(commons::Format("enable receiving: %s", commons::ErrnoText(r < 0 ? -r : r)));
  }
  int monitorFd = udev_monitor_get_fd(&monitor);
  if (auto nonBlocking = setNonBlocking(monitorFd); !nonBlocking) return std::unexpected(nonBlocking.error());
  std::unique_ptr<EventStream> stream(new EventStream());
  auto epoll = watchForInput(monitorFd, token, stream->stop_);
  if (!epoll) return std::unexpected(epoll.error());

  ReaderSetup setup{std::move(*epoll), monitorFd, &monitor, &stream->handOff_, &token, &stream->stop_};
  try {
    stream->reader_ = std::thread(readEvents, std::move(setup));
  } catch (const std::exception& e) {
    return commons::Fail(commons::Format("start event reader: %s", std::string_view(e.what())));
  }
  return stream;
}

Delivery EventStream::Next() { return handOff_.Take(); }

EventStream::~EventStream() {
  handOff_.Abandon();
  if (reader_.joinable()) {
    stop_.Cancel();
    reader_.join();
  }
}

}  // namespace korvel

// SPDX-License-Identifier: Apache-2.0
#include "korvel/event_loop.hpp"

#include <errno.h>

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "commons/util/sys_error.hpp"
#include "korvel/device_session.hpp"
#include "korvel/event_stream.hpp"
#include "korvel/log_line.hpp"
#include "korvel/state.hpp"

namespace korvel {

namespace {

// A subscription that failed once is likely to fail again at once: retry after a pause
// instead of spinning.
constexpr auto kSubscribeRetry = std::chrono::milliseconds(1000);

std::unique_ptr<EventStream> subscribe(udev_monitor& monitor, const CancelToken& token) {
  for (;;) {
    auto stream = EventStream::Subscribe(monitor, token);
    if (stream) return std::move(*stream);
    Log("Error during subscription : %s", stream.error());
    std::this_thread::sleep_for(kSubscribeRetry);
  }
}

void handleEvent(const State& state, udev_device& device) {
  const std::string action = ActionOf(device);
  const std::string devnode = DevnodeOf(device);
  Log("%s:%s", action, devnode);
  if (action == "add") handleAddUsb(state, device);
}

// A session's resources are released by then; one bad stick must not end the daemon.
void handleEventContained(const State& state, udev_device& device) {
  try {
    handleEvent(state, device);
  } catch (const std::exception& e) {
    Log("Error during event handling : %s", std::string_view(e.what()));
  }
}

}  // namespace

void RunEventLoop(udev_monitor& monitor, const CancelToken& token, const State& state) {
  while (!token.Cancelled()) {
    auto stream = subscribe(monitor, token);
    while (Delivery delivery = stream->Next()) {
      if (delivery.eventsLost) {
        Log("Error during event reception : %s", commons::ErrnoText(ENOBUFS));
      } else {
        handleEventContained(state, *delivery.device);
      }
    }
  }
}

}  // namespace korvel

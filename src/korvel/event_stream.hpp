// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <memory>
#include <thread>

#include "commons/util/error.hpp"
#include "korvel/cancel_token.hpp"
#include "korvel/hand_off.hpp"
#include "korvel/udev.hpp"

namespace korvel {

// What one subscription delivers: the devices the monitor receives, in arrival order, handed
// over one at a time by an event reader thread of its own.
class EventStream {
 public:
  // Enables receiving on monitor (which must outlive the stream), switches its descriptor to
  // non-blocking mode, watches it with a new epoll instance, beside the token's descriptor and
  // the stream's own stop descriptor, and starts the reader.
  static commons::Result<std::unique_ptr<EventStream>> Subscribe(udev_monitor& monitor, const CancelToken& token);

  // The next device or loss notice; empty once the stream has ended (wait error or cancelled
  // token).
  Delivery Next();

  // A stream destroyed before its end stops its reader and waits for it.
  ~EventStream();

  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

 private:
  EventStream() = default;

  HandOff handOff_;
  CancelToken stop_;  // cancelled only by the destructor, to wake the reader out of its wait
  std::thread reader_;
};

}  // namespace korvel

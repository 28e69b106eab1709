// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <atomic>
#include <string_view>

namespace korvel {

// The run's cancellation token, derived from the root of the process and shared by every
// event stream. The daemon never cancels it; a reader that sees it cancelled ends its stream.
class CancelToken {
 public:
  static constexpr std::string_view kDescription = "root.WithCancel";

  void Cancel() { cancelled_.store(true, std::memory_order_release); }
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace korvel

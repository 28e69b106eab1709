// SPDX-License-Identifier: Apache-2.0
#include "korvel/stop_signals.hpp"

#include <signal.h>

#include <atomic>

namespace korvel {

namespace {

std::atomic<CancelToken*> stopToken{nullptr};

// Cancel is an atomic store and one write, both safe in a handler.
void cancelRun(int) {
  if (CancelToken* token = stopToken.load()) token->Cancel();
}

}  // namespace

CancelToken& CancelOnStopSignals() {
  // Never destroyed: the handler stays installed until the process ends, so the token it
  // cancels must too, past the return from the daemon and the exit handlers.
  static CancelToken& token = *new CancelToken;
  stopToken.store(&token);
  struct sigaction action {};
  action.sa_handler = cancelRun;
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT}) ::sigaddset(&action.sa_mask, sig);
  for (int sig : {SIGTERM, SIGINT}) ::sigaction(sig, &action, nullptr);
  return token;
}

}  // namespace korvel

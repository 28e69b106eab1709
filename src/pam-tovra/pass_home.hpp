// SPDX-License-Identifier: Apache-2.0
#pragma once
// The stick part of a login, as its home runs it: the pass service for every caller, or the
// pass library inside the host where the service is absent. The records and outcome lines go
// to the thread's sinks (syslog.hpp, outcome.hpp), which the home points at the module.
#include <chrono>
#include <string_view>

#include "pam-tovra/pass.hpp"

namespace tovra {

// wait=SECONDS: returns once a USB partition is there, or after limit (0: at once).
void WaitForStickIfAsked(std::chrono::seconds limit);

// wait=SECONDS first when given (0: none), then the pass for user and password in this
// process, under its pass lock (the pass library's home).
AuthResult RunRequestedPass(std::string_view user, std::string_view password, std::chrono::seconds wait);

// The C entry of the pass library (tovra-pass.so), which the module loads only where the pass
// service is absent. Records and lines go to the callbacks, in order; 1 for a success.
extern "C" {
using tovra_record_fn = void (*)(void* context, int severity, const char* text, unsigned long size);
using tovra_outcome_fn = void (*)(void* context, int tone, const char* text, unsigned long size);
using tovra_pass_fn = int (*)(const char* user, const char* password, int debug, int waitSeconds,
                              tovra_record_fn record, tovra_outcome_fn outcome, void* context);
}
inline constexpr const char* kPassEntry = "tovra_pass_in_process";

}  // namespace tovra

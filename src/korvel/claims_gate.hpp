// SPDX-License-Identifier: Apache-2.0
#pragma once
// Whether this machine may run a verified command now, by the claims of its payload.
#include <optional>
#include <string>
#include <string_view>

#include "commons/util/error.hpp"
#include "korvel/state.hpp"

namespace korvel {

// None when the claims (commons/verdict/claims.hpp) let the command run here and now. A command
// with a "jti" is recorded in the store named by JTI_STORE (commons::kJtiStore) of state.props
// on the way, before anything of it starts: a crash after the record costs that run, and can
// never make it run twice. Errors are the log line of the refusal, among them
// "command already run" and "command refused : error when recording jti : ERROR".
// jti, when given, receives the command's "jti" once the claims are read, also for a refusal.
commons::Status AdmitCommand(const State& state, std::string_view payload, std::optional<std::string>* jti = nullptr);

}  // namespace korvel

// SPDX-License-Identifier: Apache-2.0
#pragma once
// How the module reaches the pass. It runs in the pass service, a root process the caller can
// neither signal, trace nor stop, reached on its socket: the module sends the user name and
// the password, writes every record and line the pass gives as its own, and takes the verdict.
// Where the socket is absent (the service is not installed, a chroot) the pass runs in this
// process as it always did, from the pass library beside the module, after one warning.
#include <string_view>

#include "pam-tovra/pass.hpp"
#include "pam-tovra/wire.hpp"

namespace tovra {

// Any failure to reach the service but its absence is an "Auth Error" with a record.
AuthResult ReachPass(const PassRequest& request, std::string_view socketPath = kPassSocket);

}  // namespace tovra

// SPDX-License-Identifier: Apache-2.0
#pragma once
// This machine's stores of used ids, as korvelctl revoke and verify --here see them: the run-once
// commands' ids (the daemon's JTI_STORE) and the authorizations' tokens (the module's TOKEN_STORE).
#include <string>
#include <string_view>

#include "commons/util/error.hpp"

namespace korvelctl {

enum class StoreKind { Jti, Token };

// "jti" or "token".
std::string_view StoreWord(StoreKind kind);

// The path the deliverable that keeps it reads from its configuration, or its default.
std::string ConfiguredStorePath(StoreKind kind);

// Whether id is recorded; a store that does not exist yet records nothing.
commons::Result<bool> IsRecorded(const std::string& path, std::string_view id);

// Records id as used, with the store's own locking and syncing, as the daemon and the module
// record theirs; a missing file (and, for the run-once store, its directory) is created as the
// daemon or the module would create it. true: it was not recorded before.
commons::Result<bool> Record(const std::string& path, std::string_view id, StoreKind kind);

}  // namespace korvelctl

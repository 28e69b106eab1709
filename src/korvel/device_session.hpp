// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <string>
#include <string_view>

#include "commons/util/error.hpp"
#include "korvel/state.hpp"
#include "korvel/udev.hpp"

namespace korvel {

// "/tmp/usb" and the process id: one per process, since sessions never overlap.
std::string MountPath();

// One session for an added partition: mount it on the mount directory, act on its
// command.json, unmount it and remove the directory. Returns once any command has ended.
void handleAddUsb(const State& state, udev_device& device);

// Looks in root's top directory for the first non-directory named exactly "command.json",
// verifies it with state.publicKey (and state.keyring) and runs its command. None when nothing
// was found or the command succeeded.
commons::Status parseDirToFindJson(const State& state, std::string_view root);

}  // namespace korvel

// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <string_view>

#include "commons/util/error.hpp"

namespace commons {

// mount(2) of a FAT partition, flags 0, no options. Error: "error during mount : %d" (errno).
Status Mount(std::string_view source, std::string_view target);

// umount2(2) with MNT_DETACH. Error: "error during unmount : %d" (errno).
Status UMount(std::string_view target);

}  // namespace commons

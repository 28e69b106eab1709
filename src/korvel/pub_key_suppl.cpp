// SPDX-License-Identifier: Apache-2.0
#include "korvel/pub_key_suppl.hpp"

#include "korvel/log_line.hpp"

namespace korvel {

void LogKeyNote(commons::KeyNote, const std::string& line) { Log("%s", line); }

commons::Result<commons::File> PubKeySuppl::GetPublicKeyReader() {
  return commons::KeyFileSupplier(props_, LogKeyNote).GetPublicKeyReader();
}

}  // namespace korvel

// SPDX-License-Identifier: Apache-2.0
#include "korvel/claims_gate.hpp"

#include <string>

#include "commons/config/settings.hpp"
#include "commons/fleet/machine_policy.hpp"
#include "commons/verdict/claims.hpp"
#include "commons/onetimetoken/token_file.hpp"
#include "commons/onetimetoken/token_store.hpp"
#include "commons/util/format.hpp"

namespace korvel {

namespace {

std::unexpected<commons::Error> storeFailure(const commons::Error& error) {
  return commons::Fail(commons::Format("command refused : error when recording jti : %s", error));
}

// The ids of commands run are root's business alone: the file is created for its owner only.
commons::Status recordRun(const std::string& jtiStore, const std::string& jti) {
  auto file = commons::OpenTokenFile(jtiStore, 0600);
  if (!file) return storeFailure(file.error());
  auto store = commons::TokenStore::NewTokenStore(file->get());
  if (!store) return storeFailure(store.error());
  auto fresh = store->IsValid(jti);
  if (!fresh) return storeFailure(fresh.error());
  if (!*fresh) return commons::Fail("command already run");
  return {};
}

}  // namespace

commons::Status AdmitCommand(const State& state, std::string_view payload, std::optional<std::string>* jti) {
  const commons::Here here = commons::MachineHere(state.props, state.machineIdFile);
  auto claims = commons::AcceptClaims(payload, commons::PayloadKind::Command, here);
  if (!claims) return std::unexpected(claims.error());
  if (jti) *jti = claims->Jti;
  if (claims->Jti)
    if (auto recorded = recordRun(commons::ValueOr(state.props, commons::kJtiStore), *claims->Jti); !recorded)
      return recorded;
  commons::NoteAccepted(here, *claims);
  return {};
}

}  // namespace korvel

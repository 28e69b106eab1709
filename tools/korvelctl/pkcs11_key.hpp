// SPDX-License-Identifier: Apache-2.0
#pragma once
// The signing key kept in a token and reached through PKCS#11: the private key is made inside
// the token, marked sensitive and not extractable, and never leaves it. Modules are loaded and
// URIs (pkcs11:token=...;object=...) parsed by p11-kit.
#include <functional>
#include <memory>
#include <string>

#include "commons/util/error.hpp"
#include "key_source.hpp"

namespace korvelctl {

// How the user PIN is got: asked on the terminal without echo, or one line of standard input.
enum class PinFrom { Terminal, Stdin };

// The P-521 private key that uri names, on the one token it matches, logged in with the user
// PIN; its public half is the token's public key object of the same id (or label).
commons::Result<std::unique_ptr<KeySource>> OpenTokenKey(const std::string& uri, PinFrom pin);

// Makes a P-521 key pair on the token, labelled and identified as the URI says (a fresh random
// id when it gives none), proves it with one signature, and hands the public key PEM to
// publish. When publish fails, the pair is removed from the token again. Returns a line that
// names what was made.
commons::Result<std::string> GenerateTokenKey(const std::string& uri, PinFrom pin,
                                              const std::function<commons::Status(const std::string& pem)>& publish);

}  // namespace korvelctl

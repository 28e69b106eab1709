// SPDX-License-Identifier: Apache-2.0
#pragma once
// korvelctl's commands, as main calls them once it has parsed the command line: each writes
// what it shows to standard output, its errors to standard error, and returns the exit
// status (0 done, 1 failed or does not verify, 2 usage error).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "claim_options.hpp"
#include "given.hpp"

namespace korvelctl {

// The command line as the parser typed it, each option where its row in options.cpp binds
// it. A repeatable option keeps every value in order; an option given twice where one value
// counts keeps the last (so does a command that takes one value of a repeatable one).
struct Args {
  std::vector<std::string> positional;
  std::optional<std::filesystem::path> privateKey;  // --private-key FILE
  std::vector<std::filesystem::path> publicKeys;    // each --public-key FILE
  std::optional<std::string> pkcs11;                // --pkcs11 URI
  std::optional<std::filesystem::path> out;         // --out FILE
  std::optional<std::filesystem::path> to;          // --to DIR
  std::vector<std::string> forIds;                  // each --for ID
  Given<When> expires;                              // --expires WHEN
  Given<When> notBefore;                            // --not-before WHEN
  std::optional<std::string> user;                  // --user NAME
  std::vector<std::string> tokens;                  // each --token TOKEN
  Given<std::uint32_t> argon2idMemory;              // --argon2id-memory MIB
  Given<std::uint32_t> argon2idPasses;              // --argon2id-passes N
  Given<std::uint32_t> argon2idLanes;               // --argon2id-lanes N
  std::optional<std::filesystem::path> store;       // --store FILE
  std::vector<std::string> jtis;                    // each --jti ID
  std::vector<std::string> keys;                    // each --key FINGERPRINT
  Given<std::int64_t> version;                      // --version N
  std::optional<std::filesystem::path> machines;    // --machines FILE
  bool once = false;
  bool here = false;
  bool force = false;
  bool passwordStdin = false;
  bool pinStdin = false;
  bool argon2id = false;
  bool json = false;
};

// A revocation list's version: a whole number from 1 to the largest the machines take. Error
// (the same for none given): "sign-revocations needs --version N, a whole number from 1 on".
commons::Result<std::int64_t> ReadListVersion(std::string_view option, std::string_view text);

// "korvelctl: MESSAGE" and the hint to --help on standard error; 2.
int UsageError(const std::string& message);

int Keygen(const Args& a);
int SignCommand(const Args& a);
int SignAuth(const Args& a);
int Verify(const Args& a);
int Revoke(const Args& a);
int Fingerprint(const Args& a);
int CheckStick(const Args& a);
int Receipts(const Args& a);
int SignRevocations(const Args& a);

// The command named, after the checks that hold for every command; an unknown one is a usage
// error.
int RunCommand(const std::string& command, const Args& args);

}  // namespace korvelctl

// SPDX-License-Identifier: Apache-2.0
#pragma once
// korvelctl's commands, as main calls them once it has parsed the command line: each writes
// what it shows to standard output, its errors to standard error, and returns the exit
// status (0 done, 1 failed or does not verify, 2 usage error).
#include <map>
#include <string>
#include <vector>

namespace korvelctl {

struct Args {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
  std::vector<std::string> forIds;
  std::vector<std::string> publicKeys;  // each --public-key, in order
  std::vector<std::string> jtis;        // each --jti, in order
  std::vector<std::string> tokens;      // each --token, in order
  std::vector<std::string> keys;        // each --key, in order
  bool once = false;
  bool here = false;
  bool force = false;
  bool passwordStdin = false;
  bool pinStdin = false;
  bool argon2id = false;
  bool json = false;
};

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

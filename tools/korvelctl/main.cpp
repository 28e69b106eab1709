// SPDX-License-Identifier: Apache-2.0
// korvelctl: the key holder's tool. Makes the key pair, signs command and authorization
// envelopes, and checks an envelope with the same code the daemon and the module use.
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "commands.hpp"

namespace korvelctl {
namespace {

// Turns the command line into an Args and hands it to RunCommand, whose result becomes the exit
// status. main takes the first argument as the command and leaves the rest to parseArgs, which
// sorts it into flags, valued options, --for identities and positionals without knowing which of
// them the command accepts. Parsing comes first, so a malformed option is reported before an
// unknown command is. The help text is printed as it stands and is not tied to the option tables,
// so a new option has to be added to both.
constexpr const char* kUsage = R"(usage: korvelctl COMMAND [OPTIONS]

Commands:
  keygen [--private-key FILE] [--public-key FILE] [--force]
      Make a P-521 key pair. The private key (default korvel-private.pem) is written with
      mode 0600 and never replaced without --force. The public key (default public.pem) is
      what the machines read from /etc/korvel/public.pem. Prints the key's fingerprint.
  keygen --pkcs11 URI [--pin-stdin] [--public-key FILE] [--force]
      Make the key pair inside a token instead; the private key never leaves it.
  sign-command --private-key FILE [BINDING...] [--once] [--out FILE | --to DIR] [--force]
               -- PROGRAM [ARG...]
      Write a command.json that makes the daemon run PROGRAM with its arguments. With --once
      it carries a fresh jti, and runs at most once on each machine.
  sign-auth --private-key FILE --user NAME [BINDING...] [--password-stdin] [--token TOKEN]
            [--argon2id [--argon2id-memory MIB] [--argon2id-passes N] [--argon2id-lanes N]]
            [--out FILE | --to DIR] [--force]
      Write an auth.json that opens one login for NAME with the password, asked for without
      echo (or read as one line from standard input with --password-stdin). The one-time
      token is 256 fresh random bits unless given. It carries the password's unsalted SHA-256
      digest, or with --argon2id a salted Argon2id digest, slow to guess from (64 MiB, 3
      passes, 4 lanes unless given; the machines take up to 256 MiB, 10 passes, 4 lanes, and
      MIB times N up to 1024).
  verify --public-key FILE [--here [--store FILE]] ENVELOPE
      Check an envelope's signature and show its payload and claims. Exit status 0 when it
      verifies; with --here, only when this machine would also act on it now (its identity,
      clock, and its jti or token against the store, which is the machine's unless given).
      --public-key may be given more than once, as a machine with a keyring trusts several
      keys: the first under which it verifies is named.
  fingerprint FILE
      Print the fingerprint of the public key in FILE, as the machines name it in their logs.
  revoke [--store FILE] (--jti ID | --token TOKEN | ENVELOPE)
      On a machine, as root: record a command's jti or an authorization's token as used, so
      that the envelope is dead there at once. The store is the machine's JTI_STORE or
      TOKEN_STORE unless given.

BINDING: --for ID (repeatable) names the machines that act on it, by the identity that
korvel --print-machine-id prints on each; --expires WHEN and --not-before WHEN bound it in
time, WHEN a duration from now (30m, 24h, 7d, 2w) or an RFC 3339 time (2027-01-31T00:00:00Z).
Without any, the envelope is good on every machine that trusts the key until it is replaced.

--to DIR writes command.json or auth.json into DIR, such as a mounted stick.
--pkcs11 URI (pkcs11:token=NAME;object=LABEL, RFC 7512) signs with a key in a token in place
of --private-key FILE; the module is the URI's module-path= or one of p11-kit's. The token's
PIN is asked for without echo, or read as one line from standard input with --pin-stdin
(before the password when both come from there).
)";

// Reads argv from index first on. An unknown option or a missing value gives nullopt with error
// set; otherwise error is left untouched. Values are stored as text, with no check of their form.
std::optional<Args> parseArgs(int argc, char** argv, int first, std::string& error) {
  static const char* withValue[] = {
      "--private-key",     "--public-key",    "--out",        "--to",  "--user",  "--token",
      "--pkcs11",          "--expires",       "--not-before", "--jti", "--store", "--argon2id-memory",
      "--argon2id-passes", "--argon2id-lanes"};
  // Each flag is paired with a pointer to its Args field, so parsing a new one takes that field
  // and a row here.
  static constexpr std::pair<const char*, bool Args::*> flags[] = {
      {"--force", &Args::force},        {"--password-stdin", &Args::passwordStdin},
      {"--pin-stdin", &Args::pinStdin}, {"--once", &Args::once},
      {"--here", &Args::here},          {"--argon2id", &Args::argon2id}};
  Args args;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      // Everything after "--" is positional, even what looks like an option: "--once -- ls
      // --force" sets once, gives the positionals "ls" and "--force", and leaves force false.
      for (++i; i < argc; ++i) args.positional.emplace_back(argv[i]);
      break;
    }
    bool flag = false;
    for (const auto& [name, member] : flags) {
      if (a != name) continue;
      args.*member = true;
      flag = true;
    }
    if (flag) continue;
    if (a == "--for") {
      if (i + 1 >= argc) {
        error = a + " needs a value";
        return std::nullopt;
      }
      // The next argument is taken whatever it looks like, so "--for --once" stores "--once" as an
      // identity and does not set the flag.
      args.forIds.emplace_back(argv[++i]);
      continue;
    }
    bool known = false;
    // a is a copy of the argument, so the rest of this loop still compares the option's name after
    // i has moved on to its value.
    for (const char* o : withValue) {
      if (a != o) continue;
      if (i + 1 >= argc) {
        error = a + " needs a value";
        return std::nullopt;
      }
      // A repeated option keeps its last value, while publicKeys keeps each one: "--public-key
      // a.pem --public-key b.pem" leaves b.pem in options and both, in order, in publicKeys.
      args.options[a] = argv[++i];
      if (a == "--public-key") args.publicKeys.push_back(args.options[a]);
      known = true;
    }
    if (known) continue;
    // Names are matched against the whole argument, so "--out=x" is unknown here, while "-x" with
    // a single dash goes on as a positional.
    if (a.starts_with("--")) {
      error = "unknown option " + a;
      return std::nullopt;
    }
    args.positional.push_back(a);
  }
  return args;
}

}  // namespace
}  // namespace korvelctl

int main(int argc, char** argv) {
  using namespace korvelctl;
  if (argc < 2) return UsageError("no command given");
  const std::string command = argv[1];
  // Help is looked for only in the command's place. Asked for this way it goes to standard output
  // with status 0, unlike a usage error.
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::string error;
  auto args = parseArgs(argc, argv, 2, error);
  if (!args) return UsageError(error);
  return RunCommand(command, *args);
}

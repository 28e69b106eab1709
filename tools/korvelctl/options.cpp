// SPDX-License-Identifier: Apache-2.0
#include "options.hpp"

#include <algorithm>

#include "argon2id_options.hpp"
#include "claim_options.hpp"

namespace korvelctl {

namespace {

constexpr OptionRow kOptions[] = {
    {"--private-key", "FILE", "the private key (keygen writes it; default korvel-private.pem)", &Args::privateKey},
    {"--public-key", "FILE", "the public key (keygen writes it, default public.pem; verify tries each)",
     &Args::publicKeys},
    {"--pkcs11", "URI", "the key in a token (pkcs11:token=NAME;object=LABEL), in place of --private-key",
     &Args::pkcs11},
    {"--pin-stdin", "", "read the token's PIN as one line from standard input", &Args::pinStdin},
    {"--force", "", "replace a file that exists already", &Args::force},
    {"--out", "FILE", "write the envelope to FILE (default command.json, auth.json or revocations.json here)",
     &Args::out},
    {"--to", "DIR", "write command.json, auth.json or revocations.json into DIR, such as a mounted stick", &Args::to},
    {"--for", "ID", "a machine that acts on it, by korvel --print-machine-id (repeatable)", &Args::forIds, false},
    {"--expires", "WHEN", "the machines act only before WHEN (30m, 24h, 7d, 2w, 2027-01-31T00:00:00Z)",
     ReadInto<When>{&Args::expires, ReadWhenOption}},
    {"--not-before", "WHEN", "the machines act from WHEN on", ReadInto<When>{&Args::notBefore, ReadWhenOption}},
    {"--once", "", "a fresh jti: the command runs at most once on each machine", &Args::once, true,
     "--once is for sign-command: an authorization's token already opens one login per machine"},
    {"--user", "NAME", "the user the login is for", &Args::user},
    {"--password-stdin", "", "read the password as one line from standard input", &Args::passwordStdin},
    {"--token", "TOKEN", "the one-time token (sign-auth: fresh random bits unless given; sign-revocations: repeatable)",
     &Args::tokens, false},
    {"--argon2id", "", "a salted Argon2id digest of the password, slow to guess from", &Args::argon2id},
    {"--argon2id-memory", "MIB", "its memory (default 64, at most 256)",
     ReadInto<std::uint32_t>{&Args::argon2idMemory, ReadArgon2idCount}},
    {"--argon2id-passes", "N", "its passes (default 3, at most 10)",
     ReadInto<std::uint32_t>{&Args::argon2idPasses, ReadArgon2idCount}},
    {"--argon2id-lanes", "N", "its lanes (default 4, at most 4)",
     ReadInto<std::uint32_t>{&Args::argon2idLanes, ReadArgon2idCount}},
    {"--here", "", "also say whether this machine would act on it now", &Args::here},
    {"--store", "FILE", "the store of used ids (default the machine's JTI_STORE or TOKEN_STORE)", &Args::store},
    {"--jti", "ID", "the jti of the command to revoke (sign-revocations: repeatable)", &Args::jtis, false},
    {"--key", "FINGERPRINT", "a key that no machine trusts again, as korvelctl fingerprint prints it (repeatable)",
     &Args::keys, false},
    {"--version", "N", "the list's version: a machine applies only one higher than it has",
     ReadInto<std::int64_t>{&Args::version, ReadListVersion}, false},
    {"--machines", "FILE", "the machine keys, as korvel --print-machine-id printed them on each", &Args::machines,
     false},
    {"--json", "", "print the same as JSON, for scripts", &Args::json},
};

constexpr CommandRow kCommands[] = {
    {"keygen",
     R"(  keygen [--private-key FILE] [--public-key FILE] [--force]
      Make a P-521 key pair. The private key (default korvel-private.pem) is written with
      mode 0600 and never replaced without --force. The public key (default public.pem) is
      what the machines read from /etc/korvel/public.pem. Prints the key's fingerprint.
  keygen --pkcs11 URI [--pin-stdin] [--public-key FILE] [--force]
      Make the key pair inside a token instead; the private key never leaves it.
)",
     "--private-key --public-key --force --pkcs11 --pin-stdin"},
    {"sign-command",
     R"(  sign-command (--private-key FILE | --pkcs11 URI [--pin-stdin]) [BINDING...] [--once]
               [--out FILE | --to DIR] [--force] -- PROGRAM [ARG...]
      Write a command.json that makes the daemon run PROGRAM with its arguments. With --once
      it carries a fresh jti, and runs at most once on each machine.
)",
     "--private-key --pkcs11 --pin-stdin --for --expires --not-before --once --out --to --force"},
    {"sign-auth",
     R"(  sign-auth (--private-key FILE | --pkcs11 URI [--pin-stdin]) --user NAME [BINDING...]
            [--password-stdin] [--token TOKEN]
            [--argon2id [--argon2id-memory MIB] [--argon2id-passes N] [--argon2id-lanes N]]
            [--out FILE | --to DIR] [--force]
      Write an auth.json that opens one login for NAME with the password, asked for without
      echo (or read as one line from standard input with --password-stdin). The one-time
      token is 256 fresh random bits unless given. It carries the password's unsalted SHA-256
      digest, or with --argon2id a salted Argon2id digest, slow to guess from (64 MiB, 3
      passes, 4 lanes unless given; the machines take up to 256 MiB, 10 passes, 4 lanes, and
      MIB times N up to 1024).
)",
     "--private-key --pkcs11 --pin-stdin --user --for --expires --not-before --password-stdin --token --argon2id "
     "--argon2id-memory --argon2id-passes --argon2id-lanes --out --to --force"},
    {"verify",
     R"(  verify --public-key FILE [--here [--store FILE]] ENVELOPE
      Check an envelope's signature and show its payload and claims. Exit status 0 when it
      verifies; with --here, only when this machine would also act on it now (its identity,
      clock, and its jti or token against the store, which is the machine's unless given).
      --public-key may be given more than once, as a machine with a keyring trusts several
      keys: the first under which it verifies is named.
)",
     "--public-key --here --store"},
    {"sign-revocations",
     R"(  sign-revocations (--private-key FILE | --pkcs11 URI [--pin-stdin]) --version N
                   [--jti ID]... [--token TOKEN]... [--key FINGERPRINT]...
                   [--out FILE | --to DIR] [--force]
      Write a revocations.json: every machine that a stick carrying it reaches records the
      jti values and tokens as used and stops trusting the keys, before it looks at anything
      else on the stick. A machine applies a list only when its version is higher than the
      last it applied, and only under a key good for both kinds that it does not revoke.
)",
     "--private-key --pkcs11 --pin-stdin --version --jti --token --key --out --to --force"},
    {"fingerprint",
     R"(  fingerprint FILE
      Print the fingerprint of the public key in FILE, as the machines name it in their logs.
)",
     ""},
    {"revoke",
     R"(  revoke [--store FILE] (--jti ID | --token TOKEN | ENVELOPE)
      On a machine, as root: record a command's jti or an authorization's token as used, so
      that the envelope is dead there at once. The store is the machine's JTI_STORE or
      TOKEN_STORE unless given.
)",
     "--store --jti --token"},
    {"check-stick",
     R"(  check-stick DIR
      Say whether machines with the default settings will read the stick mounted on DIR:
      its file system (FAT; exFAT only where FILESYSTEMS allows it), its free space for the
      daemon's log copies and receipts, and the names of its envelopes. Exit status 0 when
      they will.
)",
     ""},
    {"receipts",
     R"(  receipts [--machines FILE] [--json] DIR
      Verify the receipts that machines left in DIR, such as a mounted stick, each with the
      key of the machine it names (from --machines FILE), and match each log copy by its digest. One
      line per receipt: machine, command, start, exit, and whether the log is verified or
      altered. Exit status 0 only when every receipt verifies and every log matches.
)",
     "--machines --json"},
};

constexpr std::string_view kNotes = R"(
BINDING: --for ID (repeatable) names the machines that act on it, by the identity that
korvel --print-machine-id prints on each; --expires WHEN and --not-before WHEN bound it in
time, WHEN a duration from now (30m, 24h, 7d, 2w) or an RFC 3339 time (2027-01-31T00:00:00Z).
Without any, the envelope is good on every machine that trusts the key until it is replaced.

--to DIR writes command.json or auth.json into DIR, such as a mounted stick.
--pkcs11 URI (pkcs11:token=NAME;object=LABEL, RFC 7512) signs with a key in a token in place
of --private-key FILE; the module is the URI's module-path= or one of p11-kit's. The token's
PIN is asked for without echo, or read as one line from standard input with --pin-stdin
(before the password when both come from there).

receipts --machines FILE: what korvel --print-machine-id printed on each machine that writes
receipts, one after another (identity, key fingerprint, public key).

korvelctl COMMAND --help shows one command's options; korvelctl --version, the version.
)";

Parsed only(Parsed::Kind kind, const CommandRow* command = nullptr) {
  Parsed parsed;
  parsed.kind = kind;
  parsed.command = command;
  return parsed;
}

bool isHelp(std::string_view a) { return a == "--help" || a == "-h"; }

bool takes(const CommandRow& row, std::string_view option) {
  const auto names = OptionNames(row);
  return std::find(names.begin(), names.end(), option) != names.end();
}

// One option's value put where its row binds it, as the member's type has it.
struct Put {
  Args& args;
  std::string_view option;
  const std::string& value;

  void operator()(bool Args::*flag) const { args.*flag = true; }
  void operator()(std::optional<std::string> Args::*text) const { args.*text = value; }
  void operator()(std::optional<std::filesystem::path> Args::*path) const { args.*path = value; }
  void operator()(std::vector<std::string> Args::*list) const { (args.*list).push_back(value); }
  void operator()(std::vector<std::filesystem::path> Args::*list) const { (args.*list).emplace_back(value); }
  template <typename T>
  void operator()(const ReadInto<T>& typed) const {
    args.*(typed.member) = typed.read(option, value);
  }
};

// One option and, unless it is a flag, its value, taken from argv at i.
commons::Status takeOption(const CommandRow& row, int argc, char** argv, int& i, Args& args) {
  const std::string a = argv[i];
  const OptionRow* option = FindOption(a);
  if (!option) return commons::Fail("unknown option " + a);
  if (!takes(row, a))
    return commons::Fail(option->elsewhere.empty() ? std::string(row.name) + " does not take " + a
                                                   : std::string(option->elsewhere));
  std::string value;
  if (!IsFlag(*option)) {
    if (i + 1 >= argc) return commons::Fail(a + " needs a value");
    value = argv[++i];
    if (value.empty() && !option->mayBeEmpty)
      return commons::Fail(a + " " + std::string(option->value) + ": the " + std::string(option->value) + " is empty");
  }
  std::visit(Put{args, a, value}, option->into);
  return {};
}

}  // namespace

std::span<const OptionRow> Options() { return kOptions; }
std::span<const CommandRow> Commands() { return kCommands; }

bool IsFlag(const OptionRow& row) { return std::holds_alternative<bool Args::*>(row.into); }

const OptionRow* FindOption(std::string_view name) {
  for (const OptionRow& o : kOptions)
    if (o.name == name) return &o;
  return nullptr;
}

const CommandRow* FindCommand(std::string_view name) {
  for (const CommandRow& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

std::vector<std::string_view> OptionNames(const CommandRow& row) {
  std::vector<std::string_view> names;
  std::string_view rest = row.options;
  while (!rest.empty()) {
    const auto blank = rest.find(' ');
    if (blank != 0) names.push_back(rest.substr(0, blank));
    rest = blank == std::string_view::npos ? "" : rest.substr(blank + 1);
  }
  return names;
}

std::string GeneralUsage() {
  std::string text = "usage: korvelctl COMMAND [OPTIONS]\n\nCommands:\n";
  for (const CommandRow& c : kCommands) text += c.usage;
  return text + std::string(kNotes);
}

std::string CommandUsage(const CommandRow& row) {
  std::string text = "usage: korvelctl " + std::string(row.name) + " [OPTIONS]\n\n" + std::string(row.usage);
  const auto names = OptionNames(row);
  if (!names.empty()) text += "\nOptions:\n";
  for (std::string_view name : names) {
    const OptionRow& o = *FindOption(name);
    std::string left = std::string(o.name) + (o.value.empty() ? "" : " " + std::string(o.value));
    left.resize(std::max<std::size_t>(left.size() + 2, 24), ' ');
    text += "  " + left + std::string(o.help) + "\n";
  }
  return text;
}

commons::Result<Parsed> ParseCommandLine(int argc, char** argv) {
  if (argc < 2) return commons::Fail("no command given");
  const std::string command = argv[1];
  if (isHelp(command) || command == "help") return only(Parsed::Kind::Help);
  if (command == "--version") return only(Parsed::Kind::Version);
  Parsed parsed = only(Parsed::Kind::Run, FindCommand(command));
  if (!parsed.command) return commons::Fail("unknown command " + command);
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      for (++i; i < argc; ++i) parsed.args.positional.emplace_back(argv[i]);
      break;
    }
    if (isHelp(a)) return only(Parsed::Kind::CommandHelp, parsed.command);
    if (!a.starts_with("--")) {
      parsed.args.positional.push_back(a);
      continue;
    }
    if (auto taken = takeOption(*parsed.command, argc, argv, i, parsed.args); !taken)
      return std::unexpected(taken.error());
  }
  return parsed;
}

}  // namespace korvelctl

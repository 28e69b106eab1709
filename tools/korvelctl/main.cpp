// SPDX-License-Identifier: Apache-2.0
// korvelctl: the key holder's tool. Makes the key pair, signs command and authorization
// envelopes, and checks an envelope with the same code the daemon and the module use.
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commons/crypto/signature.hpp"
#include "commons/json/envelope.hpp"
#include "commons/onetimetoken/token_store.hpp"
#include "commons/util/file.hpp"
#include "files.hpp"
#include "key_source.hpp"
#include "pkcs11_key.hpp"
#include "signer.hpp"

namespace korvelctl {
namespace {

constexpr const char* kUsage = R"(usage: korvelctl COMMAND [OPTIONS]

Commands:
  keygen [--private-key FILE] [--public-key FILE] [--force]
      Make a P-521 key pair. The private key (default korvel-private.pem) is written with
      mode 0600 and never replaced without --force. The public key (default public.pem) is
      what the machines read from /etc/korvel/public.pem.
  keygen --pkcs11 URI [--pin-stdin] [--public-key FILE] [--force]
      Make the key pair inside a token instead; the private key never leaves it.
  sign-command --private-key FILE [--out FILE | --to DIR] [--force] -- PROGRAM [ARG...]
      Write a command.json that makes the daemon run PROGRAM with its arguments.
  sign-auth --private-key FILE --user NAME [--password-stdin] [--token TOKEN]
            [--out FILE | --to DIR] [--force]
      Write an auth.json that opens one login for NAME with the password, asked for without
      echo (or read as one line from standard input with --password-stdin). The one-time
      token is 256 fresh random bits unless given.
  verify --public-key FILE ENVELOPE
      Check an envelope's signature and show its payload. Exit status 0 when it verifies.

--to DIR writes command.json or auth.json into DIR, such as a mounted stick.
--pkcs11 URI (pkcs11:token=NAME;object=LABEL, RFC 7512) signs with a key in a token in place
of --private-key FILE; the module is the URI's module-path= or one of p11-kit's. The token's
PIN is asked for without echo, or read as one line from standard input with --pin-stdin
(before the password when both come from there).
)";

struct Args {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
  bool force = false;
  bool passwordStdin = false;
  bool pinStdin = false;
};

int usageError(const std::string& message) {
  std::fprintf(stderr, "korvelctl: %s\n(run korvelctl --help for the usage)\n", message.c_str());
  return 2;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "korvelctl: %s\n", message.c_str());
  return 1;
}

std::optional<Args> parseArgs(int argc, char** argv, int first, std::string& error) {
  static const char* withValue[] = {"--private-key", "--public-key", "--out", "--to", "--user", "--token", "--pkcs11"};
  Args args;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      for (++i; i < argc; ++i) args.positional.emplace_back(argv[i]);
      break;
    }
    if (a == "--force") { args.force = true; continue; }
    if (a == "--password-stdin") { args.passwordStdin = true; continue; }
    if (a == "--pin-stdin") { args.pinStdin = true; continue; }
    bool known = false;
    for (const char* o : withValue) {
      if (a != o) continue;
      if (i + 1 >= argc) { error = a + " needs a value"; return std::nullopt; }
      args.options[a] = argv[++i];
      known = true;
    }
    if (known) continue;
    if (a.starts_with("--")) { error = "unknown option " + a; return std::nullopt; }
    args.positional.push_back(a);
  }
  return args;
}

std::string option(const Args& a, const std::string& name, const std::string& fallback = "") {
  auto it = a.options.find(name);
  return it == a.options.end() ? fallback : it->second;
}

std::string outputPath(const Args& a, const std::string& fileName) {
  if (auto dir = option(a, "--to"); !dir.empty()) return dir + (dir.ends_with('/') ? "" : "/") + fileName;
  return option(a, "--out", fileName);
}

PinFrom pinFrom(const Args& a) { return a.pinStdin ? PinFrom::Stdin : PinFrom::Terminal; }

commons::Result<std::unique_ptr<KeySource>> loadKey(const Args& a) {
  if (a.options.count("--pkcs11")) return OpenTokenKey(option(a, "--pkcs11"), pinFrom(a));
  auto path = option(a, "--private-key");
  if (path.empty()) return commons::Fail("--private-key FILE is required");
  return LoadFileKey(path);
}

int writeEnvelope(const Args& a, KeySource& key, const std::string& payload, const std::string& fileName,
                  unsigned mode) {
  auto sig = SignChecked(key, payload);
  if (!sig) return fail(sig.error().message);
  const std::string text = EnvelopeText(payload, *sig);
  // The machines sign-check the payload as their reader decodes it: text that is not valid
  // UTF-8 would decode to other bytes and never verify.
  auto readBack = commons::DecodeEnvelope(text);
  if (readBack.error || !readBack.value || readBack.value->Payload != payload)
    return fail("a command, argument, user name or token is not valid UTF-8: the envelope could never verify");
  const std::string path = outputPath(a, fileName);
  if (auto w = WriteNewFile(path, text, mode, a.force); !w) return fail(w.error().message);
  std::fprintf(stderr, "wrote %s\n", path.c_str());
  return 0;
}

int keygenInToken(const Args& a) {
  const auto pubPath = option(a, "--public-key", "public.pem");
  if (!a.force && Exists(pubPath)) return fail(pubPath + " exists already; use --force to replace it");
  auto made = GenerateTokenKey(option(a, "--pkcs11"), pinFrom(a), [&](const std::string& pem) {
    return WriteNewFile(pubPath, pem, 0644, a.force);
  });
  if (!made) return fail(made.error().message);
  std::fprintf(stderr, "%s\nwrote %s (install it as /etc/korvel/public.pem)\n", made->c_str(), pubPath.c_str());
  return 0;
}

int keygen(const Args& a) {
  if (a.options.count("--pkcs11")) return keygenInToken(a);
  const auto privPath = option(a, "--private-key", "korvel-private.pem");
  const auto pubPath = option(a, "--public-key", "public.pem");
  auto key = GenerateP521Key();
  if (!key) return fail(key.error().message);
  auto priv = PrivateKeyPem(key->get());
  auto pub = PublicKeyPem(key->get());
  if (!priv || !pub) return fail(priv ? pub.error().message : priv.error().message);
  // The two halves are replaced together or not at all: a private key without its public key
  // (or the other way round) signs envelopes that no machine accepts.
  if (!a.force) {
    for (const auto& path : {privPath, pubPath})
      if (Exists(path)) return fail(path + " exists already; use --force to replace it");
  }
  auto stagedPriv = StagedFile::Write(privPath, *priv, 0600);
  explicit_bzero(priv->data(), priv->size());
  if (!stagedPriv) return fail(stagedPriv.error().message);
  auto stagedPub = StagedFile::Write(pubPath, *pub, 0644);
  if (!stagedPub) return fail(stagedPub.error().message);
  if (auto c = stagedPub->Commit(); !c) return fail(c.error().message);
  if (auto c = stagedPriv->Commit(); !c) return fail(c.error().message);
  std::fprintf(stderr, "wrote %s (keep it secret) and %s (install it as /etc/korvel/public.pem)\n",
               privPath.c_str(), pubPath.c_str());
  return 0;
}

int signCommand(const Args& a) {
  if (a.positional.empty()) return usageError("sign-command needs -- PROGRAM [ARG...]");
  auto key = loadKey(a);
  if (!key) return fail(key.error().message);
  std::vector<std::string> rest(a.positional.begin() + 1, a.positional.end());
  return writeEnvelope(a, **key, CommandPayloadText(a.positional[0], rest), "command.json", 0644);
}

int signAuth(const Args& a) {
  const auto user = option(a, "--user");
  if (user.empty()) return usageError("sign-auth needs --user NAME");
  auto token = a.options.count("--token") ? commons::Result<std::string>(option(a, "--token")) : NewToken();
  if (!token) return fail(token.error().message);
  if (token->find('\n') != std::string::npos || token->ends_with('\r') || token->size() > commons::kMaxTokenLineBytes)
    return fail("a token cannot hold a line feed, end with a carriage return or be longer than 65535 bytes: "
                "it could never be recorded");
  auto key = loadKey(a);
  if (!key) return fail(key.error().message);
  auto password = a.passwordStdin ? ReadPasswordLine() : AskPassword();
  if (!password) return fail(password.error().message);
  // The module refuses an empty password before it looks at any stick.
  if (password->empty()) return fail("the password is empty: no login could use it");
  const std::string digest = commons::sha256_B64(*password);
  explicit_bzero(password->data(), password->size());
  int rc = writeEnvelope(a, **key, AuthPayloadText(user, digest, *token), "auth.json", 0600);
  if (rc == 0) std::fprintf(stderr, "user %s, token %s\n", user.c_str(), token->c_str());
  return rc;
}

class PathSupplier : public commons::PublicKeySupplier {
 public:
  explicit PathSupplier(std::string path) : path_(std::move(path)) {}
  commons::Result<commons::File> GetPublicKeyReader() override { return commons::OpenRead(path_); }

 private:
  std::string path_;
};

void printPayload(const std::string& payload) {
  std::printf("payload: %s\n", payload.c_str());
  auto auth = commons::DecodeAuthPayload(payload);
  if (!auth.error && auth.value && !auth.value->Username.empty()) {
    std::printf("username: %s\ntoken: %s\nsha256: %s\n", auth.value->Username.c_str(), auth.value->Token.c_str(),
                auth.value->Sha256.c_str());
    return;
  }
  auto cmd = commons::DecodeCommandPayload(payload);
  if (cmd.error) {
    std::printf("payload is neither an authorization nor a command: %s\n", cmd.error->message.c_str());
    return;
  }
  const commons::OrvanCommandPayload empty;
  const auto& c = cmd.value ? *cmd.value : empty;
  std::printf("command: %s\n", c.Command.c_str());
  for (const auto& arg : c.Args) std::printf("arg: %s\n", arg.c_str());
}

int verify(const Args& a) {
  if (a.positional.size() != 1) return usageError("verify needs exactly one ENVELOPE file");
  PathSupplier supplier(option(a, "--public-key", "/etc/korvel/public.pem"));
  auto key = commons::LoadPublicKey(supplier);
  if (!key) return fail(key.error().message);
  auto file = commons::OpenRead(a.positional[0]);
  if (!file) return fail(file.error().message);
  auto envelope = commons::LoadJson(std::move(*file));
  if (envelope.error) return fail(envelope.error->message);
  if (!envelope.value) return fail("no envelope: the file holds null");
  if (auto s = envelope.value->CheckSign(**key); !s) {
    std::printf("signature: %s\n", s.error().message.c_str());
    return 1;
  }
  std::printf("signature: valid\n");
  printPayload(envelope.value->Payload);
  return 0;
}

}  // namespace
}  // namespace korvelctl

int main(int argc, char** argv) {
  using namespace korvelctl;
  if (argc < 2) return usageError("no command given");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::string error;
  auto args = parseArgs(argc, argv, 2, error);
  if (!args) return usageError(error);
  if (args->options.count("--pkcs11") && args->options.count("--private-key"))
    return usageError("--pkcs11 and --private-key name two keys: give one");
  if (args->pinStdin && !args->options.count("--pkcs11")) return usageError("--pin-stdin goes with --pkcs11");
  if (command == "keygen") return keygen(*args);
  if (command == "sign-command") return signCommand(*args);
  if (command == "sign-auth") return signAuth(*args);
  if (command == "verify") return verify(*args);
  return usageError("unknown command " + command);
}

// SPDX-License-Identifier: Apache-2.0
// The shared core on its own: the ES512 check against OpenSSL's bare verification of the same
// signature, the envelope and configuration readers, the key loader, and the token store at
// three sizes of token file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "commons/config/config.hpp"
#include "commons/crypto/argon2id.hpp"
#include "commons/verdict/keyring.hpp"
#include "commons/crypto/ossl.hpp"
#include "commons/crypto/public_key.hpp"
#include "commons/crypto/signature.hpp"
#include "commons/verdict/claims.hpp"
#include "commons/verdict/password_check.hpp"
#include "commons/verdict/payload.hpp"
#include "commons/stick/envelope.hpp"
#include "commons/onetimetoken/token_store.hpp"
#include "commons/verdict/trusted_keys.hpp"
#include "commons/util/file.hpp"
#include "commons/util/unique_fd.hpp"
#include "signer.hpp"
#include "support.hpp"

namespace {

using bench::Die;
using bench::RunKey;

bench::TempDir& workDir() {
  static bench::TempDir dir("korvel-bench-core");
  return dir;
}

// An authorization as the key holder's tool writes it: a few hundred bytes.
struct Envelope {
  std::string payload;
  std::string rawSign;  // r || s, 132 bytes
  std::string derSign;  // the same (r, s) as an ASN.1 sequence
  std::string text;     // the envelope file
  std::string path;
};

std::string derOf(std::string_view raw) {
  const auto* bytes = commons::asBytes(raw.data());
  commons::EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(bytes, 66, nullptr);
  BIGNUM* s = BN_bin2bn(bytes + 66, 66, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) Die("cannot build a DER signature");
  unsigned char* out = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &out);
  commons::OpensslBytesPtr owned(out);
  if (length <= 0) Die("cannot encode a DER signature");
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
}

const Envelope& typicalEnvelope() {
  static const Envelope env = [] {
    Envelope e;
    auto token = korvelctl::NewToken();
    if (!token) Die(token.error().message);
    e.payload = korvelctl::AuthPayloadText("alice", commons::sha256_B64("correct horse battery staple"), *token);
    auto sign = commons::SignES512(RunKey().get(), e.payload);
    if (!sign) Die(sign.error().message);
    e.rawSign = *sign;
    e.derSign = derOf(e.rawSign);
    e.text = commons::EnvelopeText(e.payload, e.rawSign);
    e.path = workDir() / "auth.json";
    bench::WriteFile(e.path, e.text);
    return e;
  }();
  return env;
}

// ---- ES512 -----------------------------------------------------------------------------------

void BM_Es512_CheckES512Sign(benchmark::State& state) {
  const Envelope& e = typicalEnvelope();
  const commons::PublicKey& key = *RunKey().Public();
  for (auto _ : state) {
    commons::Status s = commons::CheckES512Sign(key, e.payload, e.rawSign);
    if (!s) {
      state.SkipWithError(s.error().message.c_str());
      break;
    }
  }
}
BENCHMARK(BM_Es512_CheckES512Sign);

// What a caller holding a DER signature would write with nothing of ours in between.
void BM_Es512_BareEvpDigestVerify(benchmark::State& state) {
  const Envelope& e = typicalEnvelope();
  EVP_PKEY* key = RunKey().Public()->get();
  const auto* der = commons::asBytes(e.derSign.data());
  const auto* msg = commons::asBytes(e.payload.data());
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha512(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, der, e.derSign.size(), msg, e.payload.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
      state.SkipWithError("EVP_DigestVerify rejected the signature");
      break;
    }
  }
}
BENCHMARK(BM_Es512_BareEvpDigestVerify);

// ---- envelope, configuration, key ------------------------------------------------------------

// LoadJson takes the stream and closes it, so every round opens the file as its callers do.
void BM_LoadJson(benchmark::State& state) {
  const Envelope& e = typicalEnvelope();
  for (auto _ : state) {
    auto file = commons::OpenRead(e.path);
    if (!file) {
      state.SkipWithError(file.error().message.c_str());
      break;
    }
    commons::Decoded<commons::OrvanJson> d = commons::LoadJson(std::move(*file));
    if (d.error || !d.value || d.value->Payload != e.payload) {
      state.SkipWithError("the envelope did not load back");
      break;
    }
    benchmark::DoNotOptimize(d);
  }
  state.counters["file_bytes"] = static_cast<double>(e.text.size());
}
BENCHMARK(BM_LoadJson);

void BM_CheckSign(benchmark::State& state) {
  const Envelope& e = typicalEnvelope();
  commons::Decoded<commons::OrvanJson> decoded = commons::DecodeEnvelope(e.text);
  if (decoded.error || !decoded.value) Die("the envelope does not decode");
  const commons::OrvanJson env = std::move(*decoded.value);
  const commons::PublicKey& key = *RunKey().Public();
  for (auto _ : state) {
    commons::Status s = env.CheckSign(key);
    if (!s) {
      state.SkipWithError(s.error().message.c_str());
      break;
    }
  }
}
BENCHMARK(BM_CheckSign);

// What a keyring costs a stick's check: signed by its first key or its last, so that without
// "kid" the main key and the keys before the signer each fail once first; with it, the one key
// it names is tried alone. At 1, 16 and 64 keys (the most a keyring takes), for the plot.
void BM_FindSigner_Keyring(benchmark::State& state) {
  static const std::vector<testsupport::SigningKey> keys(commons::kMaxKeyringKeys);
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<commons::KeyringKey> ring;
  for (std::size_t i = 0; i < size; ++i)
    ring.push_back({"", commons::KeyFingerprint(*keys[i].Public()), keys[i].Public()});
  const std::size_t signer = state.range(1) ? size - 1 : 0;
  const std::string& payload = typicalEnvelope().payload;
  const commons::OrvanJson env{payload, keys[signer].Sign(payload), state.range(2) ? ring[signer].fingerprint : ""};
  const commons::PublicKey& main = *RunKey().Public();
  for (auto _ : state) {
    auto found = commons::FindSigner(env, main, ring);
    if (!found || found->fingerprint != ring[signer].fingerprint) {
      state.SkipWithError(found ? "another key verified" : found.error().message.c_str());
      break;
    }
  }
}
BENCHMARK(BM_FindSigner_Keyring)
    ->ArgsProduct({{1, 16, commons::kMaxKeyringKeys}, {0, 1}, {0, 1}})
    ->ArgNames({"keys", "last", "kid"})
    ->Unit(benchmark::kMicrosecond);

// The module's read of a full keyring at each pass, its 64 files unchanged since the last one.
void BM_LoadKeyring_64Keys(benchmark::State& state) {
  const std::string dir = workDir() / "keys.d";
  ::mkdir(dir.c_str(), 0755);
  for (std::size_t i = 0; i < commons::kMaxKeyringKeys; ++i)
    bench::WriteFile(dir + "/key" + std::to_string(100 + i) + ".pem", testsupport::SigningKey().PublicPem());
  for (auto _ : state) {
    commons::KeyringLoad load = commons::LoadKeyring(dir);
    if (load.keys.size() != commons::kMaxKeyringKeys) {
      state.SkipWithError(load.notes.empty() ? "keys missing" : load.notes.front().c_str());
      break;
    }
  }
}
BENCHMARK(BM_LoadKeyring_64Keys)->Unit(benchmark::kMicrosecond);

// Every claim a signer writes, against a fixed identity: what binding adds to each envelope.
void BM_AcceptClaims(benchmark::State& state) {
  const std::string payload =
      R"({"command":"/usr/sbin/reboot","args":[],"aud":["6d3f5be1a0c24c2e8a8b9a1e0f7b2c11",)"
      R"("0747fff30b0648a5afcf8cb8b7214f49"],"nbf":1700000000,"exp":253402300799,"jti":"Jt5h0x2S9mQ-aR7v_c1Lzw"})";
  const commons::Here here{1'800'000'000,
                           [] { return commons::Result<std::string>("0747fff30b0648a5afcf8cb8b7214f49"); }};
  for (auto _ : state) {
    auto claims = commons::AcceptClaims(payload, commons::PayloadKind::Command, here);
    if (!claims) {
      state.SkipWithError(claims.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_AcceptClaims);

// An authorization's payload as its verdict reads it: once for the record, the claims and the
// argon2id member together, against the three decoders each going through the text alone.
constexpr std::string_view kAuthPayload =
    R"({"username":"alice","token":"Jt5h0x2S9mQ-aR7v_c1Lzw","aud":["0747fff30b0648a5afcf8cb8b7214f49"],)"
    R"("exp":253402300799,"iat":1800000000,"argon2id":"$argon2id$v=19$m=65536,t=3,p=1$c2FsdHNhbHRzYWx0c2FsdA$)"
    R"(SGVsbG9Xb3JsZEhlbGxvV29ybGRIZWxsb1dvcmxkISE"})";

void BM_ReadAuthorization_Once(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(commons::ReadAuthorization(kAuthPayload));
}
BENCHMARK(BM_ReadAuthorization_Once);

void BM_ReadAuthorization_Apart(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(commons::DecodeAuthPayload(kAuthPayload));
    benchmark::DoNotOptimize(commons::DecodeClaims(kAuthPayload, commons::PayloadKind::Auth));
    benchmark::DoNotOptimize(commons::DecodeArgon2idMember(kAuthPayload));
  }
}
BENCHMARK(BM_ReadAuthorization_Apart);

// Comments as in the shipped examples, every key set, and references between keys.
constexpr std::string_view kTypicalConfig =
    "# Settings of the pam_tovra module, read at every authentication. Every key has a default; a\n"
    "# file that cannot be read, or has a syntax error, leaves all of them at their defaults.\n"
    "#\n"
    "BASE = /etc/korvel\n"
    "# The verification key: an EC public key in PEM.\n"
    "PUBLIC_KEY = ${BASE}/public.pem\n"
    "#\n"
    "# The list of one-time tokens already used, one per line.\n"
    "TOKEN_STORE = ${BASE}/tokens\n"
    "LOG_DIR = /var/log/korvel\n";

void BM_LoadConfig(benchmark::State& state) {
  const std::string path = workDir() / "pam_tovra.conf";
  bench::WriteFile(path, kTypicalConfig);
  for (auto _ : state) {
    commons::Config config = commons::LoadConfig(path);
    if (config.Entries().size() != 4) {
      state.SkipWithError("the configuration did not load");
      break;
    }
    benchmark::DoNotOptimize(config);
  }
  state.counters["file_bytes"] = static_cast<double>(kTypicalConfig.size());
}
BENCHMARK(BM_LoadConfig);

void BM_LoadPublicKey(benchmark::State& state) {
  const std::string path = workDir() / "public.pem";
  bench::WriteFile(path, RunKey().PublicPem());
  commons::PathKeySupplier supplier(path);
  for (auto _ : state) {
    auto key = commons::LoadPublicKey(supplier);
    if (!key) {
      state.SkipWithError(key.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_LoadPublicKey);

// What a changed key file costs, and every first load in a process: parsing and checking.
void BM_ParsePublicKeyPem(benchmark::State& state) {
  const std::string pem = RunKey().PublicPem();
  for (auto _ : state) {
    auto key = commons::ParsePublicKeyPem(pem);
    if (!key) {
      state.SkipWithError(key.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_ParsePublicKeyPem);

// ---- token store -----------------------------------------------------------------------------

// A token file of n used tokens as logins leave it, opened as the module opens it.
struct TokenFile {
  std::vector<std::string> tokens;
  std::string path;
  commons::UniqueFd fd;
};

TokenFile makeTokenFile(std::size_t n) {
  TokenFile f;
  f.tokens.reserve(n);
  std::string content;
  for (std::size_t i = 0; i < n; ++i) {
    auto t = korvelctl::NewToken();
    if (!t) Die(t.error().message);
    content.append(*t).push_back('\n');
    f.tokens.push_back(std::move(*t));
  }
  f.path = workDir() / ("tokens-" + std::to_string(n));
  bench::WriteFile(f.path, content);
  f.fd = commons::UniqueFd(::open(f.path.c_str(), O_RDWR | O_CLOEXEC));
  if (!f.fd) Die("cannot open " + f.path);
  return f;
}

off_t fileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) Die("fstat of the token file failed");
  return st.st_size;
}

void BM_TokenStore_Load(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  TokenFile f = makeTokenFile(n);
  for (auto _ : state) {
    auto store = commons::TokenStore::NewTokenStore(f.fd.get());
    if (!store || store->Tokens().size() != n) {
      state.SkipWithError("the token file did not load");
      break;
    }
    benchmark::DoNotOptimize(store);
  }
  state.counters["tokens"] = static_cast<double>(n);
}
BENCHMARK(BM_TokenStore_Load)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// The last token of the file: the search runs through the whole list before it finds it.
void BM_TokenStore_CheckUsed(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  TokenFile f = makeTokenFile(n);
  auto store = commons::TokenStore::NewTokenStore(f.fd.get());
  if (!store) Die(store.error().message);
  const off_t before = fileSize(f.fd.get());
  const std::string used = f.tokens.back();
  for (auto _ : state) {
    auto fresh = store->IsValid(used);
    if (!fresh || *fresh) {
      state.SkipWithError("a used token was not reported as used");
      break;
    }
  }
  if (fileSize(f.fd.get()) != before) state.SkipWithError("checking a used token changed the file");
  state.counters["tokens"] = static_cast<double>(n);
}
BENCHMARK(BM_TokenStore_CheckUsed)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// Bytes handed to the kernel for each recorded token, counted by the kernel itself
// (/proc/self/io) rather than by us, with the file's growth beside it. A fixed number of rounds
// keeps the file close to its nominal size.
void BM_TokenStore_Record(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  TokenFile f = makeTokenFile(n);
  auto store = commons::TokenStore::NewTokenStore(f.fd.get());
  if (!store) Die(store.error().message);
  std::vector<std::string> fresh;
  for (benchmark::IterationCount i = 0; i < state.max_iterations; ++i) {
    auto t = korvelctl::NewToken();
    if (!t) Die(t.error().message);
    fresh.push_back(std::move(*t));
  }
  const off_t sizeBefore = fileSize(f.fd.get());
  const bench::IoCounters ioBefore = bench::ReadIoCounters();
  std::size_t next = 0;
  for (auto _ : state) {
    auto ok = store->IsValid(fresh[next++]);
    if (!ok || !*ok) {
      state.SkipWithError("a fresh token was not recorded");
      break;
    }
  }
  const bench::IoCounters ioAfter = bench::ReadIoCounters();
  const auto rounds = static_cast<double>(next);
  state.counters["tokens"] = static_cast<double>(n);
  state.counters["wchar_per_token"] = static_cast<double>(ioAfter.wchar - ioBefore.wchar) / rounds;
  state.counters["write_bytes_per_token"] = static_cast<double>(ioAfter.writeBytes - ioBefore.writeBytes) / rounds;
  state.counters["growth_per_token"] = static_cast<double>(fileSize(f.fd.get()) - sizeBefore) / rounds;
  state.counters["token_line_bytes"] = static_cast<double>(fresh.front().size() + 1);
}
BENCHMARK(BM_TokenStore_Record)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Iterations(64)->Unit(benchmark::kMicrosecond);

}  // namespace

// One guess at the password of a lost stick, as whoever holds it tests one offline: against the
// fast digest, and against the slow one at korvelctl's default cost (also one login's cost).
void BM_PasswordGuess_Sha256(benchmark::State& state) {
  const std::string digest = commons::sha256_B64("correct horse battery staple");
  for (auto _ : state) {
    const std::string guess = commons::sha256_B64("correct horse battery stapler");
    benchmark::DoNotOptimize(guess == digest);
  }
}
BENCHMARK(BM_PasswordGuess_Sha256);

void BM_PasswordGuess_Argon2id(benchmark::State& state) {
  const commons::Argon2idCost cost;
  commons::Result<std::string> phc = commons::HashArgon2id("correct horse battery staple", cost);
  if (!phc) Die(phc.error().message.c_str());
  for (auto _ : state) {
    commons::Result<bool> same = commons::VerifyArgon2id(*phc, "correct horse battery stapler");
    if (!same || *same) {
      state.SkipWithError(same ? "a wrong guess matched" : same.error().message.c_str());
      break;
    }
  }
  state.counters["memory_kib"] = cost.memoryKiB;
  state.counters["passes"] = cost.passes;
  state.counters["lanes"] = cost.lanes;
}
BENCHMARK(BM_PasswordGuess_Argon2id)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

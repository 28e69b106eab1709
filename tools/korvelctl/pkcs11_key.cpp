// SPDX-License-Identifier: Apache-2.0
#include "pkcs11_key.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "commons/crypto/ossl.hpp"
#include "files.hpp"
#include "pkcs11_session.hpp"
#include "signer.hpp"

namespace korvelctl {

using commons::Fail;
using commons::Result;
using commons::Status;

using pkcs11::kHalf;
using pkcs11::rvText;
using pkcs11::Session;
using pkcs11::uriAttribute;

namespace {

// The DER of the named curve P-521 (secp521r1), as CKA_EC_PARAMS holds it.
constexpr unsigned char kP521Params[] = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23};
// An uncompressed point is the byte 0x04, then x and y: 1 + 2 * 66 = 133 bytes.
constexpr std::size_t kPointBytes = 1 + 2 * kHalf;

// Stores the pointer, not the bytes: the value must outlive the template. The const_cast is there
// because CK_ATTRIBUTE has no const pointer; the templates made here are input to the token.
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, const void* value, std::size_t size) {
  return {type, const_cast<void*>(value), size};
}

// For single values. The size is that of T, so T must be the exact PKCS#11 type: a CK_BBOOL gives
// one byte, while an int would give the token a boolean of the wrong length. The argument must be
// a variable that outlives the template, not a temporary.
template <typename T>
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, const T& value) {
  return attr(type, &value, sizeof value);
}

// The point as the token gives it (a DER OCTET STRING, or bare from some tokens) into the
// public key the machines load.
Result<std::shared_ptr<const commons::PublicKey>> publicKeyFromPoint(std::string point) {
  if (point.size() == kPointBytes + 3 && point.compare(0, 3, "\x04\x81\x85") == 0) point.erase(0, 3);
  if (point.size() != kPointBytes || point[0] != 0x04) return Fail("the token's public key is not a P-521 point");
  char group[] = "P-521";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
                         OSSL_PARAM_construct_end()};
  commons::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return Fail("the token's public key is not a P-521 point");
  commons::PrivateKey key(raw);
  auto pem = commons::PublicKeyPem(key.get());
  if (!pem) return std::unexpected(pem.error());
  return commons::ParsePublicKeyPem(*pem);
}

// A key source whose signatures are made in the token. It owns the session because priv_ is a
// handle that means something only while that session's token connection is open; destroying it
// logs out and closes.
class TokenKey : public KeySource {
 public:
  TokenKey(std::unique_ptr<Session> s, CK_OBJECT_HANDLE priv, std::shared_ptr<const commons::PublicKey> pub)
      : session_(std::move(s)), priv_(priv), pub_(std::move(pub)) {}
  const commons::PublicKey& Public() const override { return *pub_; }

 protected:
  Result<std::string> signRaw(std::string_view payload) override {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Hashes here because the token's mechanism signs a ready digest. SHA-512 gives 64 bytes, less
    // than the 66-byte order of P-521, so nothing of it is cut off.
    if (EVP_Digest(payload.data(), payload.size(), digest, &len, EVP_sha512(), nullptr) != 1)
      return Fail("cannot hash the payload");
    return session_->Sign(priv_, std::string_view(reinterpret_cast<const char*>(digest), len));
  }

 private:
  std::unique_ptr<Session> session_;
  CK_OBJECT_HANDLE priv_;
  std::shared_ptr<const commons::PublicKey> pub_;
};

// What names the key in the URI: the label (object=) and the id (id=), either or both.
std::vector<CK_ATTRIBUTE> keyTemplate(const std::string& label, const std::string& id, const CK_OBJECT_CLASS& cls) {
  std::vector<CK_ATTRIBUTE> t{attr(CKA_CLASS, cls)};
  if (!label.empty()) t.push_back(attr(CKA_LABEL, label.data(), label.size()));
  if (!id.empty()) t.push_back(attr(CKA_ID, id.data(), id.size()));
  return t;
}

// Insists on exactly one match. A URI that names neither label nor id therefore works on a token
// with a single private key, and with two it is refused instead of taking the first.
Result<CK_OBJECT_HANDLE> findOne(Session& s, const std::vector<CK_ATTRIBUTE>& tmpl, const std::string& what) {
  auto found = s.Find(tmpl);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return Fail("token " + s.token() + " holds no " + what);
  if (found->size() > 1) return Fail("token " + s.token() + " holds several " + what + "s; name one with id=");
  return found->front();
}

Status checkP521(Session& s, CK_OBJECT_HANDLE key) {
  auto type = s.Attribute(key, CKA_KEY_TYPE);
  if (!type) return std::unexpected(type.error());
  CK_KEY_TYPE kt = 0;
  // The value is copied into a CK_KEY_TYPE, so its size must be exactly that; memcpy is used since
  // the string's bytes need not be aligned for it.
  if (type->size() != sizeof kt) return Fail("token " + s.token() + " gives a malformed key type");
  memcpy(&kt, type->data(), sizeof kt);
  if (kt != CKK_EC) return Fail("the key on token " + s.token() + " is not an EC key");
  auto params = s.Attribute(key, CKA_EC_PARAMS);
  if (!params) return std::unexpected(params.error());
  // A byte comparison: a curve written in another form, such as explicit parameters, is refused as
  // well.
  if (*params != std::string_view(reinterpret_cast<const char*>(kP521Params), sizeof kP521Params))
    return Fail("the key on token " + s.token() + " is on another curve than P-521");
  return {};
}

// The public key object beside the private key: the same id, or the same label when the
// private key has no id.
Result<std::shared_ptr<const commons::PublicKey>> publicHalf(Session& s, CK_OBJECT_HANDLE priv) {
  auto id = s.Attribute(priv, CKA_ID);
  auto label = s.Attribute(priv, CKA_LABEL);
  // An id that cannot be read counts as none. The label is used only then, so a public key with
  // the right id is found even if its label differs.
  const std::string idText = id ? *id : "", labelText = idText.empty() && label ? *label : "";
  if (idText.empty() && labelText.empty())
    return Fail("the key on token " + s.token() + " has neither id nor label to find its public key by");
  const CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  auto pub = findOne(s, keyTemplate(labelText, idText, cls), "public key beside the private key");
  if (!pub) return std::unexpected(pub.error());
  auto point = s.Attribute(*pub, CKA_EC_POINT);
  if (!point) return std::unexpected(point.error());
  return publicKeyFromPoint(std::move(*point));
}

// The public half of a private key fit to sign envelopes.
Result<std::shared_ptr<const commons::PublicKey>> checkedPublicHalf(Session& s, CK_OBJECT_HANDLE priv) {
  if (auto c = checkP521(s, priv); !c) return std::unexpected(c.error());
  return publicHalf(s, priv);
}

// Run before generation, since tokens accept several objects with the same label or id, and
// findOne would later refuse such a key as ambiguous.
Status refuseExisting(Session& s, const std::string& label, const std::string& id) {
  for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    // Label and id are searched for separately: one template with both would match only a key that
    // shares the two, and miss one that shares just the label.
    for (const auto& t : {keyTemplate(label, "", cls), keyTemplate("", id, cls)}) {
      // A size of 1 means this name is empty and the template holds the class alone, which would
      // match any key on the token. With label "ops" and no id, the first template has size 2 and
      // is searched, the second is skipped.
      if (t.size() < 2) continue;
      auto found = s.Find(t);
      if (!found) return std::unexpected(found.error());
      if (!found->empty())
        return Fail("token " + s.token() + " holds a key with this label or id already: nothing made");
    }
  }
  return {};
}

// 16 random bytes, enough that a clash with an id on the token is not looked for.
Result<std::string> freshId() {
  std::string id(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), static_cast<int>(id.size())) != 1)
    return Fail("no random bytes");
  return id;
}

struct Pair {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
};

// Both halves are token objects, so they outlast the session, and carry the same id, by which
// publicHalf finds one from the other. The caller must remove the pair if it is not to stay.
Result<Pair> generatePair(Session& s, const std::string& label, const std::string& id) {
  // Named variables because the templates keep their addresses until C_GenerateKeyPair returns.
  const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // The curve goes in the public template, where PKCS#11 expects it. CKA_PRIVATE is false here so
  // that the public key can be read without a login.
  std::vector<CK_ATTRIBUTE> pubT{attr(CKA_TOKEN, yes), attr(CKA_PRIVATE, no), attr(CKA_VERIFY, yes),
                                 attr(CKA_EC_PARAMS, kP521Params, sizeof kP521Params),
                                 attr(CKA_ID, id.data(), id.size())};
  std::vector<CK_ATTRIBUTE> privT{
      attr(CKA_TOKEN, yes), attr(CKA_PRIVATE, yes), attr(CKA_SENSITIVE, yes),          attr(CKA_EXTRACTABLE, no),
      attr(CKA_SIGN, yes),  attr(CKA_DERIVE, no),   attr(CKA_ID, id.data(), id.size())};
  if (!label.empty()) {
    pubT.push_back(attr(CKA_LABEL, label.data(), label.size()));
    privT.push_back(attr(CKA_LABEL, label.data(), label.size()));
  }
  CK_MECHANISM mech{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  Pair p;
  if (CK_RV rv = s.fn()->C_GenerateKeyPair(s.handle(), &mech, pubT.data(), pubT.size(), privT.data(), privT.size(),
                                           &p.pub, &p.priv);
      rv != CKR_OK)
    return Fail("token " + s.token() + " did not make the key pair: " + rvText(rv));
  return p;
}

// Tokens may ignore parts of a template; a private key that could be read out is removed.
Status checkKeptInside(Session& s, CK_OBJECT_HANDLE priv) {
  auto sensitive = s.Attribute(priv, CKA_SENSITIVE);
  auto extractable = s.Attribute(priv, CKA_EXTRACTABLE);
  // An attribute that cannot be read counts as a failure: the key is kept only when the token
  // confirms both values.
  if (!sensitive || !extractable || *sensitive != std::string(1, CK_TRUE) || *extractable != std::string(1, CK_FALSE))
    return Fail("token " + s.token() + " made a private key that is not both sensitive and non-extractable");
  return {};
}

std::string hex(std::string_view bytes) {
  std::string out;
  char b[3];
  // Unsigned, so that 0xff prints as "ff"; a negative char would be widened to "ffffffff" and cut
  // to fit b.
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

}  // namespace

// Login comes before the search because private objects stay invisible until the user is logged
// in. The key is checked to be on P-521 and its public half loaded before the session is handed to
// the returned key.
Result<std::unique_ptr<KeySource>> OpenTokenKey(const std::string& uri, PinFrom pin) {
  auto s = Session::Open(uri, false);
  if (!s) return std::unexpected(s.error());
  if (auto l = (*s)->Login(pin); !l) return std::unexpected(l.error());
  const CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  const std::string label = uriAttribute((*s)->uri(), CKA_LABEL), id = uriAttribute((*s)->uri(), CKA_ID);
  auto priv = findOne(**s, keyTemplate(label, id, cls), "private key matching " + uri);
  if (!priv) return std::unexpected(priv.error());
  (*s)->KeepPinFor(*priv);
  auto pub = checkedPublicHalf(**s, *priv);
  if (!pub) return std::unexpected(pub.error());
  return std::make_unique<TokenKey>(std::move(*s), *priv, std::move(*pub));
}

namespace {

// Checks the new pair, proves it with one signature and publishes its public key; on any
// failure the pair is removed, so that the token is left as it was.
Status keepPair(std::unique_ptr<Session> s, const Pair& pair,
                const std::function<Status(const std::string&)>& publish) {
  Session& session = *s;
  auto undo = [&](const commons::Error& e) -> Status {
    session.fn()->C_DestroyObject(session.handle(), pair.priv);
    session.fn()->C_DestroyObject(session.handle(), pair.pub);
    return std::unexpected(e);
  };
  if (auto k = checkKeptInside(session, pair.priv); !k) return undo(k.error());
  auto pub = checkedPublicHalf(session, pair.priv);
  if (!pub) return undo(pub.error());
  TokenKey key(std::move(s), pair.priv, *pub);
  if (auto proof = SignChecked(key, "korvelctl keygen"); !proof) return undo(proof.error());
  auto pem = commons::PublicKeyPem(key.Public().get());
  if (!pem) return undo(pem.error());
  if (auto p = publish(*pem); !p) return undo(p.error());
  return {};
}

}  // namespace

Result<std::string> GenerateTokenKey(const std::string& uri, PinFrom pin,
                                     const std::function<Status(const std::string& pem)>& publish) {
  auto s = Session::Open(uri, true);
  if (!s) return std::unexpected(s.error());
  // Copied out now, since the session is moved into keepPair before the closing message is built.
  const std::string label = uriAttribute((*s)->uri(), CKA_LABEL), token = (*s)->token();
  auto id = uriAttribute((*s)->uri(), CKA_ID);
  // Checked before the login: without a name, refuseExisting would have nothing to search for and
  // the key could not be named in a later URI.
  if (label.empty() && id.empty()) return Fail("the URI names no key: add object=LABEL or id=ID");
  if (auto l = (*s)->Login(pin); !l) return std::unexpected(l.error());
  (*s)->ForgetPin();
  if (auto e = refuseExisting(**s, label, id); !e) return std::unexpected(e.error());
  if (id.empty()) {
    auto fresh = freshId();
    if (!fresh) return std::unexpected(fresh.error());
    id = *fresh;
  }
  auto pair = generatePair(**s, label, id);
  if (!pair) return std::unexpected(pair.error());
  // The session passes to keepPair and is closed by the time it returns, whether the pair was kept
  // or removed.
  if (auto k = keepPair(std::move(*s), *pair, publish); !k) return std::unexpected(k.error());
  return "made a P-521 key pair on token " + token + (label.empty() ? "" : ", label " + label) + ", id " + hex(id);
}

}  // namespace korvelctl

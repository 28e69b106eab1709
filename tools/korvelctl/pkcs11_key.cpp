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
#include "signer.hpp"

namespace korvelctl {

using commons::Fail;
using commons::Result;
using commons::Status;

namespace {

// The DER of the named curve P-521 (secp521r1), as CKA_EC_PARAMS holds it.
constexpr unsigned char kP521Params[] = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23};
// P-521 numbers take 521 bits, one more than 65 bytes hold, so a coordinate, r or s fills 66
// bytes.
constexpr std::size_t kHalf = 66;
// An uncompressed point is the byte 0x04, then x and y: 1 + 2 * 66 = 133 bytes.
constexpr std::size_t kPointBytes = 1 + 2 * kHalf;

// Text of a PKCS#11 return code with its number, which still identifies a code p11-kit has no
// words for: CKR_PIN_INCORRECT ends in " (0xa0)". Sixteen hex digits with the punctuation and the
// final NUL need 22 bytes, so a 64-bit code fits the buffer.
std::string rvText(CK_RV rv) {
  char code[32];
  std::snprintf(code, sizeof code, " (0x%lx)", static_cast<unsigned long>(rv));
  const char* text = p11_kit_strerror(rv);
  return std::string(text ? text : "unknown error") + code;
}

// Token labels are space-padded, and the token writes them: only printable ASCII reaches
// the terminal.
std::string paddedText(const unsigned char* field, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += field[i] >= 0x20 && field[i] < 0x7f ? char(field[i]) : '?';
  // For a label of nothing but spaces find_last_not_of gives npos, and npos + 1 wraps to 0, so the
  // result is empty.
  return out.substr(0, out.find_last_not_of(' ') + 1);
}

struct UriDeleter {
  void operator()(P11KitUri* u) const { p11_kit_uri_free(u); }
};
using Uri = std::unique_ptr<P11KitUri, UriDeleter>;

// Frees with free() what p11-kit hands out as a malloc'd string, such as a module name.
struct CBuffer {
  void operator()(char* p) const { ::free(p); }
};

// A PIN in the URI would sit in shell histories and process listings.
Result<Uri> parseUri(const std::string& text) {
  Uri uri(p11_kit_uri_new());
  if (!uri) return Fail("out of memory");
  // FOR_ANY takes in module, slot, token and object attributes alike, since the one URI picks the
  // module, the token and the key.
  if (int rc = p11_kit_uri_parse(text.c_str(), P11_KIT_URI_FOR_ANY, uri.get()); rc != P11_KIT_URI_OK)
    return Fail("not a PKCS#11 URI: " + text + ": " + p11_kit_uri_message(rc));
  // p11-kit parses a URI with an unknown attribute successfully and just flags it, so a misspelt
  // name has to be caught here to be reported as such.
  if (p11_kit_uri_any_unrecognized(uri.get())) return Fail("the URI has an attribute korvelctl does not know: " + text);
  if (p11_kit_uri_get_pin_value(uri.get()) || p11_kit_uri_get_pin_source(uri.get()))
    return Fail("the URI holds a PIN or a PIN source: korvelctl asks for the PIN, or reads it with --pin-stdin");
  return uri;
}

// The attribute's bytes by length, not as a C string, because an id is binary and may hold zero
// bytes. An absent attribute and an empty one both come back as an empty string, which callers
// read as "not given".
std::string uriAttribute(P11KitUri* uri, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE* a = p11_kit_uri_get_attribute(uri, type);
  if (!a || !a->pValue) return {};
  return std::string(static_cast<const char*>(a->pValue), a->ulValueLen);
}

// The loaded modules: the one of module-path, or those of the p11-kit configuration.
class Modules {
 public:
  // Either single_ or all_ is set on success, and the destructor undoes whichever it finds; list_
  // gives callers one view of both cases.
  static Result<std::unique_ptr<Modules>> Load(const char* path) {
    std::unique_ptr<Modules> m(new Modules);
    if (path) {
      CK_FUNCTION_LIST* one = p11_kit_module_load(path, 0);
      if (!one) return Fail(std::string("cannot load the PKCS#11 module ") + path + ": " + message());
      // single_ is not set yet, so the destructor would not release a module that failed to start;
      // it is released here, without a finalize.
      if (CK_RV rv = p11_kit_module_initialize(one); rv != CKR_OK) {
        p11_kit_module_release(one);
        return Fail(std::string("cannot start the PKCS#11 module ") + path + ": " + rvText(rv));
      }
      m->single_ = one;
      m->list_ = {one};
      return m;
    }
    m->all_ = p11_kit_modules_load_and_initialize(0);
    if (!m->all_) return Fail(std::string("cannot load the configured PKCS#11 modules: ") + message());
    // p11-kit ends this array with a null pointer.
    for (CK_FUNCTION_LIST** p = m->all_; *p; ++p) m->list_.push_back(*p);
    return m;
  }
  ~Modules() {
    if (single_) {
      p11_kit_module_finalize(single_);
      p11_kit_module_release(single_);
    }
    if (all_) p11_kit_modules_finalize_and_release(all_);
  }
  const std::vector<CK_FUNCTION_LIST*>& list() const { return list_; }

 private:
  Modules() = default;
  static std::string message() {
    const char* m = p11_kit_message();
    return m ? m : "no reason given";
  }
  CK_FUNCTION_LIST* single_ = nullptr;
  CK_FUNCTION_LIST** all_ = nullptr;
  // Borrowed pointers: they are valid while this object lives, and a Slot that holds one must not
  // outlast it.
  std::vector<CK_FUNCTION_LIST*> list_;
};

// A token's place: the module's function table, the slot number in that module, and the token info
// as it was when the slot was found. Slot numbers of different modules may coincide, so fn and id
// belong together.
struct Slot {
  CK_FUNCTION_LIST* fn;
  CK_SLOT_ID id;
  CK_TOKEN_INFO info;
};

// Tests the module part of the URI. Attributes the URI leaves out match anything, and a module
// that cannot describe itself is passed over instead of ending the search.
bool moduleMatches(P11KitUri* uri, CK_FUNCTION_LIST* fn) {
  CK_INFO info;
  if (fn->C_GetInfo(&info) != CKR_OK || !p11_kit_uri_match_module_info(uri, &info)) return false;
  const char* wanted = p11_kit_uri_get_module_name(uri);
  if (!wanted) return true;
  std::unique_ptr<char, CBuffer> name(p11_kit_module_get_name(fn));
  return name && std::string_view(name.get()) == wanted;
}

// Appends the slots of one module that pass the slot id, slot and token parts of the URI. A
// failing call skips that slot or module, so one broken reader does not hide a working token
// elsewhere.
void addMatchingSlots(P11KitUri* uri, CK_FUNCTION_LIST* fn, std::vector<Slot>& out) {
  CK_ULONG n = 0;
  // The first call with a null list asks for the count, the second fills the ids. CK_TRUE leaves
  // out slots without a token in them.
  if (fn->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n == 0) return;
  std::vector<CK_SLOT_ID> ids(n);
  if (fn->C_GetSlotList(CK_TRUE, ids.data(), &n) != CKR_OK) return;
  // p11-kit answers -1 cast to CK_SLOT_ID when the URI has no slot id, which is the value tested
  // in the loop.
  const CK_SLOT_ID wantedId = p11_kit_uri_get_slot_id(uri);
  // The second call may set n anew if a token was plugged or pulled in between; both bounds keep
  // the loop inside the ids that were filled.
  for (CK_ULONG i = 0; i < n && i < ids.size(); ++i) {
    CK_SLOT_INFO slotInfo;
    Slot s{fn, ids[i], {}};
    if (wantedId != static_cast<CK_SLOT_ID>(-1) && ids[i] != wantedId) continue;
    if (fn->C_GetSlotInfo(ids[i], &slotInfo) != CKR_OK || !p11_kit_uri_match_slot_info(uri, &slotInfo)) continue;
    if (fn->C_GetTokenInfo(ids[i], &s.info) != CKR_OK || !p11_kit_uri_match_token_info(uri, &s.info)) continue;
    // A blank token holds no key and cannot be logged in to.
    if (!(s.info.flags & CKF_TOKEN_INITIALIZED)) continue;
    out.push_back(s);
  }
}

// Signing with whichever of two tokens happened to answer first is never what the key
// holder meant.
Result<Slot> findToken(P11KitUri* uri, const Modules& modules, const std::string& text) {
  std::vector<Slot> found;
  // Goes through all modules before judging, so that two matches in different modules are noticed
  // too. A token reachable through two configured modules counts twice.
  for (CK_FUNCTION_LIST* fn : modules.list())
    if (moduleMatches(uri, fn)) addMatchingSlots(uri, fn, found);
  if (found.empty()) return Fail("no token matches " + text + " (is it plugged in?)");
  if (found.size() > 1)
    return Fail(std::to_string(found.size()) + " tokens match " + text + "; name one with token= or serial=");
  return found[0];
}

// The list is what a token offers; some answer C_GetMechanismInfo for mechanisms they
// have switched off.
Status needMechanism(const Slot& slot, CK_MECHANISM_TYPE type, CK_FLAGS flag, const std::string& what) {
  CK_ULONG n = 0;
  std::vector<CK_MECHANISM_TYPE> list;
  // The count comes from the token, so it is bounded before memory is set aside for it. When this
  // query fails the list stays empty and the mechanism counts as not offered.
  if (slot.fn->C_GetMechanismList(slot.id, nullptr, &n) == CKR_OK && n > 0 && n < 4096) {
    list.resize(n);
    if (slot.fn->C_GetMechanismList(slot.id, list.data(), &n) != CKR_OK) n = 0;
    list.resize(std::min<CK_ULONG>(n, list.size()));
  }
  CK_MECHANISM_INFO info;
  // Three things must hold: the mechanism is listed, its info can be read, and it has the flag for
  // the wanted use. A token that can verify with CKM_ECDSA but lacks CKF_SIGN is refused.
  if (std::find(list.begin(), list.end(), type) == list.end() ||
      slot.fn->C_GetMechanismInfo(slot.id, type, &info) != CKR_OK || !(info.flags & flag))
    return Fail("token " + paddedText(slot.info.label, sizeof slot.info.label) + " offers no " + what);
  return {};
}

Result<std::string> getPin(const std::string& token, PinFrom from) {
  if (from == PinFrom::Stdin) return ReadSecretLine("PIN");
  return AskSecret("PIN for token " + token + ": ", "PIN", "--pin-stdin");
}

// A session on the one token the URI names, logged in as the user. Declared after the
// modules it uses, so it is closed before they are finalized.
class Session {
 public:
  // Works from the URI to an open session, but does not log in: Login is a separate call. The
  // steps build on each other (URI, modules, token, mechanisms, session), and on an early return
  // the destructor undoes what was done so far.
  static Result<std::unique_ptr<Session>> Open(const std::string& text, bool forKeygen) {
    auto uri = parseUri(text);
    if (!uri) return std::unexpected(uri.error());
    // Keeps p11-kit from printing its own messages to stderr; failures are reported through the
    // returned errors instead.
    p11_kit_be_quiet();
    std::unique_ptr<Session> s(new Session);
    s->uri_ = std::move(*uri);
    auto modules = Modules::Load(p11_kit_uri_get_module_path(s->uri_.get()));
    if (!modules) return std::unexpected(modules.error());
    // The session takes over the modules before slot_ is filled, because slot_.fn points into
    // them.
    s->modules_ = std::move(*modules);
    auto slot = findToken(s->uri_.get(), *s->modules_, text);
    if (!slot) return std::unexpected(slot.error());
    s->slot_ = *slot;
    s->token_ = paddedText(slot->info.label, sizeof slot->info.label);
    // Asked before the session opens and before any PIN is requested, so nobody types a PIN for a
    // token that cannot do the job.
    if (auto m = s->checkMechanisms(forKeygen); !m) return std::unexpected(m.error());
    // PKCS#11 requires CKF_SERIAL_SESSION in every C_OpenSession call. Creating or destroying
    // token objects also needs a read-write session; for signing a read-only one is enough.
    const CK_FLAGS flags = CKF_SERIAL_SESSION | (forKeygen ? CKF_RW_SESSION : 0);
    if (CK_RV rv = s->fn()->C_OpenSession(slot->id, flags, nullptr, nullptr, &s->handle_); rv != CKR_OK)
      return Fail("cannot open a session on token " + s->token_ + ": " + rvText(rv));
    s->open_ = true;
    return s;
  }
  // Logs out before closing, as C_Logout needs the session handle. The members go after this body,
  // so modules_ is still loaded here. If Open failed before finding a token, both flags are false
  // and the null fn() is not touched.
  ~Session() {
    ForgetPin();
    if (loggedIn_) fn()->C_Logout(handle_);
    if (open_) fn()->C_CloseSession(handle_);
  }

  // The PIN is kept from the login only for a key that asks for it again at each signature
  // (CKA_ALWAYS_AUTHENTICATE).
  void KeepPinFor(CK_OBJECT_HANDLE key) {
    auto always = Attribute(key, CKA_ALWAYS_AUTHENTICATE);
    contextLogin_ = always && *always == std::string(1, CK_TRUE);
    if (!contextLogin_) ForgetPin();
  }
  void ForgetPin() {
    // Overwrites the bytes first, since clear() just sets the length to 0 and leaves them in
    // memory. explicit_bzero is not optimised away as a plain memset could be.
    explicit_bzero(pin_.data(), pin_.size());
    pin_.clear();
  }

  // Logs in as the user by the token's flags as read when it was found. A token that needs no
  // login takes no PIN, and one that is locked or has no user PIN is refused before a PIN is asked
  // for.
  Status Login(PinFrom from) {
    const CK_FLAGS f = slot_.info.flags;
    if (!(f & CKF_LOGIN_REQUIRED)) return from == PinFrom::Stdin ? discardPinLine() : Status{};
    if (f & CKF_USER_PIN_LOCKED) return Fail("the user PIN of token " + token_ + " is locked");
    if (!(f & CKF_USER_PIN_INITIALIZED)) return Fail("token " + token_ + " has no user PIN yet");
    CK_RV rv;
    // With a PIN pad on the reader the PIN never passes through this process: pin_ stays empty and
    // login() sends a null pointer.
    if (f & CKF_PROTECTED_AUTHENTICATION_PATH) {
      std::fprintf(stderr, "enter the PIN of token %s on its reader\n", token_.c_str());
      rv = login(CKU_USER);
    } else {
      auto pin = getPin(token_, from);
      if (!pin) return std::unexpected(pin.error());
      pin_ = std::move(*pin);
      rv = login(CKU_USER);
    }
    // Counts as success, but loggedIn_ stays false, so the destructor does not log out a login
    // that was not made here.
    if (rv == CKR_USER_ALREADY_LOGGED_IN) return {};
    if (auto e = loginError(rv); !e) return e;
    loggedIn_ = true;
    return {};
  }

  // Handles of the objects that match all attributes of tmpl; no match is an empty vector, not an
  // error. The attributes hold pointers, so the values behind them must live until this returns.
  Result<std::vector<CK_OBJECT_HANDLE>> Find(std::vector<CK_ATTRIBUTE> tmpl) {
    if (CK_RV rv = fn()->C_FindObjectsInit(handle_, tmpl.data(), tmpl.size()); rv != CKR_OK)
      return Fail("cannot search token " + token_ + ": " + rvText(rv));
    std::vector<CK_OBJECT_HANDLE> out;
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG n = 0;
    CK_RV rv;
    // Fetches 16 handles at a time until a call gives none. The bound of 1024 ends the loop on a
    // token that never stops answering, and the min keeps a wrong count from reading past the
    // batch.
    while ((rv = fn()->C_FindObjects(handle_, batch, 16, &n)) == CKR_OK && n > 0 && out.size() < 1024)
      out.insert(out.end(), batch, batch + std::min<CK_ULONG>(n, 16));
    // Ends the search even after a failed fetch: a session can have one search active, and the
    // next C_FindObjectsInit would be refused.
    fn()->C_FindObjectsFinal(handle_);
    if (rv != CKR_OK) return Fail("cannot search token " + token_ + ": " + rvText(rv));
    return out;
  }

  // Raw bytes of one attribute, by two calls: the first, with a null pointer, gets the length, the
  // second the value. Numbers come in the host's CK_ULONG layout and booleans as one byte.
  Result<std::string> Attribute(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    CK_RV rv = fn()->C_GetAttributeValue(handle_, obj, &a, 1);
    std::string value;
    // The length is the token's word, so values above 65536 bytes are refused, as is the marker
    // for a value that is unavailable.
    if (rv == CKR_OK && a.ulValueLen != CK_UNAVAILABLE_INFORMATION && a.ulValueLen <= 1 << 16) {
      value.resize(a.ulValueLen);
      a.pValue = value.data();
      rv = fn()->C_GetAttributeValue(handle_, obj, &a, 1);
      // Takes the length of the second call, which may be shorter than the one announced.
      value.resize(rv == CKR_OK ? a.ulValueLen : 0);
    } else if (rv == CKR_OK) {
      rv = CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (rv != CKR_OK) return Fail("token " + token_ + " does not give the key's attribute: " + rvText(rv));
    return value;
  }

  // Signs a digest the caller has already made, for CKM_ECDSA does no hashing. The result is r
  // followed by s, 66 bytes each. KeepPinFor must have run first if the key wants its PIN at each
  // signature.
  Result<std::string> Sign(CK_OBJECT_HANDLE key, std::string_view digest) {
    CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
    if (CK_RV rv = fn()->C_SignInit(handle_, &mech, key); rv != CKR_OK)
      return Fail("token " + token_ + " cannot sign with the key: " + rvText(rv));
    // PKCS#11 places the context-specific login between C_SignInit and C_Sign; at another point
    // the token would refuse it. It uses the PIN kept in pin_, or the reader's PIN pad again.
    if (contextLogin_)
      if (auto e = loginError(login(CKU_CONTEXT_SPECIFIC)); !e) return std::unexpected(e.error());
    // Larger than the 132 bytes expected, so that a longer signature reaches the length check
    // below and is reported with its size.
    std::string sig(512, '\0');
    CK_ULONG len = sig.size();
    auto* in = reinterpret_cast<CK_BYTE*>(const_cast<char*>(digest.data()));
    if (CK_RV rv = fn()->C_Sign(handle_, in, digest.size(), reinterpret_cast<CK_BYTE*>(sig.data()), &len); rv != CKR_OK)
      return Fail("token " + token_ + " did not sign: " + rvText(rv));
    if (len != 2 * kHalf)
      return Fail("token " + token_ + " returned a signature of " + std::to_string(len) +
                  " bytes, not the 132 of P-521");
    sig.resize(len);
    return sig;
  }

  CK_FUNCTION_LIST* fn() const { return slot_.fn; }
  CK_SESSION_HANDLE handle() const { return handle_; }
  P11KitUri* uri() const { return uri_.get(); }
  const std::string& token() const { return token_; }

 private:
  Session() = default;
  Status checkMechanisms(bool forKeygen) {
    if (auto m = needMechanism(slot_, CKM_ECDSA, CKF_SIGN, "ECDSA signatures (CKM_ECDSA)"); !m) return m;
    if (forKeygen) return needMechanism(slot_, CKM_EC_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR, "EC key generation");
    return {};
  }
  // Through the reader's own PIN pad when the token has one.
  CK_RV login(CK_USER_TYPE who) {
    const bool pad = slot_.info.flags & CKF_PROTECTED_AUTHENTICATION_PATH;
    auto* pin = pad ? nullptr : reinterpret_cast<CK_UTF8CHAR*>(pin_.data());
    return fn()->C_Login(handle_, who, pin, pad ? 0 : pin_.size());
  }
  Status loginError(CK_RV rv) const {
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LEN_RANGE) return Fail("wrong PIN for token " + token_);
    if (rv == CKR_PIN_LOCKED) return Fail("the user PIN of token " + token_ + " is locked");
    if (rv != CKR_OK) return Fail("cannot log in to token " + token_ + ": " + rvText(rv));
    return {};
  }
  // The line is meant for the PIN; left unread, it would be taken for the password after it.
  static Status discardPinLine() {
    auto pin = ReadSecretLine("PIN");
    if (!pin) return std::unexpected(pin.error());
    explicit_bzero(pin->data(), pin->size());
    return {};
  }

  Uri uri_;
  std::unique_ptr<Modules> modules_;
  // Zeroed until findToken succeeds. Its fn is borrowed from modules_, so it must not be used
  // after them.
  Slot slot_{};
  std::string token_;
  CK_SESSION_HANDLE handle_ = 0;
  std::string pin_;
  bool open_ = false, loggedIn_ = false, contextLogin_ = false;
};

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
  // The DER header is tag 04, then 81 85 for a length of 133. So 136 bytes with this header lose
  // three and leave the bare point, while a bare point of 133 bytes passes unchanged.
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
  // Owns the key from here on, also when a later step returns early.
  PrivateKey key(raw);
  // Goes through PEM so that the key is built by commons' own parser, from the same text that key
  // generation publishes.
  auto pem = PublicKeyPem(key.get());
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
  // The reference stays good after s is moved into key below, as the session object itself does
  // not move; s is null from then on. key outlives each undo call, so the session is still open
  // for the removal.
  Session& session = *s;
  // Removes both halves and passes on the error that led here. The results of the removal are not
  // looked at, so that first error is the one reported.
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
  auto pem = PublicKeyPem(key.Public().get());
  if (!pem) return undo(pem.error());
  // Comes last, so a public key is handed out only after the pair has passed its checks and signed
  // once.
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

// SPDX-License-Identifier: Apache-2.0
#pragma once
// The PKCS#11 side of a token key, apart from what is done with the key: p11-kit's URIs and
// modules, the one token a URI names, and a session on it logged in as the user
// (pkcs11_key.cpp finds, makes and uses the keys on it).
#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/util/error.hpp"
#include "files.hpp"
#include "pkcs11_key.hpp"

namespace korvelctl::pkcs11 {

using commons::Fail;
using commons::Result;
using commons::Status;

// The bytes of r and of s in a P-521 signature.
inline constexpr std::size_t kHalf = 66;

std::string rvText(CK_RV rv);

// Token labels are space-padded, and the token writes them: only printable ASCII reaches
// the terminal.
std::string paddedText(const unsigned char* field, std::size_t size);

struct UriDeleter {
  void operator()(P11KitUri* u) const { p11_kit_uri_free(u); }
};
using Uri = std::unique_ptr<P11KitUri, UriDeleter>;

struct CBuffer {
  void operator()(char* p) const { ::free(p); }
};

// A PIN in the URI would sit in shell histories and process listings.
Result<Uri> parseUri(const std::string& text);

std::string uriAttribute(P11KitUri* uri, CK_ATTRIBUTE_TYPE type);

// The loaded modules: the one of module-path, or those of the p11-kit configuration.
class Modules {
 public:
  static Result<std::unique_ptr<Modules>> Load(const char* path) {
    std::unique_ptr<Modules> m(new Modules);
    if (path) {
      CK_FUNCTION_LIST* one = p11_kit_module_load(path, 0);
      if (!one) return Fail(std::string("cannot load the PKCS#11 module ") + path + ": " + message());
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
  std::vector<CK_FUNCTION_LIST*> list_;
};

struct Slot {
  CK_FUNCTION_LIST* fn;
  CK_SLOT_ID id;
  CK_TOKEN_INFO info;
};

// Signing with whichever of two tokens happened to answer first is never what the key
// holder meant.
Result<Slot> findToken(P11KitUri* uri, const Modules& modules, const std::string& text);

// The list is what a token offers; some answer C_GetMechanismInfo for mechanisms they
// have switched off.
Status needMechanism(const Slot& slot, CK_MECHANISM_TYPE type, CK_FLAGS flag, const std::string& what);

Result<std::string> getPin(const std::string& token, PinFrom from);

// A session on the one token the URI names, logged in as the user. Declared after the
// modules it uses, so it is closed before they are finalized.
class Session {
 public:
  static Result<std::unique_ptr<Session>> Open(const std::string& text, bool forKeygen) {
    auto uri = parseUri(text);
    if (!uri) return std::unexpected(uri.error());
    p11_kit_be_quiet();
    std::unique_ptr<Session> s(new Session);
    s->uri_ = std::move(*uri);
    auto modules = Modules::Load(p11_kit_uri_get_module_path(s->uri_.get()));
    if (!modules) return std::unexpected(modules.error());
    s->modules_ = std::move(*modules);
    auto slot = findToken(s->uri_.get(), *s->modules_, text);
    if (!slot) return std::unexpected(slot.error());
    s->slot_ = *slot;
    s->token_ = paddedText(slot->info.label, sizeof slot->info.label);
    if (auto m = s->checkMechanisms(forKeygen); !m) return std::unexpected(m.error());
    const CK_FLAGS flags = CKF_SERIAL_SESSION | (forKeygen ? CKF_RW_SESSION : 0);
    if (CK_RV rv = s->fn()->C_OpenSession(slot->id, flags, nullptr, nullptr, &s->handle_); rv != CKR_OK)
      return Fail("cannot open a session on token " + s->token_ + ": " + rvText(rv));
    s->open_ = true;
    return s;
  }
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
    explicit_bzero(pin_.data(), pin_.size());
    pin_.clear();
  }

  Status Login(PinFrom from) {
    const CK_FLAGS f = slot_.info.flags;
    if (!(f & CKF_LOGIN_REQUIRED)) return from == PinFrom::Stdin ? discardPinLine() : Status{};
    if (f & CKF_USER_PIN_LOCKED) return Fail("the user PIN of token " + token_ + " is locked");
    if (!(f & CKF_USER_PIN_INITIALIZED)) return Fail("token " + token_ + " has no user PIN yet");
    CK_RV rv;
    if (f & CKF_PROTECTED_AUTHENTICATION_PATH) {
      std::fprintf(stderr, "enter the PIN of token %s on its reader\n", token_.c_str());
      rv = login(CKU_USER);
    } else {
      auto pin = getPin(token_, from);
      if (!pin) return std::unexpected(pin.error());
      pin_ = std::move(*pin);
      rv = login(CKU_USER);
    }
    if (rv == CKR_USER_ALREADY_LOGGED_IN) return {};
    if (auto e = loginError(rv); !e) return e;
    loggedIn_ = true;
    return {};
  }

  Result<std::vector<CK_OBJECT_HANDLE>> Find(std::vector<CK_ATTRIBUTE> tmpl) {
    if (CK_RV rv = fn()->C_FindObjectsInit(handle_, tmpl.data(), tmpl.size()); rv != CKR_OK)
      return Fail("cannot search token " + token_ + ": " + rvText(rv));
    std::vector<CK_OBJECT_HANDLE> out;
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG n = 0;
    CK_RV rv;
    while ((rv = fn()->C_FindObjects(handle_, batch, 16, &n)) == CKR_OK && n > 0 && out.size() < 1024)
      out.insert(out.end(), batch, batch + std::min<CK_ULONG>(n, 16));
    fn()->C_FindObjectsFinal(handle_);
    if (rv != CKR_OK) return Fail("cannot search token " + token_ + ": " + rvText(rv));
    return out;
  }

  Result<std::string> Attribute(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    CK_RV rv = fn()->C_GetAttributeValue(handle_, obj, &a, 1);
    std::string value;
    if (rv == CKR_OK && a.ulValueLen != CK_UNAVAILABLE_INFORMATION && a.ulValueLen <= 1 << 16) {
      value.resize(a.ulValueLen);
      a.pValue = value.data();
      rv = fn()->C_GetAttributeValue(handle_, obj, &a, 1);
      value.resize(rv == CKR_OK ? a.ulValueLen : 0);
    } else if (rv == CKR_OK) {
      rv = CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (rv != CKR_OK) return Fail("token " + token_ + " does not give the key's attribute: " + rvText(rv));
    return value;
  }

  Result<std::string> Sign(CK_OBJECT_HANDLE key, std::string_view digest) {
    CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
    if (CK_RV rv = fn()->C_SignInit(handle_, &mech, key); rv != CKR_OK)
      return Fail("token " + token_ + " cannot sign with the key: " + rvText(rv));
    if (contextLogin_)
      if (auto e = loginError(login(CKU_CONTEXT_SPECIFIC)); !e) return std::unexpected(e.error());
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
  Slot slot_{};
  std::string token_;
  CK_SESSION_HANDLE handle_ = 0;
  std::string pin_;
  bool open_ = false, loggedIn_ = false, contextLogin_ = false;
};

}  // namespace korvelctl::pkcs11

// SPDX-License-Identifier: Apache-2.0
#include "pkcs11_session.hpp"

namespace korvelctl::pkcs11 {

// Narrows a PKCS#11 URI down to one usable token and supplies the error text, label clean-up and
// PIN input that Session needs around it. Session::Open runs parseUri, then findToken, which
// filters modules with moduleMatches and their slots with addMatchingSlots, then needMechanism on
// the slot found. A module or slot that fails to answer during the search counts as no match, so
// it cannot stop the others. A Slot keeps a raw function list pointer and must not outlive the
// Modules it came from.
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
  // For a field of spaces only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
  // result is empty.
  return out.substr(0, out.find_last_not_of(' ') + 1);
}

// A PIN in the URI would sit in shell histories and process listings.
Result<Uri> parseUri(const std::string& text) {
  Uri uri(p11_kit_uri_new());
  if (!uri) return Fail("out of memory");
  if (int rc = p11_kit_uri_parse(text.c_str(), P11_KIT_URI_FOR_ANY, uri.get()); rc != P11_KIT_URI_OK)
    return Fail("not a PKCS#11 URI: " + text + ": " + p11_kit_uri_message(rc));
  if (p11_kit_uri_any_unrecognized(uri.get())) return Fail("the URI has an attribute korvelctl does not know: " + text);
  if (p11_kit_uri_get_pin_value(uri.get()) || p11_kit_uri_get_pin_source(uri.get()))
    return Fail("the URI holds a PIN or a PIN source: korvelctl asks for the PIN, or reads it with --pin-stdin");
  return uri;
}

// An absent attribute and an empty one both come back as an empty string. The length is passed
// along because the value may be binary and hold zero bytes.
std::string uriAttribute(P11KitUri* uri, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE* a = p11_kit_uri_get_attribute(uri, type);
  if (!a || !a->pValue) return {};
  return std::string(static_cast<const char*>(a->pValue), a->ulValueLen);
}

bool moduleMatches(P11KitUri* uri, CK_FUNCTION_LIST* fn) {
  CK_INFO info;
  if (fn->C_GetInfo(&info) != CKR_OK || !p11_kit_uri_match_module_info(uri, &info)) return false;
  const char* wanted = p11_kit_uri_get_module_name(uri);
  if (!wanted) return true;
  // The name is allocated for the caller, hence CBuffer; a module without a name cannot match a
  // URI that asks for one.
  std::unique_ptr<char, CBuffer> name(p11_kit_module_get_name(fn));
  return name && std::string_view(name.get()) == wanted;
}

void addMatchingSlots(P11KitUri* uri, CK_FUNCTION_LIST* fn, std::vector<Slot>& out) {
  CK_ULONG n = 0;
  if (fn->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n == 0) return;
  std::vector<CK_SLOT_ID> ids(n);
  // The first call only counted the slots with a token present. If the list has outgrown the
  // buffer since then, this call fails and the module adds nothing.
  if (fn->C_GetSlotList(CK_TRUE, ids.data(), &n) != CKR_OK) return;
  const CK_SLOT_ID wantedId = p11_kit_uri_get_slot_id(uri);
  for (CK_ULONG i = 0; i < n && i < ids.size(); ++i) {
    CK_SLOT_INFO slotInfo;
    Slot s{fn, ids[i], {}};
    // p11-kit gives -1 for a URI without a slot id, which leaves every slot eligible.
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
  // The search goes on after a hit, because a second match has to be noticed and refused.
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
  // The upper bound keeps a nonsensical count from sizing the buffer; the list then stays empty
  // and the token is reported as lacking the mechanism.
  if (slot.fn->C_GetMechanismList(slot.id, nullptr, &n) == CKR_OK && n > 0 && n < 4096) {
    list.resize(n);
    if (slot.fn->C_GetMechanismList(slot.id, list.data(), &n) != CKR_OK) n = 0;
    list.resize(std::min<CK_ULONG>(n, list.size()));
  }
  CK_MECHANISM_INFO info;
  if (std::find(list.begin(), list.end(), type) == list.end() ||
      slot.fn->C_GetMechanismInfo(slot.id, type, &info) != CKR_OK || !(info.flags & flag))
    return Fail("token " + paddedText(slot.info.label, sizeof slot.info.label) + " offers no " + what);
  return {};
}

Result<std::string> getPin(const std::string& token, PinFrom from) {
  if (from == PinFrom::Stdin) return ReadSecretLine("PIN");
  return AskSecret("PIN for token " + token + ": ", "PIN", "--pin-stdin");
}

}  // namespace korvelctl::pkcs11

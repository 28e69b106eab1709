// SPDX-License-Identifier: Apache-2.0
#include "commons/json/record_decoder.hpp"

#include "commons/json/json_reader.hpp"
#include "commons/util/format.hpp"

namespace commons {

namespace {

char asciiLower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// Under simple case folding only two code points outside ASCII fold into an ASCII letter:
// U+017F (long s) into "s" and U+212A (Kelvin sign) into "k". Every other non-ASCII code
// point keeps a key from matching an ASCII name.
bool foldEquals(std::string_view key, std::string_view name) {
  std::size_t at = 0;
  for (char wanted : name) {
    if (at >= key.size()) return false;
    const unsigned char c = static_cast<unsigned char>(key[at]);
    if (c < 0x80 && asciiLower(c) == wanted) {
      at += 1;
    } else if (wanted == 's' && key.substr(at, 2) == "\xC5\xBF") {
      at += 2;
    } else if (wanted == 'k' && key.substr(at, 3) == "\xE2\x84\xAA") {
      at += 3;
    } else {
      return false;
    }
  }
  return at == key.size();
}

class RecordDecoder {
 public:
  RecordDecoder(std::string_view text, std::span<const JsonField> fields) : reader_(text), fields_(fields) {}

  Result<DecodeOutcome> Run(std::string_view recordName);

 private:
  Status decodeMembers();
  Status decodeField(const JsonField& field);
  Status decodeText(std::string_view key, std::string& out);
  Status decodeList(std::string_view key, std::vector<std::string>& out);
  Status decodeListElement(std::string_view key, std::vector<std::string>& out);
  Status skipMismatch(JsonKind found, std::string_view target);
  const JsonField* match(std::string_view key) const;

  JsonReader reader_;
  std::span<const JsonField> fields_;
  std::optional<Error> typeError_;
};

Result<DecodeOutcome> RecordDecoder::Run(std::string_view recordName) {
  Result<JsonKind> kind = reader_.Peek();
  if (!kind) return std::unexpected(kind.error());
  const bool isNull = *kind == JsonKind::Null;
  Status body = *kind == JsonKind::Object ? decodeMembers()
                : isNull                  ? reader_.SkipValue()
                                          : skipMismatch(*kind, Format("%s of type object", recordName));
  if (!body) return std::unexpected(body.error());
  if (auto end = reader_.Finish(); !end) return std::unexpected(end.error());
  return DecodeOutcome{isNull, std::move(typeError_)};
}

Status RecordDecoder::decodeMembers() {
  if (auto entered = reader_.Enter(); !entered) return entered;
  std::string key;
  for (;;) {
    Result<bool> more = reader_.NextMember(&key);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    const JsonField* field = match(key);
    if (auto decoded = field ? decodeField(*field) : reader_.SkipValue(); !decoded) return decoded;
  }
}

// An exact key picks its field before a folded one does; either way the member is decoded,
// so of several members naming one field the last in the document wins.
const JsonField* RecordDecoder::match(std::string_view key) const {
  for (const JsonField& field : fields_)
    if (field.key == key) return &field;
  for (const JsonField& field : fields_)
    if (foldEquals(key, field.key)) return &field;
  return nullptr;
}

Status RecordDecoder::decodeField(const JsonField& field) {
  if (auto* const* text = std::get_if<std::string*>(&field.slot)) return decodeText(field.key, **text);
  return decodeList(field.key, *std::get<std::vector<std::string>*>(field.slot));
}

Status RecordDecoder::decodeText(std::string_view key, std::string& out) {
  Result<JsonKind> kind = reader_.Peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == JsonKind::String) return reader_.ReadString(&out);
  if (*kind == JsonKind::Null) return reader_.SkipValue();
  return skipMismatch(*kind, Format("field %s of type string", key));
}

// An array replaces the list as a whole; null leaves it as it was.
Status RecordDecoder::decodeList(std::string_view key, std::vector<std::string>& out) {
  Result<JsonKind> kind = reader_.Peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == JsonKind::Null) return reader_.SkipValue();
  if (*kind != JsonKind::Array) return skipMismatch(*kind, Format("field %s of type array of strings", key));
  if (auto entered = reader_.Enter(); !entered) return entered;
  out.clear();
  for (;;) {
    Result<bool> more = reader_.NextElement();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    if (auto decoded = decodeListElement(key, out); !decoded) return decoded;
  }
}

// Every element keeps its place: null, and a value of the wrong type, stand as an empty text.
Status RecordDecoder::decodeListElement(std::string_view key, std::vector<std::string>& out) {
  Result<JsonKind> kind = reader_.Peek();
  if (!kind) return std::unexpected(kind.error());
  std::string& element = out.emplace_back();
  if (*kind == JsonKind::String) return reader_.ReadString(&element);
  if (*kind == JsonKind::Null) return reader_.SkipValue();
  return skipMismatch(*kind, Format("field %s[%d] of type string", key, out.size() - 1));
}

Status RecordDecoder::skipMismatch(JsonKind found, std::string_view target) {
  if (!typeError_)
    typeError_ = Error{Format("cannot unmarshal %s into %s at offset %d", JsonKindName(found), target,
                              reader_.Offset())};
  return reader_.SkipValue();
}

}  // namespace

Result<DecodeOutcome> DecodeRecord(std::string_view text, std::string_view recordName,
                                   std::span<const JsonField> fields) {
  return RecordDecoder(text, fields).Run(recordName);
}

}  // namespace commons

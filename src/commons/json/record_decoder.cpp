// SPDX-License-Identifier: Apache-2.0
#include "commons/json/record_decoder.hpp"

#include <charconv>

#include "commons/json/json_reader.hpp"
#include "commons/util/format.hpp"

namespace commons {

namespace {

// Walks one JSON document from front to back and writes the members it recognises straight into
// the variables that the caller's field table points at. Run looks at the kind of the top value,
// decodeMembers matches each key to a field, and the type of the field's slot picks the decode
// method. Two kinds of failure stay apart: an error from the reader ends the walk at once through
// the returned Status, while a value of the wrong type is kept in typeError_ and skipped. A decode
// method that returns success must therefore have consumed exactly one value.
char asciiLower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// Under simple case folding only two code points outside ASCII fold into an ASCII letter:
// U+017F (long s) into "s" and U+212A (Kelvin sign) into "k". Every other non-ASCII code
// point keeps a key from matching an ASCII name.
bool foldEquals(std::string_view key, std::string_view name) {
  std::size_t at = 0;
  // Goes by letters of name and bytes of key, since one letter may take up two or three bytes.
  // Only key is lowered, so name must be lower case already: "ID" matches "id", but nothing would
  // match a name "Id".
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
  // Bytes left over mean a longer key: "ids" against "id" ends with at 2 of 3.
  return at == key.size();
}

// The two refusals are kept apart because decodeInteger words them differently; value is set only
// for Plain.
enum class IntegerForm { Plain, NotInteger, TooLarge };

// Plain decimal digits with an optional minus sign, as the JSON reader has already checked
// them; up to 18 digits, so that the value always fits before any bound is applied.
IntegerForm parsePlainInteger(std::string_view text, std::int64_t& value) {
  // 1.0 and 1e3 are refused although their values are whole.
  if (text.find_first_of(".eE") != std::string_view::npos) return IntegerForm::NotInteger;
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  // The sign is already gone, so this counts digits. Eighteen nines stay below the 64-bit limit of
  // about 9.2 * 10^18, so neither the conversion nor the negation overflows; a number of 19 digits
  // is refused even where it would fit.
  if (text.size() > 18) return IntegerForm::TooLarge;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (negative) value = -value;
  return IntegerForm::Plain;
}

class RecordDecoder {
 public:
  RecordDecoder(std::string_view text, std::span<const RecordFields> records) : reader_(text), records_(records) {}

  Status Run();

 private:
  Status decodeMembers();
  Status decodeField(const JsonField& field);
  Status decodeText(std::string_view key, std::string& out);
  Status decodeList(std::string_view key, std::vector<std::string>& out);
  Status decodeListElement(std::string_view key, std::vector<std::string>& out);
  Status decodePresentText(std::string_view key, std::optional<std::string>& out);
  Status decodePresentList(std::string_view key, std::optional<std::vector<std::string>>& out);
  Status decodePresentElement(std::string_view key, std::vector<std::string>& out);
  Status decodeInteger(std::string_view key, const PresentInteger& field);
  Status skipMismatch(JsonKind found, std::string_view target);
  Status skipNonObject(JsonKind found);
  void noteTypeError(std::string message);
  std::pair<const JsonField*, DecodeOutcome*> match(std::string_view key) const;

  JsonReader reader_;
  std::span<const RecordFields> records_;
  DecodeOutcome* current_ = nullptr;  // the record of the member being decoded
};

Status RecordDecoder::Run() {
  Result<JsonKind> kind = reader_.Peek();
  if (!kind) return std::unexpected(kind.error());
  const bool isNull = *kind == JsonKind::Null;
  for (const RecordFields& record : records_) *record.outcome = DecodeOutcome{isNull, std::nullopt};
  Status body = *kind == JsonKind::Object ? decodeMembers() : isNull ? reader_.SkipValue() : skipNonObject(*kind);
  if (!body) return body;
  return reader_.Finish();
}

// Each record names itself in the error, as it would read the document alone.
Status RecordDecoder::skipNonObject(JsonKind found) {
  for (const RecordFields& record : records_) {
    record.outcome->typeError = Error{Format("cannot unmarshal %s into %s of type object at offset %d",
                                             JsonKindName(found), record.name, reader_.Offset())};
  }
  return reader_.SkipValue();
}

Status RecordDecoder::decodeMembers() {
  if (auto entered = reader_.Enter(); !entered) return entered;
  std::string key;
  for (;;) {
    Result<bool> more = reader_.NextMember(&key);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    const auto [field, record] = match(key);
    current_ = record;
    if (field && field->seen) *field->seen = true;
    if (auto decoded = field ? decodeField(*field) : reader_.SkipValue(); !decoded) return decoded;
  }
}

// An exact key picks its field before a folded one does; either way the member is decoded,
// so of several members naming one field the last in the document wins. Records name distinct
// fields, so at most one of them has a field for the key.
std::pair<const JsonField*, DecodeOutcome*> RecordDecoder::match(std::string_view key) const {
  for (const RecordFields& record : records_) {
    for (const JsonField& field : record.fields)
      if (field.key == key) return {&field, record.outcome};
    for (const JsonField& field : record.fields)
      if (foldEquals(key, field.key)) return {&field, record.outcome};
  }
  return {nullptr, nullptr};
}

Status RecordDecoder::decodeField(const JsonField& field) {
  // get_if points at the pointer held in the slot, hence the double dereference.
  if (auto* const* text = std::get_if<std::string*>(&field.slot)) return decodeText(field.key, **text);
  if (auto* const* list = std::get_if<std::vector<std::string>*>(&field.slot)) return decodeList(field.key, **list);
  if (auto* text = std::get_if<PresentText>(&field.slot)) return decodePresentText(field.key, *text->out);
  if (auto* list = std::get_if<PresentTextList>(&field.slot)) return decodePresentList(field.key, *list->out);
  // Takes whatever is left: a new alternative in the slot's variant needs a branch above, or
  // std::get throws here.
  return decodeInteger(field.key, std::get<PresentInteger>(field.slot));
}

Status RecordDecoder::decodeText(std::string_view key, std::string& out) {
  Result<JsonKind> kind = reader_.Peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == JsonKind::String) return reader_.ReadString(&out);
  // Null is consumed but not stored, so "x" followed by a null for the same field leaves "x".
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
  // Cleared only once the value is known to be an array, so a mismatch keeps the old list, while
  // [] empties it.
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
  // Added before the kind is looked at, which is what keeps the place: ["a", null, 5] gives "a"
  // and two empty texts, and the type error names index 2.
  std::string& element = out.emplace_back();
  if (*kind == JsonKind::String) return reader_.ReadString(&element);
  if (*kind == JsonKind::Null) return reader_.SkipValue();
  return skipMismatch(*kind, Format("field %s[%d] of type string", key, out.size() - 1));
}

Status RecordDecoder::decodePresentText(std::string_view key, std::optional<std::string>& out) {
  Result<JsonKind> kind = reader_.Peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != JsonKind::String) return skipMismatch(*kind, Format("field %s of type string", key));
  // Read into a local first, so that a failed read leaves out as it was.
  std::string text;
  if (auto read = reader_.ReadString(&text); !read) return read;
  out = std::move(text);
  return {};
}

Status RecordDecoder::decodePresentList(std::string_view key, std::optional<std::vector<std::string>>& out) {
  Result<JsonKind> kind = reader_.Peek();
  if (!kind) return std::unexpected(kind.error());
  // Collected aside and handed over only when complete; an error from the reader halfway leaves
  // out untouched. An empty array still sets out, to a list of none, which differs from an absent
  // member.
  std::vector<std::string> list;
  if (*kind == JsonKind::String) {
    if (auto read = reader_.ReadString(&list.emplace_back()); !read) return read;
    out = std::move(list);
    return {};
  }
  if (*kind != JsonKind::Array) return skipMismatch(*kind, Format("field %s of type string or array of strings", key));
  if (auto entered = reader_.Enter(); !entered) return entered;
  for (;;) {
    Result<bool> more = reader_.NextElement();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto decoded = decodePresentElement(key, list); !decoded) return decoded;
  }
  out = std::move(list);
  return {};
}

Status RecordDecoder::decodePresentElement(std::string_view key, std::vector<std::string>& out) {
  Result<JsonKind> kind = reader_.Peek();
  if (!kind) return std::unexpected(kind.error());
  std::string& element = out.emplace_back();
  if (*kind == JsonKind::String) return reader_.ReadString(&element);
  // Null ends up here too, unlike in decodeListElement; the empty element stays in the list.
  return skipMismatch(*kind, Format("field %s[%d] of type string", key, out.size() - 1));
}

Status RecordDecoder::decodeInteger(std::string_view key, const PresentInteger& field) {
  Result<JsonKind> kind = reader_.Peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != JsonKind::Number) return skipMismatch(*kind, Format("field %s of type integer", key));
  // Taken before the number is read, so that both messages below point at the number itself.
  const std::size_t at = reader_.Offset();
  Result<std::string_view> text = reader_.ReadNumber();
  if (!text) return std::unexpected(text.error());
  std::int64_t value = 0;
  const IntegerForm form = parsePlainInteger(*text, value);
  if (form == IntegerForm::NotInteger) {
    noteTypeError(Format("cannot unmarshal number into field %s of type integer at offset %d", key, at));
  } else if (form == IntegerForm::TooLarge || value < field.min || value > field.max) {
    noteTypeError(Format("number out of range for field %s at offset %d", key, at));
  } else {
    *field.out = value;
  }
  // Success even after a type error: ReadNumber has already consumed the value, so nothing is left
  // to skip.
  return {};
}

Status RecordDecoder::skipMismatch(JsonKind found, std::string_view target) {
  // Noted before skipping, because Offset must still be that of the offending value.
  noteTypeError(Format("cannot unmarshal %s into %s at offset %d", JsonKindName(found), target, reader_.Offset()));
  return reader_.SkipValue();
}

void RecordDecoder::noteTypeError(std::string message) {
  if (!current_->typeError) current_->typeError = Error{std::move(message)};
}

}  // namespace

Result<DecodeOutcome> DecodeRecord(std::string_view text, std::string_view recordName,
                                   std::span<const JsonField> fields) {
  DecodeOutcome outcome;
  const RecordFields record[] = {{recordName, fields, &outcome}};
  if (auto decoded = DecodeRecords(text, record); !decoded) return std::unexpected(decoded.error());
  return outcome;
}

Status DecodeRecords(std::string_view text, std::span<const RecordFields> records) {
  return RecordDecoder(text, records).Run();
}

}  // namespace commons

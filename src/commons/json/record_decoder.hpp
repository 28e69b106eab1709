// SPDX-License-Identifier: Apache-2.0
#pragma once
// Fills the text and list-of-text fields of a record from one JSON document, by the rules
// that every document the system reads follows: a key names a field when it equals the
// field's key, or else when it equals it under simple case folding; other members are
// ignored; null keeps a field as it was; a value of the wrong type is remembered as the
// first type error and decoding goes on. The document itself must be an object or null.
// The Present* fields are stricter, for members whose absence means something of its own:
// there a null is a type error too, so that a member that could not be read never passes for
// an absent one.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commons/util/error.hpp"

namespace commons {

// What a decoder returns: the record as far as it was filled (none for the literal null or a
// syntax error) and the first error, if any. Both may be present after a type error.
template <class T>
struct Decoded {
  std::optional<T> value;
  std::optional<Error> error;
};

// A text.
struct PresentText {
  std::optional<std::string>* out;
};
// A text or an array of texts; a lone text is a list of one.
struct PresentTextList {
  std::optional<std::vector<std::string>>* out;
};
// An integer in plain decimal digits (no fraction, no exponent) from min to max.
struct PresentInteger {
  std::optional<std::int64_t>* out;
  std::int64_t min;
  std::int64_t max;
};

struct JsonField {
  std::string_view key;  // lower-case ASCII
  std::variant<std::string*, std::vector<std::string>*, PresentText, PresentTextList, PresentInteger> slot;
  bool* seen = nullptr;  // set when a member names the field, whatever its value
};

struct DecodeOutcome {
  bool isNull = false;  // the document was the literal null and filled nothing
  std::optional<Error> typeError;
};

// A record as a decoder hands it out: nothing partly filled survives a syntax error, and the
// literal null fills none.
template <class T>
Decoded<T> ToDecoded(T record, Result<DecodeOutcome> outcome) {
  if (!outcome) return {std::nullopt, std::move(outcome.error())};
  if (outcome->isNull) return {};
  return {std::move(record), std::move(outcome->typeError)};
}

// The same for a record whose members are each optional of their own: the literal null is
// that record with none of them.
template <class T>
Decoded<T> ToDecodedOrEmpty(T record, Result<DecodeOutcome> outcome) {
  if (!outcome) return {std::nullopt, std::move(outcome.error())};
  return {std::move(record), std::move(outcome->typeError)};
}

// A syntax error, or how far the document filled the fields; recordName names the record in
// the type error of a document that is no object.
Result<DecodeOutcome> DecodeRecord(std::string_view text, std::string_view recordName,
                                   std::span<const JsonField> fields);

// Several records filled from one reading of the document, each as DecodeRecord would fill it
// alone: its own first type error, its own name in the error of a document that is no object.
// No two records may name the same field.
struct RecordFields {
  std::string_view name;
  std::span<const JsonField> fields;
  DecodeOutcome* outcome;  // where its outcome goes
};

// A syntax error, or the outcomes in place; isNull is the same for every record.
Status DecodeRecords(std::string_view text, std::span<const RecordFields> records);

}  // namespace commons

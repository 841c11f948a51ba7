#pragma once
// Pieces shared by the readers of the stored metadata records, over the generic serializer
// (value/serde.h), for the wordings the records need beyond the generic record reader's:
// - tags matched against a fixed list of variant names, where a byte string spelling a name
//   counts as that name (a buffered copy presents a Bytes value that way);
// - text that may also come as a byte string holding valid UTF-8;
// - the length errors of the array forms: "invalid length {}, expected {}" with
//   "struct variant {Enum}::{Variant} with 1 element" or "{n} elements in sequence".
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "value/serde.h"

namespace quorva::common::bootstrap_model::read_detail {

// The bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::span<const uint8_t> bytes);
bool is_valid_utf8(std::span<const uint8_t> bytes);

// A variant name out of a fixed list (exact, case-sensitive). A name not in the list fails with
// "unknown variant `{}`, expected {list}"; an item that is neither text nor bytes with
// "invalid type: {found}, expected variant identifier".
class TagVisitor final : public value::serde::Visitor {
 public:
  explicit TagVisitor(std::span<const std::string_view> names) : names_(names) {}
  std::string expecting() const override { return "variant identifier"; }
  void visit_str(std::string_view v) override;
  void visit_bytes(std::span<const uint8_t> v) override;
  std::optional<size_t> index;

 private:
  std::span<const std::string_view> names_;
};

// Reads a tag as an identifier; returns its index in `names`.
size_t read_tag(value::serde::Deserializer& d, std::span<const std::string_view> names);

// Text; a byte string is taken when it holds valid UTF-8 ("invalid value: byte array, expected a
// string" otherwise). Expects "a string".
class TextVisitor final : public value::serde::Visitor {
 public:
  std::string expecting() const override { return "a string"; }
  void visit_str(std::string_view v) override { text = std::string(v); }
  void visit_string(std::string&& v) override { text = std::move(v); }
  void visit_bytes(std::span<const uint8_t> v) override;
  std::string text;
};
std::string read_text(value::serde::Deserializer& d);

// A map key's text (keys of document objects and of their buffered copies are always text).
std::string read_key(value::serde::Deserializer& d);

// "1 element in sequence" / "{n} elements in sequence".
std::string elements_in_sequence(size_t n);
// Skips what is left of a sequence and returns how many elements that was.
size_t drain(value::serde::SeqAccess& seq);
// Fails with "invalid length {length}, expected {expected}".
[[noreturn]] void fail_length(size_t length, std::string_view expected);
// For an array form whose variant takes exactly `taken` elements after the tag, of which all
// were read: fails with the total length when more remain.
void expect_end(value::serde::SeqAccess& seq, size_t taken);

}  // namespace quorva::common::bootstrap_model::read_detail

#pragma once
// Reading the stored search index records from the buffered copy of a value.
//
// These records sit inside tagged or flattened records (the index config), so they are always
// read from the buffered item (`serde::Content`) that the enclosing reader makes, whatever the
// document's own form. The helpers here give that path's rules and wordings, shared by every
// record of this module:
//   - found items are described as "unit value", "boolean `true`", "integer `5`",
//     "floating point `1.5`", "string \"abc\"", "byte array", "sequence" or "map";
//   - text is a string, or bytes holding valid UTF-8 ("invalid value: byte array, expected a
//     string" otherwise); an integer is never read from a float;
//   - a record is a map (keys by exact name, unknown keys skipped unexamined, a repeated key
//     refused) or a sequence of its field values in declared order, of exactly the field count.
// Every failure throws `errors::Error` rooted at a custom `de::Error` with the message alone.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "value/serde.h"

namespace quorva::common::search_index::stored {

using value::serde::Content;

std::string describe(const Content& c);
[[noreturn]] void fail(std::string message);
[[noreturn]] void invalid_type(const Content& c, std::string_view expected);

bool is_null(const Content& c);
std::string read_string(const Content& c);
int64_t read_i64(const Content& c);
uint64_t read_u64(const Content& c);
bool read_bool(const Content& c);
// An array of integers 0 to 255, one per byte ("a sequence"; each "u8").
std::vector<uint8_t> read_byte_list(const Content& c);

// A list field: an array whose elements are read in order by `element`.
template <typename T, typename F>
std::vector<T> read_list(const Content& c, F&& element) {
  const auto* seq = std::get_if<Content::Seq>(&c.variant());
  if (seq == nullptr) invalid_type(c, "a sequence");
  std::vector<T> out;
  out.reserve(seq->size());
  for (const Content& e : *seq) out.push_back(element(e));
  return out;
}

// An optional field: null is absent.
template <typename F>
auto read_optional(const Content& c, F&& inner) -> std::optional<decltype(inner(c))> {
  if (is_null(c)) return std::nullopt;
  return inner(c);
}

struct FieldSpec {
  std::string_view name;
  bool required = true;
  // A second name filling the same field (reported under `name`).
  std::string_view alias = {};
};

// Reads a record given as a map or a sequence. `description` is the record's own ("struct X",
// "struct variant E::V"): the expectation for any other kind, and with " with {n} element(s)"
// for a short sequence. Each field's value is handed to `on_field(index, value)` as it is met;
// afterwards the first required field not met fails with "missing field `{}`".
void read_struct(const Content& c, std::string_view description, std::span<const FieldSpec> fields,
                 const std::function<void(size_t, const Content&)>& on_field);

// An internally tagged record: the variant named by the tag and its body (the other entries of
// the map, or the other elements of the sequence, in order).
struct Tagged {
  size_t variant = 0;
  Content body;
};
// `description` is "internally tagged enum X"; the tag must be text (string, or bytes) naming one
// of `variants` exactly.
Tagged read_tagged(const Content& c, std::string_view description, std::string_view tag_key,
                   std::span<const std::string_view> variants);

// The entries of a flattened record: the map entries whose key is one of `fields` (or an alias),
// with the same rules as `read_struct`, others left alone.
void read_flattened(const Content::Map& entries, std::span<const FieldSpec> fields,
                    const std::function<void(size_t, const Content&)>& on_field);

// The buffered copy of whatever `d` holds.
Content buffer(value::serde::Deserializer& d);

}  // namespace quorva::common::search_index::stored

#include "common/search_index/stored_reader.h"

#include <algorithm>

#include "base/error/error.h"
#include "base/json/record.h"
#include "value/serde_error.h"

namespace quorva::common::search_index::stored {

namespace {

using value::serde::Content;

bool valid_utf8(std::span<const uint8_t> b) {
  size_t i = 0;
  while (i < b.size()) {
    uint8_t c = b[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= b.size() || (b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// The text of a string, or of bytes holding UTF-8.
const std::string* as_string(const Content& c) { return std::get_if<std::string>(&c.variant()); }

std::string lossy_text(std::span<const uint8_t> b) {
  std::string out;
  size_t i = 0;
  while (i < b.size()) {
    // Take the longest valid prefix of at most one character.
    size_t len = 1;
    uint8_t c = b[i];
    if (c >= 0xC0 && c < 0xE0)
      len = 2;
    else if (c >= 0xE0 && c < 0xF0)
      len = 3;
    else if (c >= 0xF0 && c < 0xF8)
      len = 4;
    if (i + len <= b.size() && valid_utf8(b.subspan(i, len))) {
      out.append(reinterpret_cast<const char*>(b.data() + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// The text a tag or key holds: a string, or bytes (lossily, for the message only).
std::optional<std::string> tag_text(const Content& c, bool& exact) {
  exact = true;
  if (const auto* s = as_string(c)) return *s;
  if (const auto* b = std::get_if<std::vector<uint8_t>>(&c.variant())) {
    exact = valid_utf8(*b);
    return exact ? std::string(b->begin(), b->end()) : lossy_text(*b);
  }
  return std::nullopt;
}

std::string elements(size_t n) { return n == 1 ? "1 element" : std::to_string(n) + " elements"; }

const FieldSpec* find_field(std::span<const FieldSpec> fields, std::string_view key,
                            size_t& index) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == key || (!fields[i].alias.empty() && fields[i].alias == key)) {
      index = i;
      return &fields[i];
    }
  }
  return nullptr;
}

// One map entry of a record: hands a named field on, refuses a repeated one.
void visit_entry(const Content& key, const Content& value, std::span<const FieldSpec> fields,
                 std::vector<bool>& seen,
                 const std::function<void(size_t, const Content&)>& on_field) {
  bool exact = true;
  std::optional<std::string> name = tag_text(key, exact);
  if (!name) invalid_type(key, "field identifier");
  size_t index = 0;
  if (!exact || find_field(fields, *name, index) == nullptr) return;
  if (seen[index]) fail(json::duplicate_field(fields[index].name));
  seen[index] = true;
  on_field(index, value);
}

void check_missing(std::span<const FieldSpec> fields, const std::vector<bool>& seen) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) fail(json::missing_field(fields[i].name));
  }
}

}  // namespace

std::string describe(const Content& c) {
  struct V {
    std::string operator()(const Content::Unit&) { return "unit value"; }
    std::string operator()(bool b) { return value::serde::unexpected_bool(b); }
    std::string operator()(int64_t i) { return value::serde::unexpected_signed(i); }
    std::string operator()(uint64_t u) { return value::serde::unexpected_unsigned(u); }
    std::string operator()(float f) { return value::serde::unexpected_float(f); }
    std::string operator()(double d) { return value::serde::unexpected_float(d); }
    std::string operator()(const Content::Char& c) { return value::serde::unexpected_char(c.c); }
    std::string operator()(const std::string& s) { return value::serde::unexpected_str(s); }
    std::string operator()(const std::vector<uint8_t>&) { return "byte array"; }
    std::string operator()(const Content::None&) { return "Option value"; }
    std::string operator()(const Content::Some&) { return "Option value"; }
    std::string operator()(const Content::Newtype&) { return "newtype struct"; }
    std::string operator()(const Content::Seq&) { return "sequence"; }
    std::string operator()(const Content::Map&) { return "map"; }
  };
  return std::visit(V{}, c.variant());
}

void fail(std::string message) { value::de::fail_custom(std::move(message)); }

void invalid_type(const Content& c, std::string_view expected) {
  fail(json::invalid_type(describe(c), expected));
}

bool is_null(const Content& c) {
  return std::holds_alternative<Content::Unit>(c.variant()) ||
         std::holds_alternative<Content::None>(c.variant());
}

std::string read_string(const Content& c) {
  if (const auto* s = as_string(c)) return *s;
  if (const auto* b = std::get_if<std::vector<uint8_t>>(&c.variant())) {
    if (!valid_utf8(*b)) fail(json::invalid_value("byte array", "a string"));
    return std::string(b->begin(), b->end());
  }
  invalid_type(c, "a string");
}

int64_t read_i64(const Content& c) {
  if (const auto* i = std::get_if<int64_t>(&c.variant())) return *i;
  if (const auto* u = std::get_if<uint64_t>(&c.variant())) {
    if (*u > static_cast<uint64_t>(INT64_MAX)) {
      fail(json::invalid_value(value::serde::unexpected_unsigned(*u), "i64"));
    }
    return static_cast<int64_t>(*u);
  }
  invalid_type(c, "i64");
}

uint64_t read_u64(const Content& c) {
  if (const auto* i = std::get_if<int64_t>(&c.variant())) {
    if (*i < 0) fail(json::invalid_value(value::serde::unexpected_signed(*i), "u64"));
    return static_cast<uint64_t>(*i);
  }
  if (const auto* u = std::get_if<uint64_t>(&c.variant())) return *u;
  invalid_type(c, "u64");
}

bool read_bool(const Content& c) {
  if (const auto* b = std::get_if<bool>(&c.variant())) return *b;
  invalid_type(c, "a boolean");
}

std::vector<uint8_t> read_byte_list(const Content& c) {
  return read_list<uint8_t>(c, [](const Content& e) -> uint8_t {
    if (const auto* i = std::get_if<int64_t>(&e.variant())) {
      if (*i < 0 || *i > 255) fail(json::invalid_value(value::serde::unexpected_signed(*i), "u8"));
      return static_cast<uint8_t>(*i);
    }
    if (const auto* u = std::get_if<uint64_t>(&e.variant())) {
      if (*u > 255) fail(json::invalid_value(value::serde::unexpected_unsigned(*u), "u8"));
      return static_cast<uint8_t>(*u);
    }
    invalid_type(e, "u8");
  });
}

void read_struct(const Content& c, std::string_view description, std::span<const FieldSpec> fields,
                 const std::function<void(size_t, const Content&)>& on_field) {
  if (const auto* map = std::get_if<Content::Map>(&c.variant())) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : *map) visit_entry(key, value, fields, seen, on_field);
    check_missing(fields, seen);
    return;
  }
  if (const auto* seq = std::get_if<Content::Seq>(&c.variant())) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i >= seq->size()) {
        fail(
            json::invalid_length(i, std::string(description) + " with " + elements(fields.size())));
      }
      on_field(i, (*seq)[i]);
    }
    if (seq->size() > fields.size()) {
      fail(json::invalid_length(seq->size(), elements(fields.size()) + " in sequence"));
    }
    return;
  }
  invalid_type(c, description);
}

Tagged read_tagged(const Content& c, std::string_view description, std::string_view tag_key,
                   std::span<const std::string_view> variants) {
  auto read_variant = [&](const Content& tag) -> size_t {
    bool exact = true;
    std::optional<std::string> text = tag_text(tag, exact);
    if (!text) invalid_type(tag, "variant identifier");
    if (exact) {
      auto it = std::find(variants.begin(), variants.end(), *text);
      if (it != variants.end()) return static_cast<size_t>(it - variants.begin());
    }
    fail(json::unknown_variant(*text, json::expected_names(variants)));
  };
  if (const auto* map = std::get_if<Content::Map>(&c.variant())) {
    std::optional<size_t> variant;
    Content::Map rest;
    for (const auto& [key, value] : *map) {
      const std::string* name = as_string(key);
      if (name != nullptr && *name == tag_key) {
        if (variant) fail(json::duplicate_field(tag_key));
        variant = read_variant(value);
      } else {
        rest.emplace_back(key, value);
      }
    }
    if (!variant) fail(json::missing_field(tag_key));
    return Tagged{*variant, Content(std::move(rest))};
  }
  if (const auto* seq = std::get_if<Content::Seq>(&c.variant())) {
    if (seq->empty()) fail(json::missing_field(tag_key));
    size_t variant = read_variant(seq->front());
    return Tagged{variant, Content(Content::Seq(seq->begin() + 1, seq->end()))};
  }
  invalid_type(c, description);
}

void read_flattened(const Content::Map& entries, std::span<const FieldSpec> fields,
                    const std::function<void(size_t, const Content&)>& on_field) {
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : entries) {
    const std::string* name = as_string(key);
    size_t index = 0;
    if (name == nullptr || find_field(fields, *name, index) == nullptr) continue;
    if (seen[index]) fail(json::duplicate_field(fields[index].name));
    seen[index] = true;
    on_field(index, value);
  }
  check_missing(fields, seen);
}

Content buffer(value::serde::Deserializer& d) { return d.deserialize_content(); }

}  // namespace quorva::common::search_index::stored

#include "common/bootstrap_model/record_reading.h"

#include "base/json/record.h"
#include "value/serde_error.h"

namespace quorva::common::bootstrap_model::read_detail {

namespace {

// The length of the valid UTF-8 sequence starting at `i`, or 0 when it is not one.
size_t utf8_sequence_len(std::span<const uint8_t> b, size_t i) {
  uint8_t c = b[i];
  if (c < 0x80) return 1;
  size_t len;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > b.size()) return 0;
  uint32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b[i + k] & 0x3F);
  }
  // Overlong forms, surrogates and code points beyond Unicode are not UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

bool is_valid_utf8(std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_sequence_len(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_sequence_len(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
      i += n;
    }
  }
  return out;
}

void TagVisitor::visit_str(std::string_view v) {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == v) {
      index = i;
      return;
    }
  }
  value::de::fail_custom(json::unknown_variant(v, json::expected_names(names_)));
}

void TagVisitor::visit_bytes(std::span<const uint8_t> v) {
  std::string_view raw(reinterpret_cast<const char*>(v.data()), v.size());
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == raw) {
      index = i;
      return;
    }
  }
  value::de::fail_custom(json::unknown_variant(lossy_utf8(v), json::expected_names(names_)));
}

size_t read_tag(value::serde::Deserializer& d, std::span<const std::string_view> names) {
  TagVisitor v(names);
  d.deserialize_identifier(v);
  return *v.index;
}

void TextVisitor::visit_bytes(std::span<const uint8_t> v) {
  if (!is_valid_utf8(v)) value::de::fail_custom(json::invalid_value("byte array", expecting()));
  text.assign(reinterpret_cast<const char*>(v.data()), v.size());
}

std::string read_text(value::serde::Deserializer& d) {
  TextVisitor v;
  d.deserialize_string(v);
  return std::move(v.text);
}

std::string read_key(value::serde::Deserializer& d) {
  TextVisitor v;
  d.deserialize_identifier(v);
  return std::move(v.text);
}

std::string elements_in_sequence(size_t n) {
  return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}

size_t drain(value::serde::SeqAccess& seq) {
  size_t n = 0;
  while (value::serde::Deserializer* d = seq.next_element()) {
    value::serde::skip(*d);
    ++n;
  }
  return n;
}

void fail_length(size_t length, std::string_view expected) {
  value::de::fail_custom(json::invalid_length(length, expected));
}

void expect_end(value::serde::SeqAccess& seq, size_t taken) {
  size_t extra = drain(seq);
  if (extra > 0) fail_length(taken + extra, elements_in_sequence(taken));
}

}  // namespace quorva::common::bootstrap_model::read_detail

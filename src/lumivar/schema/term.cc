#include "lumivar/schema/term.h"

#include <cstdio>

#include "base/error/panic.h"
#include "base/json/json.h"
#include "base/text/quote.h"
#include "base/text/utf8.h"
#include "lumivar/fastfield_codecs/monotonic_mapping.h"
#include "lumivar/schema/date_time.h"
#include "lumivar/schema/facet.h"

namespace quorva::lumivar {

Term::Term() : buf_(kTermHeaderLen, 0) { buf_.reserve(kTermHeaderLen + 16); }

void Term::set_field_and_type(Field f, Type t) {
  buf_.resize(kTermHeaderLen);
  buf_[0] = static_cast<uint8_t>(f.id >> 24);
  buf_[1] = static_cast<uint8_t>(f.id >> 16);
  buf_[2] = static_cast<uint8_t>(f.id >> 8);
  buf_[3] = static_cast<uint8_t>(f.id);
  buf_[4] = static_cast<uint8_t>(t);
}

void Term::append_u64_be(uint64_t v) {
  for (int i = 7; i >= 0; --i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Field Term::field() const {
  return Field{(uint32_t{buf_[0]} << 24) | (uint32_t{buf_[1]} << 16) | (uint32_t{buf_[2]} << 8) | buf_[3]};
}

Term Term::from_field_text(Field f, std::string_view text) {
  Term t;
  t.set_field_and_type(f, Type::kStr);
  t.append_bytes(text);
  return t;
}

Term Term::from_field_bytes(Field f, std::span<const uint8_t> bytes) {
  Term t;
  t.set_field_and_type(f, Type::kBytes);
  t.append_bytes(bytes);
  return t;
}

Term Term::from_field_u64(Field f, uint64_t v) {
  Term t;
  t.set_field_and_type(f, Type::kU64);
  t.append_u64_be(v);
  return t;
}

Term Term::from_field_i64(Field f, int64_t v) {
  Term t;
  t.set_field_and_type(f, Type::kI64);
  t.append_u64_be(i64_to_u64(v));
  return t;
}

Term Term::from_field_f64(Field f, double v) {
  Term t;
  t.set_field_and_type(f, Type::kF64);
  t.append_u64_be(f64_to_u64(v));
  return t;
}

Term Term::wrap(std::span<const uint8_t> bytes) {
  QUORVA_CHECK(bytes.size() >= kTermHeaderLen, "the byte representation is too short");
  QUORVA_CHECK(type_from_code(bytes[4]).has_value(), "The term has an invalid type code");
  Term t;
  t.buf_.assign(bytes.begin(), bytes.end());
  return t;
}

namespace {

bool be_u64(std::span<const uint8_t> v, uint64_t& out) {
  if (v.size() != 8) return false;
  out = 0;
  for (uint8_t b : v) out = (out << 8) | b;
  return true;
}

bool valid_utf8(std::span<const uint8_t> v) {
  const auto* p = v.data();
  const auto* end = p + v.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t n = text::utf8_sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

}  // namespace

std::string debug_value_bytes(uint8_t code, std::span<const uint8_t> value) {
  const auto t = type_from_code(code);
  if (!t) return "";
  uint64_t u;
  switch (*t) {
    case Type::kU64:
      return be_u64(value, u) ? std::to_string(u) : "";
    case Type::kI64:
      return be_u64(value, u) ? std::to_string(u64_to_i64(u)) : "";
    case Type::kF64: {
      if (!be_u64(value, u)) return "";
      std::string s;
      json::write_double_plain(s, u64_to_f64(u));
      return s;
    }
    case Type::kBool:
      return be_u64(value, u) ? (u != 0 ? "true" : "false") : "";
    case Type::kDate:
      return be_u64(value, u) ? DateTime{u64_to_i64(u)}.rfc3339() : "";
    case Type::kStr:
      if (!valid_utf8(value)) return "";
      return text::debug_quote(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    case Type::kFacet:
      if (!valid_utf8(value)) return "";
      return text::debug_quote(
          Facet::from_encoded(std::string(reinterpret_cast<const char*>(value.data()), value.size())).display());
    case Type::kBytes: {
      std::string s = "[";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(value[i]);
      }
      return s + "]";
    }
    case Type::kIpAddr:
      return "";
    case Type::kJson: {
      size_t zero = 0;
      while (zero < value.size() && value[zero] != 0) ++zero;
      if (zero + 1 >= value.size()) return "";
      const auto inner = type_from_code(value[zero + 1]);
      if (!inner) return "";
      std::string path(reinterpret_cast<const char*>(value.data()), zero);
      for (char& c : path) {
        if (c == '\x01') c = '.';
      }
      return "path=" + path + ", vtype=" + std::string(type_debug_name(*inner)) + ", " +
             debug_value_bytes(value[zero + 1], value.subspan(zero + 2));
    }
  }
  return "";
}

std::string Term::debug_string() const {
  return "Term(type=" + std::string(type_debug_name(typ())) + ", field=" + std::to_string(field().id) + ", " +
         debug_value_bytes(type_code(), value_bytes()) + ")";
}

}  // namespace quorva::lumivar

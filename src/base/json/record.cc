#include "base/json/record.h"

#include <cstdio>

#include "base/text/quote.h"

namespace quorva::json {

std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  switch (names.size()) {
    case 0:
      return "there are no fields";
    case 1:
      return "`" + std::string(names[0]) + "`";
    case 2:
      return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    default:
      out = "one of ";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
      }
      return out;
  }
}

std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }
std::string duplicate_field(std::string_view field) {
  return "duplicate field `" + std::string(field) + "`";
}
std::string unknown_field(std::string_view field, std::string_view expected) {
  return "unknown field `" + std::string(field) + "`, expected " + std::string(expected);
}
std::string unknown_variant(std::string_view variant, std::string_view expected) {
  return "unknown variant `" + std::string(variant) + "`, expected " + std::string(expected);
}
std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_length(size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string describe_number(const Number& n) {
  switch (n.kind()) {
    case NumberKind::kUnsigned:
      return "integer `" + std::to_string(*n.as_u64()) + "`";
    case NumberKind::kSigned:
      return "integer `" + std::to_string(*n.as_i64()) + "`";
    case NumberKind::kFloat: {
      std::string out = "floating point `";
      write_double_plain(out, n.as_double());
      out += '`';
      return out;
    }
  }
  return {};
}

std::string describe_string(std::string_view s) { return "string " + text::debug_quote(s); }

std::string describe(const Value& v, NullWording null_wording) {
  switch (v.kind()) {
    case Kind::kNull:
      return null_wording == NullWording::kNull ? "null" : "unit value";
    case Kind::kBool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::kNumber:
      return describe_number(v.as_number());
    case Kind::kString:
      return describe_string(v.as_string());
    case Kind::kArray:
      return "sequence";
    case Kind::kObject:
      return "map";
  }
  return {};
}

void fail_data(std::string message) {
  throw errors::Error(JsonError(ErrorCategory::kData, std::move(message)));
}

// ---------------------------------------------------------------------------------------------

std::string describe_next(Reader& r, NullWording null_wording) {
  switch (r.peek()) {
    case Kind::kNull:
      r.read_null();
      return null_wording == NullWording::kNull ? "null" : "unit value";
    case Kind::kBool:
      return r.read_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::kNumber:
      return describe_number(r.read_number());
    case Kind::kString: {
      std::string scratch;
      return describe_string(r.read_string(scratch));
    }
    case Kind::kArray:
      return "sequence";
    case Kind::kObject:
      return "map";
  }
  return {};
}

bool read_null_if_present(Reader& r) {
  if (r.peek() != Kind::kNull) return false;
  r.read_null();
  return true;
}

namespace {
[[noreturn]] void wrong_type(Reader& r, std::string_view expected) {
  std::string found = describe_next(r);
  r.fail_data(invalid_type(found, expected));
}
}  // namespace

std::string read_string(Reader& r, std::string_view expected) {
  if (r.peek() != Kind::kString) wrong_type(r, expected);
  return r.read_string();
}

bool read_bool(Reader& r, std::string_view expected) {
  if (r.peek() != Kind::kBool) wrong_type(r, expected);
  return r.read_bool();
}

double read_f64(Reader& r, std::string_view expected) {
  if (r.peek() != Kind::kNumber) wrong_type(r, expected);
  return r.read_number().as_double();
}

int64_t read_integer(Reader& r, int64_t min, int64_t max, std::string_view expected) {
  if (r.peek() != Kind::kNumber) wrong_type(r, expected);
  Number n = r.read_number();
  if (!n.is_integer()) r.fail_data(invalid_type(describe_number(n), expected));
  auto v = n.as_i64();
  if (!v || *v < min || *v > max) r.fail_data(invalid_value(describe_number(n), expected));
  return *v;
}

uint64_t read_unsigned(Reader& r, uint64_t max, std::string_view expected) {
  if (r.peek() != Kind::kNumber) wrong_type(r, expected);
  Number n = r.read_number();
  if (!n.is_integer()) r.fail_data(invalid_type(describe_number(n), expected));
  auto v = n.as_u64();
  if (!v || *v > max) r.fail_data(invalid_value(describe_number(n), expected));
  return *v;
}

void expect_object(Reader& r, std::string_view expected) {
  if (r.peek() != Kind::kObject) wrong_type(r, expected);
  r.begin_object();
}

void expect_array(Reader& r, std::string_view expected) {
  if (r.peek() != Kind::kArray) wrong_type(r, expected);
  r.begin_array();
}

// ---------------------------------------------------------------------------------------------

StructReader::StructReader(Reader& r, std::span<const std::string_view> fields, bool deny_unknown)
    : r_(r), fields_(fields), deny_unknown_(deny_unknown), seen_((fields.size() + 63) / 64, 0) {}

std::optional<size_t> StructReader::next() {
  while (r_.next_member(key_)) {
    size_t i = 0;
    while (i < fields_.size() && fields_[i] != key_) ++i;
    if (i == fields_.size()) {
      if (deny_unknown_) r_.fail_data(unknown_field(key_, expected_names(fields_)));
      r_.skip_value();
      continue;
    }
    if (seen(i)) r_.fail_data(duplicate_field(key_));
    seen_[i / 64] |= uint64_t{1} << (i % 64);
    return i;
  }
  return std::nullopt;
}

void StructReader::require(size_t field) const {
  if (!seen(field)) r_.fail_data(missing_field(fields_[field]));
}

// ---------------------------------------------------------------------------------------------

std::vector<PathSegment> PathStep::segments() const {
  std::vector<PathSegment> out;
  for (const PathStep* s = this; s && !s->is_root_; s = s->parent_) {
    out.push_back(PathSegment{s->type_, s->index_, std::string(s->name_)});
  }
  return {out.rbegin(), out.rend()};
}

void record_path(errors::Error& e, const PathStep& step) {
  if (auto* je = e.find<JsonError>(); je && !je->path_recorded()) je->record_path(step.segments());
}

}  // namespace quorva::json

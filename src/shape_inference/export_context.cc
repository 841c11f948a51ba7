#include "shape_inference/export_context.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "errors/error_metadata.h"
#include "shape_inference/pretty.h"
#include "value/base64.h"
#include "value/value_json.h"

namespace quorva::shape_inference {

namespace {

// Contexts and rows nest at most this deep (a value nests at most 64 levels).
constexpr size_t kMaxContextDepth = 128;

constexpr std::array<uint8_t, 8> kCanonicalNaN = {0, 0, 0, 0, 0, 0, 0xF8, 0x7F};

[[noreturn]] void too_deep() {
  throw errors::Error(fmt::format("export context nested more than {} levels deep", kMaxContextDepth));
}

ExportContext read_context(json::Value v, size_t depth) {
  if (depth > kMaxContextDepth) too_deep();
  switch (v.kind()) {
    case json::Kind::kString: {
      const std::string& s = v.as_string();
      if (s == "infer") return ExportContext::of(ExportContext::Kind::Infer);
      if (s == "int64") return ExportContext::of(ExportContext::Kind::Int64);
      if (s == "bytes") return ExportContext::of(ExportContext::Kind::Bytes);
      if (s == "float64inf") return ExportContext::of(ExportContext::Kind::Float64Inf);
      throw errors::Error(fmt::format("invalid export context {}", s));
    }
    case json::Kind::kArray: {
      std::vector<ExportContext> elements;
      for (auto& e : v.as_array()) elements.push_back(read_context(std::move(e), depth + 1));
      return ExportContext::array(std::move(elements));
    }
    case json::Kind::kObject: {
      auto& members = v.as_object().members();
      for (auto it = members.begin(); it != members.end(); ++it) {
        if (it->key != "$float64NaN") continue;
        json::Value nan = std::move(it->value);
        members.erase(it);
        if (nan.is_string()) {
          std::vector<uint8_t> bytes = value::base64::decode_standard(nan.as_string());
          if (bytes.size() != 8) throw errors::Error("Float64 must be exactly eight bytes");
          std::array<uint8_t, 8> b;
          std::memcpy(b.data(), bytes.data(), 8);
          return ExportContext::float64_nan(b);
        }
        break;
      }
      std::map<value::FieldName, ExportContext> fields;
      for (auto& m : members) {
        auto name = value::FieldName::from_str(m.key);
        fields.insert_or_assign(std::move(name), read_context(std::move(m.value), depth + 1));
      }
      return ExportContext::object(std::move(fields));
    }
    default:
      throw errors::Error(fmt::format("invalid export context {}", json::to_string(v)));
  }
}

// Yields the contexts a string of `shapes` could need, in order, until `sink` returns false.
template <class Sink>
void possible_contexts_for_string(const std::vector<const StructureShape*>& shapes, Sink sink) {
  auto one = [&](const StructureShape& s) -> bool {
    using K = ExportContext::Kind;
    switch (s.kind()) {
      case ShapeKind::Int64:
        return sink(ExportContext::of(K::Int64));
      case ShapeKind::NegativeInf:
      case ShapeKind::PositiveInf:
        return sink(ExportContext::of(K::Float64Inf));
      case ShapeKind::NaN:
      case ShapeKind::Float64:
        return sink(ExportContext::float64_nan(kCanonicalNaN)) &&
               sink(ExportContext::of(K::Float64Inf));
      case ShapeKind::StringLiteral:
      case ShapeKind::Id:
      case ShapeKind::FieldName:
      case ShapeKind::String:
        return sink(ExportContext::of(K::Infer));
      case ShapeKind::Bytes:
        return sink(ExportContext::of(K::Bytes));
      case ShapeKind::Unknown:
        return sink(ExportContext::of(K::Infer)) && sink(ExportContext::of(K::Float64Inf)) &&
               sink(ExportContext::float64_nan(kCanonicalNaN)) &&
               sink(ExportContext::of(K::Int64)) && sink(ExportContext::of(K::Bytes));
      default:
        return true;
    }
  };
  for (const StructureShape* s : shapes) {
    if (s->kind() == ShapeKind::Union) {
      for (const auto& m : s->variant().union_shape().variants) {
        if (!one(m)) return;
      }
    } else if (!one(*s)) {
      return;
    }
  }
}

int64_t parse_i64(std::string_view s) {
  if (s.empty()) throw errors::Error("cannot parse integer from empty string");
  bool negative = false;
  std::string_view d = s;
  if (d.front() == '+' || d.front() == '-') {
    negative = d.front() == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) throw errors::Error("invalid digit found in string");
  for (char c : d) {
    if (c < '0' || c > '9') throw errors::Error("invalid digit found in string");
  }
  // Accumulate towards the sign so that INT64_MIN fits.
  int64_t value = 0;
  for (char c : d) {
    int digit = c - '0';
    if (__builtin_mul_overflow(value, 10, &value) ||
        (negative ? __builtin_sub_overflow(value, digit, &value)
                  : __builtin_add_overflow(value, digit, &value))) {
      throw errors::Error(negative ? "number too small to fit in target type"
                                   : "number too large to fit in target type");
    }
  }
  return value;
}

value::QuorvaValue apply_string_context(const ExportContext& context, std::string s) {
  using K = ExportContext::Kind;
  switch (context.kind()) {
    case K::Infer:
      return value::QuorvaValue::string(std::move(s));
    case K::Int64:
      try {
        return value::QuorvaValue::int64(parse_i64(s));
      } catch (errors::Error& e) {
        throw std::move(e).context("Unexpected string for i64");
      }
    case K::Float64NaN: {
      double d;
      std::memcpy(&d, context.nan_bytes().data(), 8);
      if (!std::isnan(d)) throw errors::Error("Unexpected non-NaN value in the export context");
      if (s != "NaN") throw errors::Error("Unexpected serialization of a NaN value");
      return value::QuorvaValue::float64(d);
    }
    case K::Float64Inf:
      if (s == "Infinity") return value::QuorvaValue::float64(INFINITY);
      if (s == "-Infinity") return value::QuorvaValue::float64(-INFINITY);
      throw errors::Error("Unexpected string for f64");
    case K::Bytes:
      return value::QuorvaValue::bytes(value::base64::decode_standard(s));
    case K::Array:
    case K::Object:
      throw errors::Error("unexpected shape hint for string");
  }
  QUORVA_PANIC("unknown export context");
}

// The first `limit` bytes of `text`, an incomplete UTF-8 sequence at the cut shown as U+FFFD.
std::string cut_utf8(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  // Step back over continuation bytes to the lead byte of the last sequence.
  size_t lead = end;
  while (lead > 0 && (static_cast<uint8_t>(text[lead - 1]) & 0xC0) == 0x80 && end - lead < 3) --lead;
  if (lead > 0) {
    uint8_t b = static_cast<uint8_t>(text[lead - 1]);
    size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    size_t have = end - (lead - 1);
    if (need > 1 && have < need) return text.substr(0, lead - 1) + "\xEF\xBF\xBD";
  }
  return text.substr(0, end);
}

}  // namespace

bool operator==(const ExportContext& a, const ExportContext& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case ExportContext::Kind::Float64NaN:
      return a.nan_bytes_ == b.nan_bytes_;
    case ExportContext::Kind::Array:
      return a.elements_ == b.elements_;
    case ExportContext::Kind::Object:
      return a.fields_ == b.fields_;
    default:
      return true;
  }
}

ExportContext ExportContext::try_from(json::Value v) { return read_context(std::move(v), 0); }

ExportContext ExportContext::context_for_string(const std::vector<const StructureShape*>& shapes) {
  std::optional<ExportContext> found;
  bool ambiguous = false;
  possible_contexts_for_string(shapes, [&](ExportContext c) {
    if (!found) {
      found = std::move(c);
      return true;
    }
    if (*found == c) return true;
    ambiguous = true;
    return false;
  });
  if (!found || ambiguous) return ExportContext();
  return std::move(*found);
}

value::QuorvaValue ExportContext::apply_inner(ExportContext context, json::Value v,
                                              const std::vector<const StructureShape*>& shapes) {
  return apply_at(std::move(context), std::move(v), shapes, 0);
}

value::QuorvaValue ExportContext::apply_at(ExportContext context, json::Value v,
                                           const std::vector<const StructureShape*>& shapes,
                                           size_t depth) {
  if (depth > kMaxContextDepth) too_deep();
  switch (v.kind()) {
    case json::Kind::kNull:
      return value::QuorvaValue::null();
    case json::Kind::kBool:
      return value::QuorvaValue::boolean(v.as_bool());
    case json::Kind::kNumber:
      return value::QuorvaValue::float64(v.as_number().as_double());
    case json::Kind::kString: {
      if (context.kind() == Kind::Infer) context = context_for_string(shapes);
      return apply_string_context(context, std::move(v.as_string()));
    }
    case json::Kind::kArray: {
      if (context.kind() != Kind::Infer && context.kind() != Kind::Array) {
        throw errors::Error("unsupported shape hint for array value");
      }
      std::vector<const StructureShape*> element_shapes;
      for (const auto* s : shapes) array_element_into(*s, element_shapes);
      auto& elements = v.as_array();
      if (context.kind() == Kind::Array && context.elements_.size() != elements.size()) {
        throw errors::Error("Array lengths do not match");
      }
      std::vector<value::QuorvaValue> out;
      out.reserve(elements.size());
      for (size_t i = 0; i < elements.size(); ++i) {
        ExportContext c = context.kind() == Kind::Array ? std::move(context.elements_[i])
                                                         : ExportContext();
        out.push_back(apply_at(std::move(c), std::move(elements[i]), element_shapes, depth + 1));
      }
      return value::QuorvaValue::array(std::move(out));
    }
    case json::Kind::kObject: {
      if (context.kind() != Kind::Infer && context.kind() != Kind::Object) {
        throw errors::Error("unsupported shape hint for object value");
      }
      value::FieldMap fields;
      for (auto& m : v.as_object()) {
        auto name = value::FieldName::from_str(m.key);
        std::vector<const StructureShape*> field_shapes;
        for (const auto* s : shapes) object_field_into(*s, name.as_str(), field_shapes);
        ExportContext c;
        if (context.kind() == Kind::Object) {
          auto it = context.fields_.find(name);
          if (it != context.fields_.end()) {
            c = std::move(it->second);
            context.fields_.erase(it);
          }
        }
        auto value = apply_at(std::move(c), std::move(m.value), field_shapes, depth + 1);
        fields.insert_or_assign(std::move(name), std::move(value));
      }
      return value::QuorvaValue::object(std::move(fields));
    }
  }
  QUORVA_PANIC("unknown JSON kind");
}

GeneratedSchema GeneratedSchema::from_first_line(std::string_view entry_name,
                                                 const json::Value& line) {
  if (!line.is_string()) throw errors::Error("first line of generated_schema must be a string");
  GeneratedSchema schema;
  const std::string& text = line.as_string();
  if (text == "uniform") return schema;
  try {
    auto [shape, rest] = parse_prefix_union(text);
    if (!rest.empty()) throw errors::Error(fmt::format("unexpected token at '{}'", rest));
    schema.inferred_shape = std::move(shape);
  } catch (const errors::Error& e) {
    std::string msg = fmt::format("cannot parse {}: {}", entry_name, e.display());
    throw errors::Error(msg).context(
        errors::ErrorMetadata::bad_request("InvalidGeneratedSchema", msg));
  }
  return schema;
}

void GeneratedSchema::add_override_line(json::Value line) {
  if (!line.is_object()) throw errors::Error("overrides should be object");
  auto& members = line.as_object().members();
  if (members.size() != 1) throw errors::Error("override object should have one item");
  ExportContext context = ExportContext::try_from(std::move(members[0].value));
  auto id = value::DeveloperDocumentId::decode(members[0].key);
  if (!id.ok()) throw id.error().into_error();
  overrides.insert_or_assign(id.value(), std::move(context));
}

value::QuorvaValue GeneratedSchema::apply(GeneratedSchema* schema, json::Value row) {
  if (!row.is_object()) {
    std::string text = json::to_string(row);
    std::string shown = cut_utf8(text, 100);
    throw errors::Error(
        fmt::format("expected object, received {}{}", shown, text.size() > 100 ? "..." : ""));
  }
  if (!schema) {
    static const StructureShape kUnknown =
        StructureShape::structure(StructureEnum::of(ShapeKind::Unknown));
    return ExportContext::apply_inner(ExportContext(), std::move(row), {&kUnknown});
  }
  if (schema->is_uniform()) return value::from_clean_lossless(row);
  ExportContext context;
  if (const json::Value* id = row.find("_id"); id && id->is_string()) {
    auto decoded = value::DeveloperDocumentId::decode(id->as_string());
    if (!decoded.ok()) throw decoded.error().into_error();
    auto it = schema->overrides.find(decoded.value());
    if (it != schema->overrides.end()) {
      context = std::move(it->second);
      schema->overrides.erase(it);
    }
  }
  return ExportContext::apply_inner(std::move(context), std::move(row), {&*schema->inferred_shape});
}

}  // namespace quorva::shape_inference

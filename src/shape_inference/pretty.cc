#include "shape_inference/pretty.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "base/error/error.h"
#include "shape_inference/string.h"
#include "shape_inference/subtype.h"

namespace quorva::shape_inference {

namespace {

using Enum = StructureEnum;

[[noreturn]] void unexpected(std::string_view rest) {
  throw errors::Error(fmt::format("unexpected token at '{}'", rest));
}

// Rust-style unsigned parse of the digits of an id: one leading "+" allowed.
uint32_t parse_u32(std::string_view digits) {
  if (digits.empty()) throw errors::Error("cannot parse integer from empty string");
  std::string_view d = digits;
  if (d.front() == '+') d.remove_prefix(1);
  if (d.empty()) throw errors::Error("invalid digit found in string");
  uint64_t value = 0;
  for (char c : d) {
    if (c < '0' || c > '9') throw errors::Error("invalid digit found in string");
  }
  for (char c : d) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) throw errors::Error("number too large to fit in target type");
  }
  return static_cast<uint32_t>(value);
}

class Parser {
 public:
  explicit Parser(std::string_view text) : rest_(text) {}

  StructureShape prefix_union() {
    std::vector<StructureShape> set;
    while (true) {
      sorted_insert(set, StructureShape::structure(variant()));
      if (rest_.substr(0, 3) == " | ") {
        rest_.remove_prefix(3);
        continue;
      }
      break;
    }
    if (set.size() == 1) return std::move(set.front());
    return StructureShape::structure(Enum::union_unchecked({std::move(set)}));
  }

  std::string_view rest() const { return rest_; }

 private:
  StructureShape value_with_terminator(std::string_view terminator) {
    StructureShape s = prefix_union();
    if (rest_.substr(0, terminator.size()) != terminator) {
      throw errors::Error(fmt::format("unexpected token at '{}'. expected '{}'", rest_, terminator));
    }
    rest_.remove_prefix(terminator.size());
    return s;
  }

  std::string_view identifier_with_terminator(std::string_view terminator) {
    size_t pos = rest_.find(terminator);
    if (pos == std::string_view::npos) {
      throw errors::Error(fmt::format("unexpected token at '{}'. expected '{}'", rest_, terminator));
    }
    std::string_view out = rest_.substr(0, pos);
    rest_.remove_prefix(pos + terminator.size());
    return out;
  }

  bool eat(std::string_view token) {
    if (rest_.substr(0, token.size()) != token) return false;
    rest_.remove_prefix(token.size());
    return true;
  }

  // Arrays, objects and records nest; each level is one frame of this parser.
  struct DepthGuard {
    explicit DepthGuard(size_t& depth) : depth_(depth) {
      if (++depth_ > kMaxTextDepth) {
        throw errors::Error(
            fmt::format("shape text is nested more than {} levels deep", kMaxTextDepth));
      }
    }
    ~DepthGuard() { --depth_; }
    size_t& depth_;
  };

  Enum variant() {
    static constexpr std::array<std::pair<std::string_view, ShapeKind>, 14> kKeywords = {{
        {"never", ShapeKind::Never},
        {"null", ShapeKind::Null},
        {"int64", ShapeKind::Int64},
        {"float64", ShapeKind::Float64},
        {"-inf", ShapeKind::NegativeInf},
        {"inf", ShapeKind::PositiveInf},
        {"-0", ShapeKind::NegativeZero},
        {"NaN", ShapeKind::NaN},
        {"normalfloat64", ShapeKind::NormalFloat64},
        {"boolean", ShapeKind::Boolean},
        {"field_name", ShapeKind::FieldName},
        {"string", ShapeKind::String},
        {"bytes", ShapeKind::Bytes},
        {"unknown", ShapeKind::Unknown},
    }};
    for (const auto& [keyword, kind] : kKeywords) {
      if (eat(keyword)) return Enum::of(kind);
    }
    if (rest_.empty()) unexpected(rest_);
    if (eat("{")) {
      DepthGuard guard(depth_);
      return object();
    }
    if (eat("id<")) {
      std::string_view digits = identifier_with_terminator(">");
      return Enum::id(value::TableNumber::try_from(parse_u32(digits)));
    }
    if (eat("array<")) {
      DepthGuard guard(depth_);
      return Enum::array({value_with_terminator(">")});
    }
    if (eat("record<")) {
      DepthGuard guard(depth_);
      StructureShape field = value_with_terminator(", ");
      StructureShape value = value_with_terminator(">");
      if (!is_subtype(field.variant(), Enum::of(ShapeKind::FieldName))) {
        throw errors::Error(
            fmt::format("record key {} is not a subtype of field_name", to_text(field)));
      }
      return Enum::record_unchecked({std::move(field), std::move(value)});
    }
    if (eat("\"")) {
      std::string_view text = identifier_with_terminator("\"");
      return string_shape_of<ProdConfig, Uncounted>(text);
    }
    unexpected(rest_);
  }

  Enum object() {
    ObjectShape<ProdConfig, Uncounted> object;
    if (eat("}")) return Enum::object_unchecked(std::move(object));
    while (true) {
      std::string_view key = identifier_with_terminator(": ");
      bool optional = false;
      if (!key.empty() && key.back() == '?') {
        key.remove_suffix(1);
        optional = true;
      }
      if (key.size() < 2 || key.front() != '"' || key.back() != '"') {
        throw errors::Error(fmt::format("cannot parse object key '{}'", key));
      }
      StructureShape value = value_with_terminator("");
      auto name = value::IdentifierFieldName::from_str(key.substr(1, key.size() - 2));
      auto it = std::lower_bound(object.fields.begin(), object.fields.end(), name,
                                 [](const auto& e, const auto& n) { return e.first < n; });
      ObjectField<ProdConfig, Uncounted> field{std::move(value), optional};
      if (it != object.fields.end() && it->first == name) {
        it->second = std::move(field);
      } else {
        object.fields.insert(it, {std::move(name), std::move(field)});
      }
      if (eat(", ")) {
        if (eat("}")) break;
        continue;
      }
      if (eat("}")) break;
      unexpected(rest_);
    }
    if (object.fields.size() > ProdConfig::MAX_OBJECT_FIELDS) {
      throw errors::Error(fmt::format("object shape has {} fields, more than the {} allowed",
                                      object.fields.size(), ProdConfig::MAX_OBJECT_FIELDS));
    }
    return Enum::object_unchecked(std::move(object));
  }

  std::string_view rest_;
  size_t depth_ = 0;
};

}  // namespace

std::pair<StructureShape, std::string_view> parse_prefix_union(std::string_view text) {
  Parser p(text);
  StructureShape s = p.prefix_union();
  return {std::move(s), p.rest()};
}

StructureShape parse_shape(std::string_view text) {
  auto [shape, rest] = parse_prefix_union(text);
  if (!rest.empty()) unexpected(rest);
  return std::move(shape);
}

}  // namespace quorva::shape_inference

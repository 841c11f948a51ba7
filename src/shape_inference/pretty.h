#pragma once
// The one-line text form of shapes.
//
// Writing: "never", "null", "int64", "-inf", "inf", "-0", "NaN", "normalfloat64", "float64",
// "boolean", a literal in double quotes, "id<7>", "field_name", "string", "bytes",
// "array<...>", {"a": int64, "b"?: null | string}, "record<..., ...>", members joined by " | ",
// "unknown". Counts are never written.
//
// Reading (`parse_prefix_union`) gives an uncounted shape and the text left after it. Nesting is
// capped at `kMaxTextDepth` levels and every malformed text is an error value, never a stop.
#include <string>
#include <string_view>
#include <utility>

#include "shape_inference/shape.h"

namespace quorva::shape_inference {

template <class C, class N>
void write_text(std::string& out, const ShapeEnum<C, N>& e);

template <class C, class N>
void write_text(std::string& out, const Shape<C, N>& s) {
  write_text(out, s.variant());
}

template <class C, class N>
void write_text(std::string& out, const ShapeEnum<C, N>& e) {
  switch (e.kind()) {
    case ShapeKind::Never: out += "never"; break;
    case ShapeKind::Null: out += "null"; break;
    case ShapeKind::Int64: out += "int64"; break;
    case ShapeKind::NegativeInf: out += "-inf"; break;
    case ShapeKind::PositiveInf: out += "inf"; break;
    case ShapeKind::NegativeZero: out += "-0"; break;
    case ShapeKind::NaN: out += "NaN"; break;
    case ShapeKind::NormalFloat64: out += "normalfloat64"; break;
    case ShapeKind::Float64: out += "float64"; break;
    case ShapeKind::Boolean: out += "boolean"; break;
    case ShapeKind::StringLiteral:
      out += '"';
      out += e.literal().as_str();
      out += '"';
      break;
    case ShapeKind::Id:
      out += "id<";
      out += std::to_string(e.table_number().value());
      out += '>';
      break;
    case ShapeKind::FieldName: out += "field_name"; break;
    case ShapeKind::String: out += "string"; break;
    case ShapeKind::Bytes: out += "bytes"; break;
    case ShapeKind::Array:
      out += "array<";
      write_text(out, e.array().element);
      out += '>';
      break;
    case ShapeKind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [name, f] : e.object().fields) {
        if (!first) out += ", ";
        first = false;
        out += '"';
        out += name.as_str();
        out += '"';
        if (f.optional) out += '?';
        out += ": ";
        write_text(out, f.value_shape);
      }
      out += '}';
      break;
    }
    case ShapeKind::Record:
      out += "record<";
      write_text(out, e.record().field);
      out += ", ";
      write_text(out, e.record().value);
      out += '>';
      break;
    case ShapeKind::Union: {
      bool first = true;
      for (const auto& m : e.union_shape().variants) {
        if (!first) out += " | ";
        first = false;
        write_text(out, m);
      }
      break;
    }
    case ShapeKind::Unknown: out += "unknown"; break;
  }
}

template <class T>
std::string to_text(const T& shape) {
  std::string out;
  write_text(out, shape);
  return out;
}

// "<empty>" for no shapes, else their texts joined by ", ".
template <class Range>
std::string format_shapes(const Range& shapes) {
  std::string out;
  bool first = true;
  for (const auto& s : shapes) {
    if (!first) out += ", ";
    first = false;
    write_text(out, s);
  }
  return first ? std::string("<empty>") : out;
}

// How deeply the text form may nest arrays, objects and records. Document values nest at most 64
// levels, so every shape of a real table fits well within this.
inline constexpr size_t kMaxTextDepth = 128;

// Reads one union from the start of `text`: the shape and the text after its last variant.
// Throws an `errors::Error` with the parser's message.
std::pair<StructureShape, std::string_view> parse_prefix_union(std::string_view text);
// A whole text: `parse_prefix_union` with nothing left over ("unexpected token at '{}'").
StructureShape parse_shape(std::string_view text);

}  // namespace quorva::shape_inference

#pragma once
// Re-typing the rows of snapshot exports from their generated schemas.
//
// A table's "generated_schema.jsonl" is either the single JSON string "uniform" (rows are in the
// lossless export form) or, in legacy archives, the text form of the table's uncounted shape on
// line 1 followed by one override per line: {"<document id>": <export context>}. Legacy rows are
// in the clean JSON form (integers as decimal strings, bytes as base64, "NaN", "Infinity"), and
// `GeneratedSchema::apply` turns their strings back into integers, floats and bytes where an
// override says so or where the table's shape settles it.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "shape_inference/shape.h"
#include "value/field_name.h"
#include "value/id_v6.h"
#include "value/value.h"

namespace quorva::shape_inference {

class ExportContext {
 public:
  enum class Kind : uint8_t { Infer, Int64, Float64NaN, Float64Inf, Bytes, Array, Object };

  ExportContext() = default;  // Infer
  static ExportContext of(Kind kind) {
    ExportContext c;
    c.kind_ = kind;
    return c;
  }
  static ExportContext float64_nan(std::array<uint8_t, 8> bytes) {
    ExportContext c = of(Kind::Float64NaN);
    c.nan_bytes_ = bytes;
    return c;
  }
  static ExportContext array(std::vector<ExportContext> elements) {
    ExportContext c = of(Kind::Array);
    c.elements_ = std::move(elements);
    return c;
  }
  static ExportContext object(std::map<value::FieldName, ExportContext> fields) {
    ExportContext c = of(Kind::Object);
    c.fields_ = std::move(fields);
    return c;
  }

  // Reads the JSON form: "infer", "int64", "bytes", "float64inf", {"$float64NaN": base64},
  // an array of contexts or an object of field contexts.
  static ExportContext try_from(json::Value v);

  // Re-types one JSON value under this context, given the shapes the value may have.
  static value::QuorvaValue apply_inner(ExportContext context, json::Value v,
                                        const std::vector<const StructureShape*>& shapes);
  // The context a string of one of `shapes` needs when all candidates agree, else Infer.
  static ExportContext context_for_string(const std::vector<const StructureShape*>& shapes);

  Kind kind() const { return kind_; }
  const std::array<uint8_t, 8>& nan_bytes() const { return nan_bytes_; }
  const std::vector<ExportContext>& elements() const { return elements_; }
  const std::map<value::FieldName, ExportContext>& fields() const { return fields_; }

  friend bool operator==(const ExportContext& a, const ExportContext& b);

 private:
  static value::QuorvaValue apply_at(ExportContext context, json::Value v,
                                     const std::vector<const StructureShape*>& shapes,
                                     size_t depth);

  Kind kind_ = Kind::Infer;
  std::array<uint8_t, 8> nan_bytes_{};
  std::vector<ExportContext> elements_;
  std::map<value::FieldName, ExportContext> fields_;
};

// The generated schema of one table, for one import run.
struct GeneratedSchema {
  // The table's shape (legacy schemas); absent for a uniform schema.
  std::optional<StructureShape> inferred_shape;
  std::map<value::DeveloperDocumentId, ExportContext> overrides;

  bool is_uniform() const { return !inferred_shape.has_value(); }

  // Line 1 of the file, parsed: "uniform", or a shape text. Failures: "first line of
  // generated_schema must be a string"; "cannot parse {entry}: {error}" (BadRequest,
  // "InvalidGeneratedSchema") for a shape text that does not parse or leaves text over.
  static GeneratedSchema from_first_line(std::string_view entry_name, const json::Value& line);
  // A later line of a legacy file, parsed: one override. Failures: "overrides should be object",
  // "override object should have one item", and the errors of the context and the id.
  void add_override_line(json::Value line);

  // One imported row: `schema` is null when the table had no generated schema. A used override
  // is taken out of the schema.
  static value::QuorvaValue apply(GeneratedSchema* schema, json::Value row);
};

}  // namespace quorva::shape_inference

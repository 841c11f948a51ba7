#pragma once
// The JSON form of counted shapes, as the table summaries store them:
//   {"numValues": n, "variant": {"kind": "<variant name>", ...payload}}
// with payload keys "literal" (StringLiteral), "tableNumber" (Id), "elementType" (Array),
// "fields": [{"fieldName": name, "type": {"type": shape, "optional": bool}}] (Object),
// "fieldType" and "valueType" (Record), "types": [shape, ...] (Union). Every nested shape carries
// its own count, so a shape written and read back is equal to the one written.
//
// Reading has two steps: the record reader (`ShapeJson::from_json`, the checks of the JSON
// layout) and the conversion (`shape_try_from`, which rebuilds objects, records and unions
// through their constructors and the union builder). Stored JSON is outside input: every shape
// that would break an invariant of counted shapes is refused with an error, and nesting is capped
// at `kMaxJsonDepth` shapes.
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "shape_inference/shape.h"

namespace quorva::shape_inference {

inline constexpr size_t kMaxJsonDepth = 128;

struct ShapeJson;
struct FieldPair;

struct ShapeEnumJson {
  ShapeKind kind = ShapeKind::Never;
  std::string literal;                       // StringLiteral
  uint32_t table_number = 0;                 // Id
  std::unique_ptr<ShapeJson> element_type;   // Array
  std::vector<FieldPair> fields;             // Object
  std::unique_ptr<ShapeJson> field_type;     // Record
  std::unique_ptr<ShapeJson> value_type;     // Record
  std::vector<ShapeJson> types;              // Union
};

struct ShapeJson {
  uint64_t num_values = 0;
  ShapeEnumJson variant;

  // The record reader; throws a JSON data error naming what it expected.
  static ShapeJson from_json(const json::Value& v);
};

struct ObjectFieldJson {
  std::unique_ptr<ShapeJson> type;
  bool optional = false;
};

struct FieldPair {
  std::string field_name;
  ObjectFieldJson type;
};

json::Value to_json(const CountedShape& shape);
// `Shape::try_from`: the counted shape of a read record; throws on a shape it refuses.
CountedShape shape_try_from(ShapeJson json);
// Both steps.
CountedShape shape_from_json(const json::Value& v);

}  // namespace quorva::shape_inference

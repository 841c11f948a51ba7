#include "vector_engine/segment/index/field_index/index_selector.h"

#include "vector_engine/segment/index/field_index/binary_index.h"
#include "vector_engine/segment/index/field_index/full_text_index/full_text_index.h"
#include "vector_engine/segment/index/field_index/geo_index.h"
#include "vector_engine/segment/index/field_index/map_index.h"
#include "vector_engine/segment/index/field_index/numeric_index.h"

namespace quorva::segment {

namespace {

FieldIndex keyword_map(const std::string& name, const DbHandle& db, bool appendable) {
  return FieldIndex(FieldIndexKind::kKeywordMap,
                    std::make_unique<MapIndex<std::string>>(db, name, appendable));
}

FieldIndex integer_map(const std::string& name, const DbHandle& db, bool appendable) {
  return FieldIndex(FieldIndexKind::kIntegerMap,
                    std::make_unique<MapIndex<int64_t>>(db, name, appendable));
}

FieldIndex integer_numeric(const std::string& name, const DbHandle& db, bool appendable) {
  return FieldIndex(
      FieldIndexKind::kIntegerNumeric,
      std::make_unique<NumericIndex<int64_t>>(db, name, appendable, NumericKind::kInteger));
}

}  // namespace

std::vector<FieldIndex> index_selector(const JsonPathV2& field, const PayloadFieldSchema& schema,
                                       const DbHandle& db, bool appendable) {
  const std::string name = field.to_string();
  std::vector<FieldIndex> out;
  if (const auto* type = std::get_if<PayloadSchemaType>(&schema)) {
    switch (*type) {
      case PayloadSchemaType::kKeyword:
        out.push_back(keyword_map(name, db, appendable));
        break;
      case PayloadSchemaType::kInteger:
        out.push_back(integer_map(name, db, appendable));
        out.push_back(integer_numeric(name, db, appendable));
        break;
      case PayloadSchemaType::kFloat:
        out.emplace_back(
            FieldIndexKind::kFloatNumeric,
            std::make_unique<NumericIndex<double>>(db, name, appendable, NumericKind::kFloat));
        break;
      case PayloadSchemaType::kDatetime:
        out.emplace_back(
            FieldIndexKind::kDatetimeNumeric,
            std::make_unique<NumericIndex<int64_t>>(db, name, appendable, NumericKind::kDatetime));
        break;
      case PayloadSchemaType::kGeo:
        out.emplace_back(FieldIndexKind::kGeo, std::make_unique<GeoMapIndex>(db, name, appendable));
        break;
      case PayloadSchemaType::kText:
        out.emplace_back(FieldIndexKind::kFullText,
                         std::make_unique<FullTextIndex>(db, TextIndexParams{}, name, appendable));
        break;
      case PayloadSchemaType::kBool:
        out.emplace_back(FieldIndexKind::kBoolean, std::make_unique<BinaryIndex>(db, name));
        break;
    }
    return out;
  }
  const auto& params = std::get<PayloadSchemaParams>(schema);
  if (const auto* text = std::get_if<TextIndexParams>(&params)) {
    out.emplace_back(FieldIndexKind::kFullText,
                     std::make_unique<FullTextIndex>(db, *text, name, appendable));
  }
  if (const auto* integer = std::get_if<IntegerIndexParams>(&params)) {
    if (integer->lookup) out.push_back(integer_map(name, db, appendable));
    if (integer->range) out.push_back(integer_numeric(name, db, appendable));
  }
  return out;
}

}  // namespace quorva::segment

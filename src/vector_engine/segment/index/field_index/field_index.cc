#include "vector_engine/segment/index/field_index/field_index.h"

namespace quorva::segment {

std::string_view field_index_kind_name(FieldIndexKind kind) {
  switch (kind) {
    case FieldIndexKind::kIntegerNumeric:
      return "IntegerIndex";
    case FieldIndexKind::kDatetimeNumeric:
      return "DatetimeIndex";
    case FieldIndexKind::kIntegerMap:
      return "IntMapIndex";
    case FieldIndexKind::kKeywordMap:
      return "KeywordIndex";
    case FieldIndexKind::kFloatNumeric:
      return "FloatIndex";
    case FieldIndexKind::kGeo:
      return "GeoIndex";
    case FieldIndexKind::kFullText:
      return "FullTextIndex";
    case FieldIndexKind::kBoolean:
      return "BinaryIndex";
  }
  return "";
}

void FieldIndex::recreate() const {
  const DatabaseColumnWrapper& column = index_->column();
  column.remove_column_family();
  column.create_column_family_if_not_exists();
}

std::optional<int64_t> integer_value(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  const json::Number& n = v.as_number();
  if (!n.is_integer()) return std::nullopt;
  return n.as_i64();
}

std::optional<std::string> keyword_value(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  return v.as_string();
}

}  // namespace quorva::segment

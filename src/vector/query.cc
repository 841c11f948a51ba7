#include "vector/query.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/json/json.h"

namespace quorva::vector {

namespace {

// IEEE-754 total order of two floats: NaNs have fixed places at both ends.
std::strong_ordering total_order(float a, float b) {
  auto key = [](float f) {
    int32_t i = std::bit_cast<int32_t>(f);
    return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
  };
  return key(a) <=> key(b);
}

}  // namespace

std::strong_ordering operator<=>(const VectorSearchExpression::In& a,
                                 const VectorSearchExpression::In& b) {
  if (auto c = a.path <=> b.path; c != 0) return c;
  return std::lexicographical_compare_three_way(a.values.begin(), a.values.end(), b.values.begin(),
                                                b.values.end());
}

const value::FieldPath& VectorSearchExpression::path() const {
  return std::visit([](const auto& e) -> const value::FieldPath& { return e.path; }, v);
}

std::strong_ordering operator<=>(const VectorSearchExpression& a, const VectorSearchExpression& b) {
  if (a.v.index() != b.v.index()) return a.v.index() <=> b.v.index();
  if (const auto* ea = std::get_if<VectorSearchExpression::Eq>(&a.v)) {
    return *ea <=> std::get<VectorSearchExpression::Eq>(b.v);
  }
  return std::get<VectorSearchExpression::In>(a.v) <=> std::get<VectorSearchExpression::In>(b.v);
}

std::map<value::FieldPath, std::set<MaybeValue>> assemble_filter_map(
    const common::query::Expression& e) {
  using common::query::ExpressionKind;
  const auto invalid = [](std::string msg) {
    return errors::Error(
        errors::ErrorMetadata::bad_request("InvalidVectorSearchFilter", std::move(msg)));
  };
  if (e.kind() == ExpressionKind::Eq) {
    const value::FieldPath* field = e.left().field_path();
    if (field == nullptr || e.left().kind() != ExpressionKind::Field ||
        e.right().kind() != ExpressionKind::Literal) {
      throw invalid(
          "`q.eq` must take a field path as its first argument and a value as its second");
    }
    return {{*field, {e.right().literal_value().as_optional()}}};
  }
  if (e.kind() == ExpressionKind::Or) {
    std::map<value::FieldPath, std::set<MaybeValue>> out;
    for (const common::query::Expression& member : e.operands()) {
      for (auto& [field, values] : assemble_filter_map(member)) {
        out[field].insert(values.begin(), values.end());
      }
    }
    return out;
  }
  throw invalid("Filters should be a combination of `q.eq` and `q.or`.");
}

std::set<VectorSearchExpression> filter_expressions(const common::query::Expression& e) {
  std::set<VectorSearchExpression> out;
  for (auto& [field, values] : assemble_filter_map(e)) {
    if (values.size() == 1) {
      out.insert({VectorSearchExpression::Eq{field, *values.begin()}});
    } else {
      out.insert({VectorSearchExpression::In{field, std::move(values)}});
    }
  }
  return out;
}

common::types::IndexName InternalVectorSearch::printable_index_name() const {
  return index_name.map_table([this](const value::TabletId&) { return table_name; });
}

std::strong_ordering operator<=>(const VectorSearchQueryResult& a,
                                 const VectorSearchQueryResult& b) {
  if (auto c = total_order(a.score, b.score); c != 0) return c;
  if (auto c = a.id.bytes() <=> b.id.bytes(); c != 0) return c;
  return a.ts <=> b.ts;
}

void sort_descending(std::vector<VectorSearchQueryResult>& results) {
  std::stable_sort(results.begin(), results.end(),
                   [](const auto& a, const auto& b) { return (a <=> b) > 0; });
}

std::string PublicVectorSearchQueryResult::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("_id").string(id).key("_score");
  if (std::isfinite(score)) {
    w.number(static_cast<double>(score));
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

errors::Error vector_dimensions_mismatch_error(uint32_t received, uint32_t expected) {
  return errors::Error(errors::ErrorMetadata::bad_request(
      "VectorDimensionsMismatch",
      fmt::format("Expected a vector with dimensions {}, received {}.", expected, received)));
}

errors::Error incorrect_vector_filter_field_error(const common::types::IndexName& index,
                                                  const value::FieldPath& field) {
  return errors::Error(errors::ErrorMetadata::bad_request(
      "IncorrectVectorFilterField",
      fmt::format("Vector query against {} contains a filter on {} but that field isn't indexed "
                  "for filtering in `filterFields`.",
                  index.to_string(), field.to_string())));
}

}  // namespace quorva::vector

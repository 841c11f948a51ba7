#include "vector/query.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/json/json.h"
#include "common/component_refs/component_id_text.h"
#include "common/query_json/expression_json.h"
#include "value/json_text_serde.h"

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

VectorSearchJson VectorSearchJson::from_json(const json::Value& v) {
  VectorSearchJson out = value::from_json<VectorSearchJson>(v);
  // The vector is a list of 32-bit floats: keep exactly the values it can hold.
  for (double& x : out.vector) x = static_cast<double>(static_cast<float>(x));
  return out;
}

json::Value VectorSearchJson::to_json() const { return value::to_json(*this); }

void VectorSearchJson::insert_component_id(const common::components::ComponentId& component) {
  component_id = common::components::serialize_to_string(component);
}

VectorSearchRequest VectorSearchRequest::from_json(const json::Value& v) {
  return value::from_json<VectorSearchRequest>(v);
}

VectorSearchRequest VectorSearchRequest::from_body(std::string_view text) {
  return value::from_json_text<VectorSearchRequest>(text);
}

VectorSearch VectorSearch::try_from(const json::Value& query) {
  VectorSearchJson j = VectorSearchJson::from_json(query);
  common::types::IndexName name = common::types::IndexName::from_str(j.index_name);
  const common::components::ComponentId component =
      common::components::deserialize_from_string(j.component_id);
  std::set<VectorSearchExpression> expressions;
  if (j.expressions.has_value()) {
    expressions =
        filter_expressions(common::query_json::expression_from_json(std::move(*j.expressions)));
  }
  std::vector<float> vector(j.vector.begin(), j.vector.end());
  return VectorSearch{std::move(name), component, std::move(vector), j.limit,
                      std::move(expressions)};
}

InternalVectorSearch VectorSearch::resolve(const value::NamespacedTableMapping& mapping) && {
  const value::TableNamespace& ns = mapping.table_namespace();
  const bool matches = component_id.is_root()
                           ? ns.is_global()
                           : ns.component_id().has_value() && *ns.component_id() == component_id;
  if (!matches) {
    throw errors::Error(fmt::format("Component id {} does not match the table namespace {}",
                                    common::components::debug_string(component_id),
                                    ns.debug_string()));
  }
  const value::TabletId tablet = mapping.id(index_name.table()).tablet_id;
  InternalVectorSearch out{
      index_name.map_table([&](const value::TableName&) { return tablet; }), index_name.table(),
      std::move(vector), limit,
      std::vector<VectorSearchExpression>(expressions.begin(), expressions.end())};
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

PublicVectorSearchQueryResult PublicVectorSearchQueryResult::from(
    const VectorSearchQueryResult& hit, value::TableNumber table) {
  return {hit.score, value::DeveloperDocumentId(table, hit.id).encode()};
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

#pragma once
// A vector search as the index reads it: the query object an action hands over and its parsed
// form, the filter terms of a query, the resolved query that compilation takes, one hit and its
// public form, and the errors compilation raises.
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "common/components/component_id.h"
#include "common/query/expression.h"
#include "common/types/index_name.h"
#include "errors/error_metadata.h"
#include "sync_types/timestamp.h"
#include "value/field_name.h"
#include "value/internal_id.h"
#include "value/record.h"
#include "value/table_mapping.h"
#include "value/value.h"

namespace quorva::vector {

// A document value, or undefined (the field is absent).
using MaybeValue = std::optional<value::QuorvaValue>;

// One filter term: the field equals the value, or one of two or more values. Every `Eq` sorts
// before every `In`; then by field path, then by value (undefined first).
struct VectorSearchExpression {
  struct Eq {
    value::FieldPath path;
    MaybeValue value;
    friend bool operator==(const Eq&, const Eq&) = default;
    friend std::strong_ordering operator<=>(const Eq&, const Eq&) = default;
  };
  struct In {
    value::FieldPath path;
    std::set<MaybeValue> values;
    friend bool operator==(const In&, const In&) = default;
    friend std::strong_ordering operator<=>(const In& a, const In& b);
  };
  std::variant<Eq, In> v;

  const value::FieldPath& path() const;
  friend bool operator==(const VectorSearchExpression&, const VectorSearchExpression&) = default;
  friend std::strong_ordering operator<=>(const VectorSearchExpression& a,
                                          const VectorSearchExpression& b);
};

// The filter of a vector search as field -> the values it may equal: equalities of a field and a
// literal, combined by disjunctions. Others fail with BadRequest "InvalidVectorSearchFilter".
std::map<value::FieldPath, std::set<MaybeValue>> assemble_filter_map(
    const common::query::Expression& e);
// One `Eq` per field with one value, one `In` per field with more, in expression order.
std::set<VectorSearchExpression> filter_expressions(const common::query::Expression& e);

struct InternalVectorSearch;

// The query object of a vector search, as an action hands it over. Read from an object (keys
// matched exactly, others ignored, none twice) or an array of the five members in this order;
// written as an object of all five, absent members as null.
struct VectorSearchJson {
  // "<table>.<descriptor>".
  std::string index_name;
  // The component's text form; absent for the root component.
  std::optional<std::string> component_id;
  // Absent: the default of compilation.
  std::optional<uint32_t> limit;
  // Each element narrowed to a 32-bit float when read.
  std::vector<double> vector;
  // One filter expression in its JSON wire form.
  std::optional<json::Value> expressions;

  static constexpr std::string_view kRecordName = "VectorSearchJson";
  static constexpr auto record_fields() {
    using value::field;
    return std::tuple(field("indexName", &VectorSearchJson::index_name),
                      field("componentId", &VectorSearchJson::component_id),
                      field("limit", &VectorSearchJson::limit),
                      field("vector", &VectorSearchJson::vector),
                      field("expressions", &VectorSearchJson::expressions));
  }

  static VectorSearchJson from_json(const json::Value& v);
  json::Value to_json() const;
  // Names the calling component (the root gives null).
  void insert_component_id(const common::components::ComponentId& component);
};

// The body of the action callback that runs a vector search: {"query": <query object>}.
struct VectorSearchRequest {
  json::Value query;

  static constexpr std::string_view kRecordName = "VectorSearchRequest";
  static constexpr auto record_fields() {
    return std::tuple(value::field("query", &VectorSearchRequest::query));
  }

  static VectorSearchRequest from_json(const json::Value& v);
  // From a request body; failures name the path of the offending member.
  static VectorSearchRequest from_body(std::string_view text);
};

// A parsed query.
struct VectorSearch {
  common::types::IndexName index_name;
  common::components::ComponentId component_id = common::components::ComponentId::root();
  std::vector<float> vector;
  std::optional<uint32_t> limit;
  std::set<VectorSearchExpression> expressions;

  // Reads the query object, its index name, component and filter; the first failure is thrown.
  static VectorSearch try_from(const json::Value& query);
  // Against the mapping of the search's namespace. The root component needs the global namespace
  // and a child its own; a mismatch and a missing table are internal errors.
  InternalVectorSearch resolve(const value::NamespacedTableMapping& mapping) &&;
};

// A query resolved against the table mapping: the index over the table's tablet.
struct InternalVectorSearch {
  common::types::TabletIndexName index_name;
  // As the query gave it, for messages.
  value::TableName table_name;
  std::vector<float> vector;
  std::optional<uint32_t> limit;
  std::vector<VectorSearchExpression> expressions;

  // The index named over the table name.
  common::types::IndexName printable_index_name() const;
};

// One hit. Ordered by score (IEEE total order), then id bytes, then ts; result lists run from the
// greatest down.
struct VectorSearchQueryResult {
  float score = 0;
  value::InternalId id;
  sync_types::Timestamp ts = sync_types::Timestamp::min();

  friend bool operator==(const VectorSearchQueryResult& a, const VectorSearchQueryResult& b) {
    return (a <=> b) == 0;
  }
  friend std::strong_ordering operator<=>(const VectorSearchQueryResult& a,
                                          const VectorSearchQueryResult& b);
};

// Sorts best first (stable).
void sort_descending(std::vector<VectorSearchQueryResult>& results);

// A hit as the caller sees it.
struct PublicVectorSearchQueryResult {
  float score = 0;
  // The public document id's text.
  std::string id;
  // A hit of the table numbered `table`.
  static PublicVectorSearchQueryResult from(const VectorSearchQueryResult& hit,
                                            value::TableNumber table);
  // {"_id": <id>, "_score": <score widened to 64 bits, null when not finite>}
  std::string to_json() const;
};

// BadRequest "VectorDimensionsMismatch": "Expected a vector with dimensions {expected}, received
// {received}."
errors::Error vector_dimensions_mismatch_error(uint32_t received, uint32_t expected);
// BadRequest "IncorrectVectorFilterField".
errors::Error incorrect_vector_filter_field_error(const common::types::IndexName& index,
                                                  const value::FieldPath& field);

}  // namespace quorva::vector

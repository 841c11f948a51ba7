#include "vector_engine/segment/index/field_index/full_text_index/full_text_index.h"

#include <fmt/format.h>

#include <algorithm>

#include "vector_engine/segment/common/operation_error.h"
#include "vector_engine/segment/index/field_index/full_text_index/stored_document.h"
#include "vector_engine/segment/index/field_index/full_text_index/tokenizers.h"

namespace quorva::segment {

namespace {

std::string le32(PointOffsetType p) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(p >> (8 * i));
  return s;
}

const std::string* text_match(const FieldCondition& c) {
  if (!c.match || c.match->kind != Match::Kind::kText) return nullptr;
  return &c.match->text;
}

}  // namespace

ParsedTextQuery FullTextIndex::parse_query(std::string_view text) const {
  std::set<std::string> tokens;
  tokenize_query(text, params_, [&](std::string t) { tokens.insert(std::move(t)); });
  ParsedTextQuery query;
  query.reserve(tokens.size());
  for (const auto& t : tokens) query.push_back(inverted_.get_token(t));
  return query;
}

std::vector<TokenId> FullTextIndex::parse_document(std::string_view text) const {
  std::vector<TokenId> ids;
  tokenize_doc(text, params_, [&](std::string t) {
    if (auto id = inverted_.get_token(t)) ids.push_back(*id);
  });
  return ids;
}

void FullTextIndex::add_many(PointOffsetType id, const std::vector<std::string>& strings) {
  if (strings.empty()) return;
  if (!inverted_.is_appendable())
    throw OperationError::service_error("Can't add values to immutable text index");
  std::set<std::string> tokens;
  for (const auto& s : strings) {
    tokenize_doc(s, params_, [&](std::string t) { tokens.insert(std::move(t)); });
  }
  inverted_.index_document(id, inverted_.document_from_tokens(tokens));
  const auto bytes = serialize_document_tokens(tokens);
  column_.put(le32(id),
              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void FullTextIndex::add_point(PointOffsetType id, std::span<const json::Value* const> payload) {
  remove_point(id);
  add_many(id, collect_values<std::string>(payload, keyword_value));
}

void FullTextIndex::remove_point(PointOffsetType id) {
  if (inverted_.remove_document(id)) column_.remove(le32(id));
}

bool FullTextIndex::load() {
  if (!column_.has_column_family()) return false;
  std::vector<std::pair<PointOffsetType, std::set<std::string>>> documents;
  DatabaseColumnIterator it(column_.database(), column_.column_name());
  while (auto record = it.next()) {
    const auto& [key, value] = *record;
    if (key.size() < 4) {
      throw OperationError::service_error(fmt::format(
          "Corrupt record in column {}: a key shorter than 4 bytes", column_.column_name()));
    }
    PointOffsetType p = 0;
    for (int i = 3; i >= 0; --i) p = (p << 8) | static_cast<uint8_t>(key[i]);
    try {
      documents.emplace_back(p, deserialize_document(std::span<const uint8_t>(
                                    reinterpret_cast<const uint8_t*>(value.data()), value.size())));
    } catch (const StoredDocumentError& e) {
      throw OperationError::service_error(
          fmt::format("Failed to deserialize document: {} (column {}, point {})", e.what(),
                      column_.column_name(), p));
    }
  }
  inverted_.build(std::move(documents));
  return true;
}

PointIter FullTextIndex::filter(const FieldCondition& condition) const {
  const std::string* text = text_match(condition);
  if (text == nullptr) throw OperationError::service_error("failed to filter");
  return inverted_.filter(parse_query(*text));
}

CardinalityEstimation FullTextIndex::estimate_cardinality(const FieldCondition& condition) const {
  const std::string* text = text_match(condition);
  if (text == nullptr) throw OperationError::service_error("failed to estimate cardinality");
  return inverted_.estimate_cardinality(parse_query(*text), condition);
}

std::optional<bool> FullTextIndex::check_condition(const FieldCondition& condition,
                                                   const json::Value& value) const {
  const std::string* text = text_match(condition);
  if (text == nullptr) return std::nullopt;
  const ParsedTextQuery query = parse_query(*text);
  auto matches = [&](std::string_view t) {
    std::vector<TokenId> ids = parse_document(t);
    std::sort(ids.begin(), ids.end());
    for (const auto& q : query) {
      if (!q || !std::binary_search(ids.begin(), ids.end(), *q)) return false;
    }
    return true;
  };
  if (value.is_string()) return matches(value.as_string());
  if (!value.is_array()) return false;
  for (const auto& e : value.as_array()) {
    if (e.is_string() && matches(e.as_string())) return true;
  }
  return false;
}

PayloadIndexTelemetry FullTextIndex::get_telemetry_data() const {
  PayloadIndexTelemetry t;
  t.points_values_count = inverted_.points_count();
  t.points_count = inverted_.points_count();
  return t;
}

std::optional<PointChecker> FullTextIndex::match_checker(const Match& match) const {
  if (match.kind != Match::Kind::kText) return std::nullopt;
  return PointChecker([this, query = parse_query(match.text)](PointOffsetType p) {
    return inverted_.check_match(query, p);
  });
}

}  // namespace quorva::segment

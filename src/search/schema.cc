#include "search/schema.h"

#include <fmt/format.h>

#include <limits>
#include <string>

#include "common/query/search.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "metrics/reporting.h"
#include "metrics/timer.h"
#include "search/metrics.h"
#include "text_search/quorva_en.h"

namespace quorva::search {

namespace {

std::string search_field_name(const value::FieldPath& p) { return "user/search/" + p.to_string(); }
std::string filter_field_name(const value::FieldPath& p) { return "user/filter/" + p.to_string(); }

// The string at `path`, or null when the value is missing or of another kind.
const value::QuorvaString* string_at(const common::document::ResolvedDocument& doc,
                                     const value::FieldPath& path) {
  const value::QuorvaValue* v = doc.value().get_path(path);
  return v == nullptr ? nullptr : v->as_string();
}

std::vector<uint8_t> filter_bytes_at(const common::document::ResolvedDocument& doc,
                                     const value::FieldPath& path) {
  return common::query::search_value_to_bytes(doc.value().get_path(path));
}

}  // namespace

LumivarSearchIndexSchema LumivarSearchIndexSchema::make(
    const common::search_index::TextIndexSpec& spec) {
  LumivarSearchIndexSchema s(text_search::quorva_en(), spec.search_field);
  lumivar::SchemaBuilder b;
  s.internal_id_field_ = b.add_field(lumivar::FieldEntry::new_bytes(
      "internal_id", lumivar::BytesOptions{.indexed = false, .fieldnorms = false, .fast = true}));
  s.ts_field_ = b.add_field(lumivar::FieldEntry::new_u64(
      "ts", lumivar::NumericOptions{.fast = lumivar::Cardinality::kSingleValue}));
  s.creation_time_field_ = b.add_field(lumivar::FieldEntry::new_f64(
      "creation_time", lumivar::NumericOptions{.fast = lumivar::Cardinality::kSingleValue}));
  lumivar::TextFieldIndexing indexing;
  indexing.set_tokenizer(text_search::kQuorvaEnName)
      .set_index_option(lumivar::IndexRecordOption::kWithFreqsAndPositions)
      .set_fieldnorms(true);
  s.search_field_ = b.add_field(lumivar::FieldEntry::new_text(
      search_field_name(spec.search_field), lumivar::TextOptions{}.set_indexing_options(indexing)));
  for (const value::FieldPath& p : spec.filter_fields) {
    s.filter_fields_.emplace(p, b.add_field(lumivar::FieldEntry::new_bytes(
                                    filter_field_name(p), lumivar::BytesOptions{.indexed = true})));
  }
  s.schema_ = b.build();
  return s;
}

LumivarSearchIndexSchema LumivarSearchIndexSchema::new_for_index(
    const common::bootstrap_model::IndexConfig& config,
    const common::types::IndexName& index_name) {
  const auto* text = std::get_if<common::bootstrap_model::IndexConfig::Text>(&config.v);
  if (text == nullptr) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "IndexNotASearchIndexError",
        fmt::format("Index {} is not a search index", index_name.display())));
  }
  return make(text->spec);
}

std::vector<DocumentTerm> LumivarSearchIndexSchema::index_into_terms(
    const common::document::ResolvedDocument& doc) const {
  metrics::Timer timer(*SEARCH_INDEX_INTO_TERMS_SECONDS);
  std::vector<DocumentTerm> terms;
  if (const value::QuorvaString* text = string_at(doc, search_field_path_)) {
    auto stream = analyzer_.token_stream(text->as_str());
    while (const lumivar::Token* t = stream->next()) {
      metrics::log_distribution(*SEARCH_TERM_TEXT_BYTES, static_cast<double>(t->text.size()));
      if (t->position > std::numeric_limits<FieldPosition>::max()) {
        throw errors::Error("out of range integral type conversion attempted");
      }
      terms.push_back(
          DocumentTerm{DocumentTerm::Search{lumivar::Term::from_field_text(search_field_, t->text),
                                            static_cast<FieldPosition>(t->position)}});
    }
  }
  for (const auto& [path, field] : filter_fields_) {
    const std::vector<uint8_t> bytes = filter_bytes_at(doc, path);
    metrics::log_distribution(*SEARCH_TERM_FILTER_BYTES, static_cast<double>(bytes.size()));
    terms.push_back(
        DocumentTerm{DocumentTerm::Filter{lumivar::Term::from_field_bytes(field, bytes)}});
  }
  return terms;
}

lumivar::Document LumivarSearchIndexSchema::index_into_lumivar_document(
    const common::document::ResolvedDocument& doc, sync_types::Timestamp ts) const {
  metrics::Timer timer(*SEARCH_INDEX_INTO_LUMIVAR_DOCUMENT_SECONDS);
  lumivar::Document d;
  const auto& id = doc.id().developer_id.internal_id().bytes();
  d.add_bytes(internal_id_field_, std::vector<uint8_t>(id.begin(), id.end()));
  d.add_u64(ts_field_, ts.nanos());
  d.add_f64(creation_time_field_, doc.creation_time().value());
  if (const value::QuorvaString* text = string_at(doc, search_field_path_)) {
    d.add_text(search_field_, std::string(text->as_str()));
  }
  for (const auto& [path, field] : filter_fields_) d.add_bytes(field, filter_bytes_at(doc, path));
  return d;
}

std::pair<uint64_t, std::map<value::FieldPath, uint64_t>>
LumivarSearchIndexSchema::document_lengths(const lumivar::Document& document) const {
  uint64_t search_len = 0;
  if (const lumivar::Value* v = document.get_first(search_field_)) {
    if (const auto* s = std::get_if<std::string>(v)) search_len = s->size();
  }
  std::map<value::FieldPath, uint64_t> filters;
  for (const auto& [path, field] : filter_fields_) {
    if (const lumivar::Value* v = document.get_first(field)) {
      if (const auto* b = std::get_if<lumivar::Bytes>(v)) filters.emplace(path, b->bytes.size());
    }
  }
  return {search_len, std::move(filters)};
}

uint64_t LumivarSearchIndexSchema::estimate_size(
    const common::document::ResolvedDocument& doc) const {
  uint64_t size = 0;
  if (const value::QuorvaString* text = string_at(doc, search_field_path_)) {
    size += text->as_str().size();
  }
  for (const auto& [path, field] : filter_fields_) size += filter_bytes_at(doc, path).size();
  return size;
}

}  // namespace quorva::search

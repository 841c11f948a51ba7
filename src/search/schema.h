#pragma once
// The engine schema of one text index and the three ways a document is turned into what the index
// holds: terms with positions (the memory index), an engine document (disk segments) and size
// figures. Field layout, in order: "internal_id" (bytes, fast), "ts" (u64, fast), "creation_time"
// (f64, fast), "user/search/<path>" (text with positions and norms, analyzer `quorva_en`), then
// one "user/filter/<path>" (bytes, indexed only) per filter field in ascending path order.
#include <cstdint>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "common/bootstrap_model/index_config.h"
#include "common/document/resolved_document.h"
#include "common/search_index/text_index.h"
#include "common/types/index_name.h"
#include "lumivar/schema/document.h"
#include "lumivar/schema/schema.h"
#include "lumivar/schema/term.h"
#include "lumivar/tokenizer/text_analyzer.h"
#include "sync_types/timestamp.h"
#include "value/field_name.h"

namespace quorva::search {

using FieldPosition = uint32_t;

// One occurrence of a token of the search field, or the value of one filter field.
struct DocumentTerm {
  struct Search {
    lumivar::Term term;
    FieldPosition position = 0;
    friend bool operator==(const Search&, const Search&) = default;
  };
  struct Filter {
    lumivar::Term term;
    friend bool operator==(const Filter&, const Filter&) = default;
  };
  std::variant<Search, Filter> v;

  const lumivar::Term& term() const {
    return std::visit([](const auto& t) -> const lumivar::Term& { return t.term; }, v);
  }
  const Search* as_search() const { return std::get_if<Search>(&v); }
  friend bool operator==(const DocumentTerm&, const DocumentTerm&) = default;
};

class LumivarSearchIndexSchema {
 public:
  static LumivarSearchIndexSchema make(const common::search_index::TextIndexSpec& spec);
  // BadRequest "IndexNotASearchIndexError" unless `config` is a text index config.
  static LumivarSearchIndexSchema new_for_index(const common::bootstrap_model::IndexConfig& config,
                                                const common::types::IndexName& index_name);

  // Search terms in token order (one per occurrence), then one filter term per filter field.
  std::vector<DocumentTerm> index_into_terms(const common::document::ResolvedDocument& doc) const;
  lumivar::Document index_into_lumivar_document(const common::document::ResolvedDocument& doc,
                                                sync_types::Timestamp ts) const;
  // The search text's byte length (0 without one) and each filter field's value length.
  std::pair<uint64_t, std::map<value::FieldPath, uint64_t>> document_lengths(
      const lumivar::Document& document) const;
  // Bytes the document adds to the index: the search text plus every filter value.
  uint64_t estimate_size(const common::document::ResolvedDocument& doc) const;

  const lumivar::TextAnalyzer& analyzer() const { return analyzer_; }
  const value::FieldPath& search_field_path() const { return search_field_path_; }
  const lumivar::Schema& schema() const { return schema_; }
  const std::map<value::FieldPath, lumivar::Field>& filter_fields() const { return filter_fields_; }
  lumivar::Field internal_id_field() const { return internal_id_field_; }
  lumivar::Field ts_field() const { return ts_field_; }
  lumivar::Field creation_time_field() const { return creation_time_field_; }
  lumivar::Field search_field() const { return search_field_; }

 private:
  LumivarSearchIndexSchema(lumivar::TextAnalyzer analyzer, value::FieldPath search_field_path)
      : analyzer_(std::move(analyzer)), search_field_path_(std::move(search_field_path)) {}

  lumivar::TextAnalyzer analyzer_;
  value::FieldPath search_field_path_;
  lumivar::Schema schema_;
  std::map<value::FieldPath, lumivar::Field> filter_fields_;
  lumivar::Field internal_id_field_;
  lumivar::Field ts_field_;
  lumivar::Field creation_time_field_;
  lumivar::Field search_field_;
};

}  // namespace quorva::search

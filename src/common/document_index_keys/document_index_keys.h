#pragma once
// The changes one document write makes to the indexes of its table, as the write log records them
// at commit and the subscription manager and index cache match them:
// - `DatabaseIndexWrite`: the document's encoded key in one database index before and after the
//   write (at least one present), the written document packed (absent on delete) and its id;
// - `TextIndexWrite`: what the document contributed to one text index before and after the write
//   (`SearchIndexKeyValue`: the search field, the filter values, the search field's tokens);
// - `IndexUpdate`: the per-index result the index registry computes from a document's old and new
//   revisions, from which those records are made.
//
// Heap sizes are computed from stored counts, so the write log can account for every write
// without walking strings. Sums are checked; an overflow is a broken invariant.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "common/document/packed_document.h"
#include "common/index/index_key.h"
#include "common/query/query.h"
#include "value/compact_string.h"
#include "value/document_id.h"
#include "value/field_name.h"
#include "value/heap_size.h"

namespace quorva::common::document_index_keys {

// The distinct tokens of one string value (in no particular order), with the heap bytes they own
// (0 for a token kept inline) summed once when the set is built.
class SearchValueTokens {
 public:
  SearchValueTokens() = default;
  // The members of a set of tokens (any range of distinct string-like tokens).
  template <typename Set>
  static SearchValueTokens from_set(const Set& tokens) {
    std::vector<value::CompactString> list;
    list.reserve(std::size(tokens));
    for (const auto& t : tokens) list.emplace_back(std::string_view(t));
    return SearchValueTokens(std::move(list));
  }

  const std::vector<value::CompactString>& tokens() const noexcept { return tokens_; }
  uint64_t heap_size() const noexcept { return heap_size_; }

  // Every token and every prefix of every token (cut only at UTF-8 character boundaries, at
  // least one character long), each once. The views borrow from this set's tokens.
  std::unordered_set<std::string_view> calculate_prefixes() const;

  // With `prefix` false, `f(token)` once per token in list order; with `prefix` true, once per
  // member of `calculate_prefixes`.
  template <typename F>
  void for_each_token(bool prefix, F&& f) const {
    if (!prefix) {
      for (const value::CompactString& t : tokens_) f(t.view());
      return;
    }
    for (std::string_view t : calculate_prefixes()) f(t);
  }

  friend bool operator==(const SearchValueTokens& a, const SearchValueTokens& b);

 private:
  explicit SearchValueTokens(std::vector<value::CompactString> tokens);

  std::vector<value::CompactString> tokens_;
  uint64_t heap_size_ = 0;
};

// One document's contribution to one text index.
class SearchIndexKeyValue {
 public:
  using FilterValues = std::map<value::FieldPath, query::FilterValue>;

  SearchIndexKeyValue(value::FieldPath search_field, FilterValues filter_values,
                      std::optional<SearchValueTokens> search_field_value);

  const value::FieldPath& search_field() const noexcept { return search_field_; }
  const FilterValues& filter_values() const noexcept { return filter_values_; }
  // Present when the document's value at the search field is a string.
  const std::optional<SearchValueTokens>& search_field_value() const noexcept {
    return search_field_value_;
  }

  // The search path's storage and names, the filter map (its running count plus the node
  // estimate), and the tokens' list storage plus their heap bytes when present.
  uint64_t heap_size() const;

  friend bool operator==(const SearchIndexKeyValue& a, const SearchIndexKeyValue& b) {
    return a.search_field_ == b.search_field_ && a.filter_values_ == b.filter_values_ &&
           a.search_field_value_ == b.search_field_value_;
  }

 private:
  value::FieldPath search_field_;
  FilterValues filter_values_;
  // The heap bytes of the filter map's keys and values, counted as entries are added.
  uint64_t filter_values_heap_ = 0;
  std::optional<SearchValueTokens> search_field_value_;
};

struct DatabaseIndexWrite {
  std::optional<index::IndexKeyBytes> old_key;  // absent: the document did not exist before
  std::optional<index::IndexKeyBytes> new_key;  // absent: the write deletes the document
  std::optional<document::PackedDocument> new_document;  // absent on delete
  value::ResolvedDocumentId id;

  // The capacities of the two keys plus the packed document's byte length.
  uint64_t heap_size() const;

  friend bool operator==(const DatabaseIndexWrite&, const DatabaseIndexWrite&) = default;
};

struct TextIndexWrite {
  std::optional<SearchIndexKeyValue> old_value;
  std::optional<SearchIndexKeyValue> new_value;
  value::ResolvedDocumentId id;

  // The two values' heap sizes (0 for an absent one).
  uint64_t heap_size() const;

  friend bool operator==(const TextIndexWrite&, const TextIndexWrite&) = default;
};

// The change of one write to one index, as the index registry computes it.
struct IndexUpdate {
  struct Database {
    std::optional<index::IndexKeyBytes> old_key;
    std::optional<index::IndexKeyBytes> new_key;
    friend bool operator==(const Database&, const Database&) = default;
  };
  struct Search {
    std::optional<SearchIndexKeyValue> old_value;
    std::optional<SearchIndexKeyValue> new_value;
    friend bool operator==(const Search&, const Search&) = default;
  };

  std::variant<Database, Search> change;
  std::optional<document::PackedDocument> new_document;

  friend bool operator==(const IndexUpdate&, const IndexUpdate&) = default;
};

}  // namespace quorva::common::document_index_keys

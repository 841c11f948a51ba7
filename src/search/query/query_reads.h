#pragma once
// What a text search read from one text index, so that later writes can be tested against it:
// the query tokens by field (exact or prefix) and the filter values it required. Terms here are
// token texts as the analyzer gives them, not engine term bytes.
//
// `TextSearchSubscriptions` keeps the same reads for every live subscription, keyed by index, in
// token tries per field and prefix flag, so that a written index entry finds the subscribers it
// may touch with one lookup per written token (or per written prefix for prefix tokens).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/document/packed_document.h"
#include "common/document_index_keys/document_index_keys.h"
#include "common/query/search.h"
#include "common/types/index_name.h"
#include "search/memory_index/art.h"
#include "value/field_name.h"
#include "value/heap_size.h"

namespace quorva::search {

struct TextQueryTerm {
  bool prefix = false;
  std::string text;
  friend auto operator<=>(const TextQueryTerm&, const TextQueryTerm&) = default;
};

struct TextQueryTermRead {
  value::FieldPath field_path;
  TextQueryTerm term;
  uint64_t heap_size() const;
  friend bool operator==(const TextQueryTermRead&, const TextQueryTermRead&) = default;
};

struct FilterConditionRead {
  value::FieldPath field_path;
  common::query::FilterValue filter_value;
  uint64_t heap_size() const;
  friend bool operator==(const FilterConditionRead&, const FilterConditionRead&) = default;
};

// Token text -> per-key counts, in a radix tree. In read sets the key carries nothing
// (`std::monostate`), in subscriptions it is the subscriber id.
template <typename Key>
using TokenTrie = Art<std::map<Key, uint64_t>>;
// Prefix flag (false first) -> trie.
template <typename Key>
using Tries = std::map<bool, TokenTrie<Key>>;
template <typename Key>
using SearchTermTries = std::map<value::FieldPath, Tries<Key>>;

using ReadSetKey = std::monostate;
using SubscriberId = uint64_t;

// Records `reads` in read-set tries: one count per read of each token.
void extend_tries(SearchTermTries<ReadSetKey>& tries, const std::vector<TextQueryTermRead>& reads);

class QueryReads {
 public:
  QueryReads() = default;
  QueryReads(value::WithHeapSize<std::vector<TextQueryTermRead>> text_queries,
             value::WithHeapSize<std::vector<FilterConditionRead>> filter_conditions);

  // Whether the document version could be part of the search's result.
  bool overlaps_document(const common::document::PackedDocument& document) const;
  // The same question for a written index entry.
  bool overlaps_search_index_key_value(
      const common::document_index_keys::SearchIndexKeyValue& kv) const;
  // Adds the other record's reads to this one.
  void merge(QueryReads other);

  const value::WithHeapSize<std::vector<TextQueryTermRead>>& text_queries() const {
    return text_queries_;
  }
  const value::WithHeapSize<std::vector<FilterConditionRead>>& filter_conditions() const {
    return filter_conditions_;
  }
  const SearchTermTries<ReadSetKey>& search_term_tries() const { return search_term_tries_; }
  uint64_t heap_size() const;

  friend bool operator==(const QueryReads& a, const QueryReads& b) {
    return *a.text_queries_ == *b.text_queries_ && *a.filter_conditions_ == *b.filter_conditions_;
  }

 private:
  value::WithHeapSize<std::vector<TextQueryTermRead>> text_queries_;
  value::WithHeapSize<std::vector<FilterConditionRead>> filter_conditions_;
  SearchTermTries<ReadSetKey> search_term_tries_;
};

// The filter conditions of one field path over every subscriber of an index.
struct FilterConditionsOfPath {
  uint64_t count = 0;  // conditions on the path
  // Value -> subscriber -> how many of its conditions ask for that value.
  std::map<common::query::FilterValue, std::map<SubscriberId, uint64_t>> by_value;
};

// The subscriptions on one text index.
struct TextSearchSubscription {
  SearchTermTries<SubscriberId> search_term_tries;
  // Every registered subscriber has an entry, possibly empty.
  std::map<SubscriberId, std::vector<FilterConditionRead>> filter_conditions;
  // The same conditions by path and value, so that a write finds the subscribers its filter
  // values meet with one lookup per path instead of a walk over every subscriber.
  std::map<value::FieldPath, FilterConditionsOfPath> filter_index;
};

class TextSearchSubscriptions {
 public:
  using IndexName = common::types::TabletIndexName;
  using Notify = std::function<void(SubscriberId)>;

  void insert(SubscriberId id, const IndexName& index, const QueryReads& reads);
  // `reads` must be exactly those inserted for `id` on `index`; anything else is fatal.
  void remove(SubscriberId id, const IndexName& index, const QueryReads& reads);
  const TextSearchSubscription* get(const IndexName& index) const;
  // The number of (index, subscriber) registrations.
  uint64_t filter_len() const;

  // Every subscriber with a recorded token that the written tokens match (ascending ids per hit).
  static void add_fuzzy_matches(const TextSearchSubscription& subscription,
                                const common::document_index_keys::SearchIndexKeyValue& kv,
                                const Notify& notify);
  // Every subscriber, once per filter condition that the written filter values meet.
  static void add_filter_conditions_matches(
      const TextSearchSubscription& subscription,
      const common::document_index_keys::SearchIndexKeyValue& kv, const Notify& notify);

 private:
  std::map<IndexName, TextSearchSubscription> subscriptions_;
};

}  // namespace quorva::search

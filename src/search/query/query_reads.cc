#include "search/query/query_reads.h"

#include <fmt/format.h>

#include <limits>

#include "base/error/panic.h"
#include "common/tracing/span.h"
#include "metrics/reporting.h"
#include "metrics/timer.h"
#include "search/metrics.h"
#include "text_search/quorva_en.h"

namespace quorva::search {

namespace {

using common::document_index_keys::SearchIndexKeyValue;
using common::document_index_keys::SearchValueTokens;

uint64_t checked_add(uint64_t a, uint64_t b) {
  QUORVA_CHECK(a <= std::numeric_limits<uint64_t>::max() - b, "attempt to add with overflow");
  return a + b;
}

// Calls `hit(map)` for every trie entry that a written token matches under the prefix flag.
template <typename Key, typename F>
void match_tokens(const SearchValueTokens& tokens, bool prefix, const TokenTrie<Key>& trie,
                  F&& hit) {
  if (trie.empty()) return;
  tokens.for_each_token(prefix, [&](std::string_view t) {
    if (const auto* counts = trie.get(t)) hit(*counts);
  });
}

template <typename Key>
bool tries_overlap(const Tries<Key>& tries, const SearchValueTokens& tokens) {
  for (const auto& [prefix, trie] : tries) {
    bool found = false;
    match_tokens(tokens, prefix, trie, [&](const auto&) { found = true; });
    if (found) return true;
  }
  return false;
}

// Adds one read of `token` by `key`.
template <typename Key>
void add_read(TokenTrie<Key>& trie, std::string_view token, const Key& key) {
  if (auto* counts = trie.get_mut(token)) {
    uint64_t& count = (*counts)[key];
    count = checked_add(count, 1);
  } else {
    trie.insert(token, std::map<Key, uint64_t>{{key, 1}});
  }
}

}  // namespace

uint64_t TextQueryTermRead::heap_size() const {
  return checked_add(field_path.heap_size(), value::heap_size_of(term.text));
}

uint64_t FilterConditionRead::heap_size() const {
  uint64_t size = checked_add(24 * field_path.fields().capacity(), field_path.heap_size());
  return checked_add(size, filter_value.bytes().size());
}

void extend_tries(SearchTermTries<ReadSetKey>& tries, const std::vector<TextQueryTermRead>& reads) {
  for (const TextQueryTermRead& r : reads) {
    add_read(tries[r.field_path][r.term.prefix], r.term.text, ReadSetKey{});
  }
}

QueryReads::QueryReads(value::WithHeapSize<std::vector<TextQueryTermRead>> text_queries,
                       value::WithHeapSize<std::vector<FilterConditionRead>> filter_conditions)
    : text_queries_(std::move(text_queries)), filter_conditions_(std::move(filter_conditions)) {
  extend_tries(search_term_tries_, *text_queries_);
}

bool QueryReads::overlaps_document(const common::document::PackedDocument& document) const {
  auto span = common::tracing::Span::enter_with_local_parent(
      "search::query::QueryReads::overlaps_document");
  metrics::Timer timer(*SEARCH_QUERY_READS_OVERLAPS_SECONDS);
  for (const FilterConditionRead& c : *filter_conditions_) {
    std::optional<value::QuorvaValue> v = document.value().get_path(c.field_path);
    if (common::query::FilterValue::from_search_value(v ? &*v : nullptr) != c.filter_value) {
      return false;
    }
  }
  bool result = text_queries_.empty();
  if (!result) {
    auto tries_span = common::tracing::Span::enter_with_local_parent(
        "search::query::SearchTermTries<_>::overlaps_document");
    for (const auto& [path, tries] : search_term_tries_) {
      std::optional<value::QuorvaValue> v = document.value().get_path(path);
      const value::QuorvaString* s = v ? v->as_string() : nullptr;
      if (s == nullptr) continue;
      if (tries_overlap(tries, text_search::tokenize(std::string(s->as_str())))) {
        result = true;
        break;
      }
    }
  }
  log_query_reads_outcome(result);
  return result;
}

bool QueryReads::overlaps_search_index_key_value(const SearchIndexKeyValue& kv) const {
  auto span = common::tracing::Span::enter_with_local_parent(
      "search::query::QueryReads::overlaps_search_index_key_value");
  metrics::Timer timer(*SEARCH_QUERY_READS_OVERLAPS_SEARCH_VALUE_SECONDS);
  for (const FilterConditionRead& c : *filter_conditions_) {
    auto it = kv.filter_values().find(c.field_path);
    if (it == kv.filter_values().end()) {
      log_missing_filter_value();
      return false;
    }
    if (it->second != c.filter_value) return false;
  }
  bool result = text_queries_.empty();
  if (!result && kv.search_field_value().has_value()) {
    auto tries_span = common::tracing::Span::enter_with_local_parent(
        "search::query::SearchTermTries<_>::overlaps_index_key_value");
    auto it = search_term_tries_.find(kv.search_field());
    result = it != search_term_tries_.end() && tries_overlap(it->second, *kv.search_field_value());
  }
  log_query_reads_outcome(result);
  return result;
}

void QueryReads::merge(QueryReads other) {
  extend_tries(search_term_tries_, *other.text_queries_);
  text_queries_.extend(std::move(other.text_queries_));
  filter_conditions_.extend(std::move(other.filter_conditions_));
}

uint64_t QueryReads::heap_size() const {
  return checked_add(text_queries_.elements_heap_size(), filter_conditions_.elements_heap_size());
}

void TextSearchSubscriptions::insert(SubscriberId id, const IndexName& index,
                                     const QueryReads& reads) {
  TextSearchSubscription& sub = subscriptions_[index];
  std::vector<FilterConditionRead>& filters = sub.filter_conditions[id];
  filters.insert(filters.end(), reads.filter_conditions().begin(), reads.filter_conditions().end());
  for (const FilterConditionRead& c : reads.filter_conditions()) {
    FilterConditionsOfPath& of_path = sub.filter_index[c.field_path];
    of_path.count = checked_add(of_path.count, 1);
    uint64_t& n = of_path.by_value[c.filter_value][id];
    n = checked_add(n, 1);
  }
  for (const TextQueryTermRead& r : reads.text_queries()) {
    add_read(sub.search_term_tries[r.field_path][r.term.prefix], r.term.text, id);
  }
}

void TextSearchSubscriptions::remove(SubscriberId id, const IndexName& index,
                                     const QueryReads& reads) {
  auto sub_it = subscriptions_.find(index);
  if (sub_it == subscriptions_.end()) {
    QUORVA_PANIC(fmt::format("Missing subscription for {}", index.debug_string()));
  }
  TextSearchSubscription& sub = sub_it->second;
  auto filters_it = sub.filter_conditions.find(id);
  QUORVA_CHECK(filters_it != sub.filter_conditions.end(),
               "assertion failed: subscription.filter_conditions.remove(&id).is_some()");
  for (const FilterConditionRead& c : filters_it->second) {
    auto path_it = sub.filter_index.find(c.field_path);
    QUORVA_CHECK(path_it != sub.filter_index.end(), "filter index lacks a condition's path");
    auto value_it = path_it->second.by_value.find(c.filter_value);
    QUORVA_CHECK(value_it != path_it->second.by_value.end(),
                 "filter index lacks a condition's value");
    auto count_it = value_it->second.find(id);
    QUORVA_CHECK(count_it != value_it->second.end() && count_it->second > 0,
                 "filter index lacks a subscriber's condition");
    if (--count_it->second == 0) value_it->second.erase(count_it);
    if (value_it->second.empty()) path_it->second.by_value.erase(value_it);
    if (--path_it->second.count == 0) sub.filter_index.erase(path_it);
  }
  sub.filter_conditions.erase(filters_it);
  for (const TextQueryTermRead& r : reads.text_queries()) {
    auto tries_it = sub.search_term_tries.find(r.field_path);
    if (tries_it == sub.search_term_tries.end()) {
      QUORVA_PANIC(fmt::format("Missing tries for {}", r.field_path.to_string()));
    }
    auto trie_it = tries_it->second.find(r.term.prefix);
    if (trie_it == tries_it->second.end()) {
      QUORVA_PANIC(fmt::format("Missing trie for prefix={}", r.term.prefix));
    }
    auto* counts = trie_it->second.get_mut(r.term.text);
    if (counts == nullptr) {
      QUORVA_PANIC(fmt::format("Missing values for token of length {}", r.term.text.size()));
    }
    auto count_it = counts->find(id);
    if (count_it == counts->end()) QUORVA_PANIC("Missing count for value!");
    QUORVA_CHECK(count_it->second > 0, "Can't remove more values than were added");
    if (--count_it->second == 0) {
      counts->erase(count_it);
      if (counts->empty()) trie_it->second.remove(r.term.text);
    }
  }
  if (sub.search_term_tries.empty() && sub.filter_conditions.empty()) {
    subscriptions_.erase(sub_it);
  }
}

const TextSearchSubscription* TextSearchSubscriptions::get(const IndexName& index) const {
  auto it = subscriptions_.find(index);
  return it == subscriptions_.end() ? nullptr : &it->second;
}

uint64_t TextSearchSubscriptions::filter_len() const {
  uint64_t n = 0;
  for (const auto& [name, sub] : subscriptions_) n += sub.filter_conditions.size();
  return n;
}

void TextSearchSubscriptions::add_fuzzy_matches(const TextSearchSubscription& subscription,
                                                const SearchIndexKeyValue& kv,
                                                const Notify& notify) {
  if (!kv.search_field_value().has_value()) return;
  auto it = subscription.search_term_tries.find(kv.search_field());
  if (it == subscription.search_term_tries.end()) return;
  for (const auto& [prefix, trie] : it->second) {
    match_tokens(*kv.search_field_value(), prefix, trie, [&](const auto& subscribers) {
      for (const auto& [id, count] : subscribers) notify(id);
    });
  }
}

void TextSearchSubscriptions::add_filter_conditions_matches(
    const TextSearchSubscription& subscription, const SearchIndexKeyValue& kv,
    const Notify& notify) {
  if (subscription.filter_conditions.empty()) return;
  const auto& values = kv.filter_values();
  // Per path: every condition on a path the write lacks counts as a missing value (so a write
  // without filter values counts every condition); the subscribers asking for the written value
  // are notified once per such condition.
  for (const auto& [path, of_path] : subscription.filter_index) {
    auto it = values.find(path);
    if (it == values.end()) {
      log_missing_filter_value(of_path.count);
      continue;
    }
    auto matched = of_path.by_value.find(it->second);
    if (matched == of_path.by_value.end()) continue;
    for (const auto& [id, n] : matched->second) {
      for (uint64_t k = 0; k < n; ++k) {
        log_query_reads_outcome(true);
        notify(id);
      }
    }
  }
}

}  // namespace quorva::search

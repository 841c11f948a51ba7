#include "common/document_index_keys/document_index_keys.h"

#include <algorithm>

namespace quorva::common::document_index_keys {

using value::heap_detail::add;
using value::heap_detail::mul;

SearchValueTokens::SearchValueTokens(std::vector<value::CompactString> tokens)
    : tokens_(std::move(tokens)) {
  tokens_.shrink_to_fit();
  for (const value::CompactString& t : tokens_) heap_size_ = add(heap_size_, t.heap_size());
}

std::unordered_set<std::string_view> SearchValueTokens::calculate_prefixes() const {
  std::unordered_set<std::string_view> out;
  for (const value::CompactString& token : tokens_) {
    std::string_view t = token.view();
    // Already there as an earlier token's prefix: so are all of its own prefixes.
    if (!out.insert(t).second) continue;
    // Every cut that starts a character (not a UTF-8 continuation byte) ends a prefix; the first
    // byte always starts one, so each prefix holds at least one character.
    for (size_t end = 1; end < t.size(); ++end) {
      if ((static_cast<uint8_t>(t[end]) & 0xC0) != 0x80) out.insert(t.substr(0, end));
    }
  }
  return out;
}

bool operator==(const SearchValueTokens& a, const SearchValueTokens& b) {
  if (a.tokens_.size() != b.tokens_.size()) return false;
  for (size_t i = 0; i < a.tokens_.size(); ++i) {
    if (a.tokens_[i].view() != b.tokens_[i].view()) return false;
  }
  return true;
}

namespace {

uint64_t filter_value_heap_size(const query::FilterValue& v) { return v.bytes().size(); }

}  // namespace

SearchIndexKeyValue::SearchIndexKeyValue(value::FieldPath search_field, FilterValues filter_values,
                                         std::optional<SearchValueTokens> search_field_value)
    : search_field_(std::move(search_field)),
      filter_values_(std::move(filter_values)),
      search_field_value_(std::move(search_field_value)) {
  for (const auto& [path, v] : filter_values_) {
    filter_values_heap_ =
        add(filter_values_heap_, add(path.heap_size(), filter_value_heap_size(v)));
  }
}

uint64_t SearchIndexKeyValue::heap_size() const {
  uint64_t total = search_field_.heap_size();
  using Entry = FilterValues::value_type;
  total = add(total, value::btree_node_estimate(
                         filter_values_.size(),
                         value::btree_leaf_size<Entry::first_type, Entry::second_type>(),
                         value::btree_internal_size<Entry::first_type, Entry::second_type>()));
  total = add(total, filter_values_heap_);
  if (search_field_value_) {
    const SearchValueTokens& tokens = *search_field_value_;
    total = add(total, mul(tokens.tokens().size(), sizeof(value::CompactString)));
    total = add(total, tokens.heap_size());
  }
  return total;
}

uint64_t DatabaseIndexWrite::heap_size() const {
  uint64_t total = 0;
  if (old_key) total = add(total, old_key->bytes().capacity());
  if (new_key) total = add(total, new_key->bytes().capacity());
  if (new_document) total = add(total, new_document->packed_len());
  return total;
}

uint64_t TextIndexWrite::heap_size() const {
  uint64_t total = 0;
  if (old_value) total = add(total, old_value->heap_size());
  if (new_value) total = add(total, new_value->heap_size());
  return total;
}

}  // namespace quorva::common::document_index_keys

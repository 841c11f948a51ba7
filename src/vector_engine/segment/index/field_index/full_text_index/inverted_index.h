#pragma once
// The inverted index of the full-text index: a vocabulary of tokens with dense ids (given in
// order of first appearance, never taken back), one posting list per token id and each point's
// document (its ascending token ids).
//
// The mutable form keeps plain posting lists and the documents. The immutable form is built once
// at load: block-packed posting lists and, per point, only the number of its tokens; removing a
// point only drops that count, and every query skips points without one.
#include <absl/container/flat_hash_map.h>

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "vector_engine/segment/index/field_index/field_index.h"
#include "vector_engine/segment/index/field_index/full_text_index/posting_list.h"

namespace quorva::segment {

using TokenId = uint32_t;
// The ascending ids of a point's tokens.
using TokenDocument = std::vector<TokenId>;
// The distinct query tokens, each its id or none when the vocabulary does not know it.
using ParsedTextQuery = std::vector<std::optional<TokenId>>;

struct MutableInvertedIndex {
  std::vector<std::optional<PostingList>> postings;
  std::vector<std::optional<TokenDocument>> documents;
  size_t points_count = 0;
};

struct ImmutableInvertedIndex {
  std::vector<std::optional<CompressedPostingList>> postings;
  std::vector<std::optional<uint32_t>> token_counts;
  size_t points_count = 0;
};

class InvertedIndex {
 public:
  explicit InvertedIndex(bool appendable);

  bool is_appendable() const { return std::holds_alternative<Mutable>(v_); }
  // Ids for the tokens, new tokens joining the vocabulary; sorted ascending.
  TokenDocument document_from_tokens(const std::set<std::string>& tokens);
  // Refused by the immutable form ("Can't add values to immutable text index").
  void index_document(PointOffsetType id, TokenDocument document);
  // Whether the point had a document.
  bool remove_document(PointOffsetType id);
  std::optional<TokenId> get_token(std::string_view token) const;
  bool check_match(const ParsedTextQuery& query, PointOffsetType id) const;
  // A query without tokens gives every point with a document.
  // The sequence borrows the index.
  PointIter filter(const ParsedTextQuery& query) const;
  // min, expected, max with the condition as the one primary condition; a query without tokens
  // is exact: the points with a document.
  CardinalityEstimation estimate_cardinality(const ParsedTextQuery& query,
                                             const FieldCondition& condition) const;
  std::vector<PayloadBlockCondition> payload_blocks(size_t threshold, const JsonPathV2& key) const;
  // Fills the index from (point offset, token set) pairs in ascending offset order; the form
  // stays as it is.
  void build(std::vector<std::pair<PointOffsetType, std::set<std::string>>> documents);

  size_t points_count() const;
  bool has_document(PointOffsetType id) const;
  // Mutable: the number of token ids; immutable: the stored count (0 without a document).
  size_t values_count(PointOffsetType id) const;
  // Mutable: no document or an empty one; immutable: no document only.
  bool values_is_empty(PointOffsetType id) const;
  size_t vocab_size() const { return vocab_.size(); }

 private:
  using Mutable = MutableInvertedIndex;
  using Immutable = ImmutableInvertedIndex;
  size_t document_slots() const;
  // The posting list size of every query token; none when one is unknown or has no list.
  std::optional<std::vector<size_t>> posting_sizes(const ParsedTextQuery& query) const;

  absl::flat_hash_map<std::string, TokenId> vocab_;
  std::variant<Mutable, Immutable> v_;
};

}  // namespace quorva::segment

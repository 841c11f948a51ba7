#pragma once
// The full-text index: text matches on string fields. A point matches when its texts, cut into
// tokens by the field's settings, hold every token of the query text.
//
// Records live in the column family "{}_fts", one per point with a document: the key is the point
// offset as 4 bytes little-endian, the value the point's token set (stored_document.h). The
// inverted index is rebuilt from them at load.
#include <set>
#include <string>

#include "vector_engine/segment/index/field_index/field_index.h"
#include "vector_engine/segment/index/field_index/full_text_index/inverted_index.h"
#include "vector_engine/segment/types/config.h"

namespace quorva::segment {

class FullTextIndex final : public PayloadFieldIndex {
 public:
  FullTextIndex(DbHandle db, TextIndexParams params, const std::string& field_name, bool appendable)
      : column_(std::move(db), field_name + "_fts"),
        params_(std::move(params)),
        inverted_(appendable) {}

  const InvertedIndex& inverted_index() const { return inverted_; }
  const TextIndexParams& params() const { return params_; }
  // The distinct query tokens looked up in the vocabulary.
  ParsedTextQuery parse_query(std::string_view text) const;
  // The known token ids of a document text, in token order (unknown tokens dropped).
  std::vector<TokenId> parse_document(std::string_view text) const;
  // Indexes the point's strings as one document and stores it; no strings store nothing.
  void add_many(PointOffsetType id, const std::vector<std::string>& strings);

  size_t count_indexed_points() const override { return inverted_.points_count(); }
  // A record that does not decode fails the load and leaves the index as it was.
  bool load() override;
  void clear() override { column_.remove_column_family(); }
  Flusher flusher() const override { return column_.flusher(); }
  PointIter filter(const FieldCondition& condition) const override;
  CardinalityEstimation estimate_cardinality(const FieldCondition& condition) const override;
  std::vector<PayloadBlockCondition> payload_blocks(size_t threshold,
                                                    const JsonPathV2& key) const override {
    return inverted_.payload_blocks(threshold, key);
  }
  void add_point(PointOffsetType id, std::span<const json::Value* const> payload) override;
  void remove_point(PointOffsetType id) override;
  size_t values_count(PointOffsetType id) const override { return inverted_.values_count(id); }
  bool values_is_empty(PointOffsetType id) const override { return inverted_.values_is_empty(id); }
  std::optional<bool> check_condition(const FieldCondition& condition,
                                      const json::Value& value) const override;
  const DatabaseColumnWrapper& column() const override { return column_; }
  PayloadIndexTelemetry get_telemetry_data() const override;
  std::optional<PointChecker> match_checker(const Match& match) const override;

 private:
  DatabaseColumnWrapper column_;
  TextIndexParams params_;
  InvertedIndex inverted_;
};

}  // namespace quorva::segment

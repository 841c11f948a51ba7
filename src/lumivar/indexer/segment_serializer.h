#pragma once
// Opens the writers of every file of a new segment and closes them in a fixed order: field norms
// (if still held), fast fields, the inverted index (terms, postings, positions), the store.
#include <memory>
#include <optional>

#include "lumivar/core/index.h"
#include "lumivar/fastfield/fast_fields.h"
#include "lumivar/fieldnorm/fieldnorm.h"
#include "lumivar/postings/serializer.h"
#include "lumivar/store/store.h"

namespace quorva::lumivar {

class SegmentSerializer {
 public:
  // A sorted segment that is not a merge first writes its documents to ".store.temp",
  // uncompressed in blocks of 16,000 bytes; otherwise ".store" gets the settings' store.
  static SegmentSerializer for_segment(Segment segment, bool is_merge);

  Segment& segment() { return segment_; }
  StoreWriter& store_writer() { return *store_; }
  CompositeFastFieldSerializer& fast_field_serializer() { return *fast_; }
  InvertedIndexSerializer& postings_serializer() { return *postings_; }
  // Taken once.
  std::optional<FieldNormsSerializer> extract_fieldnorms_serializer() {
    auto s = std::move(norms_);
    norms_.reset();
    return s;
  }
  // Puts `w` in place of the store writer and returns the previous one.
  std::unique_ptr<StoreWriter> replace_store_writer(std::unique_ptr<StoreWriter> w) {
    std::swap(w, store_);
    return w;
  }
  void close();

 private:
  explicit SegmentSerializer(Segment s) : segment_(std::move(s)) {}
  Segment segment_;
  std::unique_ptr<StoreWriter> store_;
  std::optional<CompositeFastFieldSerializer> fast_;
  std::optional<FieldNormsSerializer> norms_;
  std::optional<InvertedIndexSerializer> postings_;
};

}  // namespace quorva::lumivar

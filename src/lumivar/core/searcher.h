#pragma once
// `Searcher`: an immutable snapshot of an index: one `SegmentReader` per segment listed in
// "meta.json" when it was built (a segment's position is its ordinal), with one document store
// reader each. It stays valid and unchanged while any copy exists; copies are cheap and may be
// used from any thread at once. It is the corpus statistics of BM25 over its segments (deleted
// documents count).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lumivar/core/doc_address.h"
#include "lumivar/core/index.h"
#include "lumivar/core/segment_reader.h"
#include "lumivar/query/bm25.h"
#include "lumivar/store/store.h"

namespace quorva::lumivar {

// The identity of one searcher: its segments (id to delete opstamp) and a number from its reader,
// 0 for the reader's first searcher.
struct SearcherGeneration {
  std::map<SegmentId, std::optional<uint64_t>> segments;
  uint64_t id = 0;
};

// The generations for which some handle (a searcher) still exists.
class LiveGenerationRegistry {
 public:
  std::shared_ptr<const SearcherGeneration> register_generation(SearcherGeneration g);
  std::vector<std::shared_ptr<const SearcherGeneration>> live();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<const SearcherGeneration>> records_;
};

class Searcher final : public Bm25StatisticsProvider {
 public:
  // Checks that the readers' segments are the generation's ("Set of segments referenced by this
  // Searcher and its SearcherGeneration must match" ends the process otherwise).
  Searcher(Index index, std::vector<SegmentReader> segment_readers,
           std::vector<StoreReader> store_readers,
           std::shared_ptr<const SearcherGeneration> generation);

  const std::vector<SegmentReader>& segment_readers() const { return inner_->segment_readers; }
  const SegmentReader& segment_reader(uint32_t segment_ord) const {
    return inner_->segment_readers.at(segment_ord);
  }
  const std::vector<StoreReader>& store_readers() const { return inner_->store_readers; }
  const Index& index() const { return inner_->index; }
  const Schema& schema() const { return inner_->index.schema(); }
  const SearcherGeneration& generation() const { return *inner_->generation; }
  // The stored fields of one document, as the store holds them.
  OwnedBytes doc_bytes(DocAddress address) const;

  // Documents containing the term, deleted ones included, over all segments.
  uint64_t doc_freq(const Term& term) const override;
  uint64_t total_num_tokens(Field field) const override;
  // The sum of max_doc over the segments.
  uint64_t total_num_docs() const override;

  // Whether two handles are the same snapshot.
  bool same_snapshot(const Searcher& other) const { return inner_ == other.inner_; }

 private:
  struct Inner {
    std::vector<SegmentReader> segment_readers;
    std::vector<StoreReader> store_readers;
    Index index;
    std::shared_ptr<const SearcherGeneration> generation;
  };
  std::shared_ptr<const Inner> inner_;
};

}  // namespace quorva::lumivar

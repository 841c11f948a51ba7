#include "lumivar/core/searcher.h"

#include "base/error/panic.h"
#include "lumivar/error/lumivar_error.h"

namespace quorva::lumivar {

std::shared_ptr<const SearcherGeneration> LiveGenerationRegistry::register_generation(
    SearcherGeneration g) {
  auto record = std::make_shared<const SearcherGeneration>(std::move(g));
  std::lock_guard lock(mu_);
  std::erase_if(records_, [](const auto& w) { return w.expired(); });
  records_.push_back(record);
  return record;
}

std::vector<std::shared_ptr<const SearcherGeneration>> LiveGenerationRegistry::live() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<const SearcherGeneration>> out;
  for (const auto& w : records_) {
    if (auto g = w.lock()) out.push_back(std::move(g));
  }
  return out;
}

Searcher::Searcher(Index index, std::vector<SegmentReader> segment_readers,
                   std::vector<StoreReader> store_readers,
                   std::shared_ptr<const SearcherGeneration> generation) {
  std::map<SegmentId, std::optional<uint64_t>> segments;
  for (const SegmentReader& r : segment_readers) segments[r.segment_id()] = r.delete_opstamp();
  QUORVA_CHECK(segments == generation->segments,
               "Set of segments referenced by this Searcher and its SearcherGeneration must match");
  inner_ = std::make_shared<const Inner>(Inner{std::move(segment_readers), std::move(store_readers),
                                               std::move(index), std::move(generation)});
}

OwnedBytes Searcher::doc_bytes(DocAddress address) const {
  return lumivar_op([&] {
    return inner_->store_readers.at(address.segment_ord).get_document_bytes(address.doc_id);
  });
}

uint64_t Searcher::doc_freq(const Term& term) const {
  uint64_t total = 0;
  for (const SegmentReader& r : inner_->segment_readers) {
    const std::shared_ptr<const InvertedIndexReader> inverted = r.inverted_index(term.field());
    if (auto info = lumivar_op([&] { return inverted->terms().get(term.value_bytes()); }))
      total += info->doc_freq;
  }
  return total;
}

uint64_t Searcher::total_num_tokens(Field field) const {
  uint64_t total = 0;
  for (const SegmentReader& r : inner_->segment_readers)
    total += r.inverted_index(field)->total_num_tokens();
  return total;
}

uint64_t Searcher::total_num_docs() const {
  uint64_t total = 0;
  for (const SegmentReader& r : inner_->segment_readers) total += r.max_doc();
  return total;
}

}  // namespace quorva::lumivar

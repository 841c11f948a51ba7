#include "lumivar/collector/top_docs.h"

#include <algorithm>

#include "base/error/panic.h"

namespace quorva::lumivar {

TopDocs TopDocs::with_limit(size_t k) {
  QUORVA_CHECK(k > 0, "Limit must be strictly greater than 0.");
  return TopDocs(k);
}

namespace {

struct ComparableDoc {
  float score;
  uint32_t doc;
};

// The worse hit is the greater entry: a lower score, or on equal (or unordered) scores the
// higher doc id. The heap keeps its greatest entry, the worst hit, on top.
bool worse(const ComparableDoc& a, const ComparableDoc& b) {
  if (a.score < b.score) return true;
  if (b.score < a.score) return false;
  return a.doc > b.doc;
}

}  // namespace

std::vector<std::pair<float, DocAddress>> TopDocs::collect_segment(
    const Weight& weight, uint32_t segment_ord, const SegmentReader& reader) const {
  std::vector<ComparableDoc> heap;
  heap.reserve(k_);
  // std heap functions keep the greatest element by `less` on top: `less` is "better than".
  const auto better = [](const ComparableDoc& a, const ComparableDoc& b) { return worse(b, a); };
  float threshold = kLowestScore;
  const std::optional<AliveBitSet>& alive = reader.alive_bitset();
  weight.for_each_pruning(threshold, reader, [&](uint32_t doc, float score) {
    if (alive && !alive->is_alive(doc)) return threshold;
    if (heap.size() < k_) {
      heap.push_back(ComparableDoc{score, doc});
      std::push_heap(heap.begin(), heap.end(), better);
      if (heap.size() == k_) threshold = heap.front().score;
      return threshold;
    }
    // The weight only reports documents scoring above the worst hit held: replace it.
    std::pop_heap(heap.begin(), heap.end(), better);
    heap.back() = ComparableDoc{score, doc};
    std::push_heap(heap.begin(), heap.end(), better);
    threshold = heap.front().score;
    return threshold;
  });
  std::sort(heap.begin(), heap.end(), better);
  std::vector<std::pair<float, DocAddress>> out;
  out.reserve(heap.size());
  for (const ComparableDoc& c : heap) out.emplace_back(c.score, DocAddress{segment_ord, c.doc});
  return out;
}

}  // namespace quorva::lumivar

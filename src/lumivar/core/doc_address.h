#pragma once
// A document's address in a list of segments (a searcher's, or a merge's inputs): the segment's
// ordinal and the document's id inside it.
#include <compare>
#include <cstdint>
#include <string>

namespace quorva::lumivar {

struct DocAddress {
  uint32_t segment_ord = 0;
  uint32_t doc_id = 0;
  // "DocAddress { segment_ord: 0, doc_id: 5 }"
  std::string debug_string() const {
    return "DocAddress { segment_ord: " + std::to_string(segment_ord) +
           ", doc_id: " + std::to_string(doc_id) + " }";
  }
  friend auto operator<=>(const DocAddress&, const DocAddress&) = default;
};

}  // namespace quorva::lumivar

#pragma once
// The renumbering of a segment sorted by a fast field: for each new document its old id, and
// back. Every writer of a sorted segment writes through it.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace quorva::lumivar {

class DocIdMapping {
 public:
  static DocIdMapping from_new_id_to_old_id(std::vector<uint32_t> new_to_old) {
    DocIdMapping m;
    if (!new_to_old.empty()) {
      const uint32_t max = *std::max_element(new_to_old.begin(), new_to_old.end());
      m.old_to_new_.assign(size_t{max} + 1, 0);
      for (uint32_t i = 0; i < new_to_old.size(); ++i) m.old_to_new_[new_to_old[i]] = i;
    }
    m.new_to_old_ = std::move(new_to_old);
    return m;
  }
  uint32_t get_new_doc_id(uint32_t old) const { return old_to_new_[old]; }
  uint32_t get_old_doc_id(uint32_t new_id) const { return new_to_old_[new_id]; }
  const std::vector<uint32_t>& new_to_old() const { return new_to_old_; }
  const std::vector<uint32_t>& old_to_new() const { return old_to_new_; }
  size_t num_new_doc_ids() const { return new_to_old_.size(); }

 private:
  std::vector<uint32_t> new_to_old_;
  std::vector<uint32_t> old_to_new_;
};

}  // namespace quorva::lumivar

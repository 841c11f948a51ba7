#pragma once
// The document mapping of a merge and the fast-field column views over it: each view walks the
// merged segment's documents in new order and fetches every value from the source segment the
// document came from, in internal form, without copying the merged values first.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumivar/core/doc_address.h"
#include "lumivar/core/segment_reader.h"
#include "lumivar/fastfield_codecs/column.h"

namespace quorva::lumivar {

// The address of a document in a list of segments.
struct MergeDocIdMapping {
  std::vector<DocAddress> new_to_old;
  // Built by stacking: the readers in order, each one's alive documents in increasing id.
  bool trivial = true;
  size_t len() const { return new_to_old.size(); }
};

// Values of a single-valued 64-bit field.
class RemappedDocIdColumn final : public IterOnlyColumn<uint64_t> {
 public:
  RemappedDocIdColumn(const std::vector<const SegmentReader*>& readers,
                      const MergeDocIdMapping& mapping, const std::string& field);
  uint64_t min_value() const override { return min_; }
  uint64_t max_value() const override { return max_; }
  uint32_t num_vals() const override { return static_cast<uint32_t>(mapping_.len()); }
  std::unique_ptr<ColumnIter<uint64_t>> iter() const override;

 private:
  const MergeDocIdMapping& mapping_;
  std::vector<std::shared_ptr<const Column<uint64_t>>> columns_;
  uint64_t min_ = 0, max_ = 0;
};

// Values of a multi-valued 64-bit field.
class RemappedDocIdMultiValueColumn final : public IterOnlyColumn<uint64_t> {
 public:
  RemappedDocIdMultiValueColumn(const std::vector<const SegmentReader*>& readers,
                                const MergeDocIdMapping& mapping, const std::string& field);
  uint64_t min_value() const override { return min_; }
  uint64_t max_value() const override { return max_; }
  uint32_t num_vals() const override { return num_vals_; }
  std::unique_ptr<ColumnIter<uint64_t>> iter() const override;

 private:
  const MergeDocIdMapping& mapping_;
  std::vector<MultiValuedFastFieldReader<uint64_t>> readers_;
  uint64_t min_ = 0, max_ = 0;
  uint32_t num_vals_ = 0;
};

// The start index of a multi-valued (or bytes, or 128-bit multi-valued) field.
class RemappedDocIdMultiValueIndexColumn final : public IterOnlyColumn<uint64_t> {
 public:
  RemappedDocIdMultiValueIndexColumn(
      const std::vector<std::pair<const SegmentReader*, std::shared_ptr<const Column<uint64_t>>>>&
          readers,
      const MergeDocIdMapping& mapping);
  uint64_t min_value() const override { return 0; }
  uint64_t max_value() const override { return max_; }
  uint32_t num_vals() const override { return num_vals_; }
  std::unique_ptr<ColumnIter<uint64_t>> iter() const override;

 private:
  const MergeDocIdMapping& mapping_;
  std::vector<std::shared_ptr<const Column<uint64_t>>> starts_;
  uint64_t max_ = 0;
  uint32_t num_vals_ = 0;
};

}  // namespace quorva::lumivar

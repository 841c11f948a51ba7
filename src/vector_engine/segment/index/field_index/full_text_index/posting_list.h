#pragma once
// The posting lists of the full-text index: the ascending point offsets of one token, as a plain
// list (mutable index) or packed in blocks of 128 (immutable index), and their intersections.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "vector_engine/common/scored_point_offset.h"
#include "vector_engine/segment/index/field_index/full_text_index/bit_packer.h"

namespace quorva::segment {

using brenix_common::PointOffsetType;

class PostingList {
 public:
  PostingList() = default;
  explicit PostingList(PointOffsetType id) : list_{id} {}
  void insert(PointOffsetType id);
  void remove(PointOffsetType id);
  bool contains(PointOffsetType id) const;
  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  const std::vector<PointOffsetType>& ids() const { return list_; }

 private:
  std::vector<PointOffsetType> list_;
};

struct CompressedPostingChunk {
  PointOffsetType first_offset;
  uint32_t byte_position;
};

class CompressedPostingList {
 public:
  explicit CompressedPostingList(const PostingList& list);
  // 128 per chunk plus the unpacked tail.
  size_t size() const { return chunks_.size() * bit_packer::kBlockLen + remainder_.size(); }
  bool contains(PointOffsetType v) const;
  // Calls f for every offset in ascending order until it returns false.
  template <typename F>
  void for_each(F&& f) const {
    std::array<PointOffsetType, bit_packer::kBlockLen> buf;
    for (size_t c = 0; c < chunks_.size(); ++c) {
      decompress_chunk(c, buf);
      for (PointOffsetType v : buf) {
        if (!f(v)) return;
      }
    }
    for (PointOffsetType v : remainder_) {
      if (!f(v)) return;
    }
  }
  std::vector<PointOffsetType> to_vector() const;
  const std::vector<PointOffsetType>& remainder() const { return remainder_; }

  size_t chunk_count() const { return chunks_.size(); }
  size_t packed_bytes() const { return packed_.size(); }
  size_t remainder_size() const { return remainder_.size(); }

 private:
  friend class CompressedPostingVisitor;
  friend class CompressedPostingIntersection;
  bool in_block_range(PointOffsetType v) const {
    return !chunks_.empty() && chunks_.front().first_offset <= v && v <= last_offset_;
  }
  // The last chunk whose first offset is <= v, searching from `from`; none when there is none.
  std::optional<size_t> find_chunk(PointOffsetType v, size_t from) const;
  void decompress_chunk(size_t chunk, std::span<PointOffsetType, bit_packer::kBlockLen> out) const;

  std::vector<uint8_t> packed_;
  std::vector<CompressedPostingChunk> chunks_;
  std::vector<PointOffsetType> remainder_;
  PointOffsetType last_offset_ = 0;
};

// Membership tests on one compressed list for probes that never decrease: each block is
// decompressed at most once while the probes stay in it.
class CompressedPostingVisitor {
 public:
  explicit CompressedPostingVisitor(const CompressedPostingList& list) : list_(&list) {}
  bool contains_next_and_advance(PointOffsetType v);

 private:
  const CompressedPostingList* list_;
  std::optional<size_t> current_chunk_;
  std::array<PointOffsetType, bit_packer::kBlockLen> buffer_{};
  size_t buffer_position_ = 0;
};

// The offsets that every list holds, ascending, pulled one by one; driven by the shortest list
// (the first among equals), whose offsets are tested against the others in their order.
// `lists` is not empty; the lists outlive the intersection.
class PostingIntersection {
 public:
  explicit PostingIntersection(std::vector<const PostingList*> lists);
  std::optional<PointOffsetType> next();

 private:
  const PostingList* shortest_;
  std::vector<const PostingList*> others_;
  size_t pos_ = 0;
};

// The same over compressed lists, keeping only offsets that `accept` takes; the other lists are
// probed through forward visitors.
class CompressedPostingIntersection {
 public:
  CompressedPostingIntersection(std::vector<const CompressedPostingList*> lists,
                                std::function<bool(PointOffsetType)> accept);
  std::optional<PointOffsetType> next();

 private:
  // The next offset of the shortest list, ascending.
  std::optional<PointOffsetType> next_of_shortest();

  const CompressedPostingList* shortest_;
  std::vector<CompressedPostingVisitor> visitors_;
  std::function<bool(PointOffsetType)> accept_;
  size_t chunk_ = 0;      // the next chunk to decompress
  size_t in_buffer_ = 0;  // position in buffer_, bit_packer::kBlockLen when used up
  size_t remainder_ = 0;  // position in the unpacked tail
  std::array<PointOffsetType, bit_packer::kBlockLen> buffer_{};
};

}  // namespace quorva::segment

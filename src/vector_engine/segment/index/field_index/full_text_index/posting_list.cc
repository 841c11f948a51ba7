#include "vector_engine/segment/index/field_index/full_text_index/posting_list.h"

#include <algorithm>

namespace quorva::segment {

using bit_packer::kBlockLen;

void PostingList::insert(PointOffsetType id) {
  if (list_.empty() || id > list_.back()) {
    list_.push_back(id);
    return;
  }
  auto it = std::lower_bound(list_.begin(), list_.end(), id);
  if (it == list_.end() || *it != id) list_.insert(it, id);
}

void PostingList::remove(PointOffsetType id) {
  auto it = std::lower_bound(list_.begin(), list_.end(), id);
  if (it != list_.end() && *it == id) list_.erase(it);
}

bool PostingList::contains(PointOffsetType id) const {
  return std::binary_search(list_.begin(), list_.end(), id);
}

CompressedPostingList::CompressedPostingList(const PostingList& list) {
  const auto& ids = list.ids();
  if (ids.empty()) return;
  const size_t full = ids.size() / kBlockLen;
  std::vector<uint32_t> widths(full);
  uint32_t pos = 0;
  for (size_t c = 0; c < full; ++c) {
    std::span<const uint32_t, kBlockLen> block(ids.data() + c * kBlockLen, kBlockLen);
    widths[c] = bit_packer::num_bits_sorted(block[0], block);
    chunks_.push_back({block[0], pos});
    pos += widths[c] * 16;
  }
  packed_.assign(pos, 0);
  for (size_t c = 0; c < full; ++c) {
    std::span<const uint32_t, kBlockLen> block(ids.data() + c * kBlockLen, kBlockLen);
    bit_packer::compress_sorted(
        block[0], block,
        std::span<uint8_t>(packed_.data() + chunks_[c].byte_position, widths[c] * 16), widths[c]);
  }
  remainder_.assign(ids.begin() + static_cast<ptrdiff_t>(full * kBlockLen), ids.end());
  last_offset_ = ids.back();
}

void CompressedPostingList::decompress_chunk(size_t chunk,
                                             std::span<PointOffsetType, kBlockLen> out) const {
  const size_t begin = chunks_[chunk].byte_position;
  const size_t end = chunk + 1 < chunks_.size() ? chunks_[chunk + 1].byte_position : packed_.size();
  const auto width = static_cast<uint32_t>((end - begin) / 16);
  bit_packer::decompress_sorted(chunks_[chunk].first_offset,
                                std::span<const uint8_t>(packed_.data() + begin, end - begin), out,
                                width);
}

std::optional<size_t> CompressedPostingList::find_chunk(PointOffsetType v, size_t from) const {
  auto it = std::upper_bound(
      chunks_.begin() + static_cast<ptrdiff_t>(from), chunks_.end(), v,
      [](PointOffsetType x, const CompressedPostingChunk& c) { return x < c.first_offset; });
  if (it == chunks_.begin() + static_cast<ptrdiff_t>(from)) return std::nullopt;
  return static_cast<size_t>(it - chunks_.begin()) - 1;
}

bool CompressedPostingList::contains(PointOffsetType v) const {
  const bool in_blocks = in_block_range(v);
  if (!remainder_.empty()) {
    const bool in_tail = remainder_.front() <= v && v <= last_offset_;
    if (!in_tail && !in_blocks) return false;
    if (v >= remainder_.front()) return std::binary_search(remainder_.begin(), remainder_.end(), v);
  } else if (!in_blocks) {
    return false;
  }
  const size_t c = *find_chunk(v, 0);
  if (chunks_[c].first_offset == v) return true;
  std::array<PointOffsetType, kBlockLen> buf;
  decompress_chunk(c, buf);
  return std::binary_search(buf.begin(), buf.end(), v);
}

std::vector<PointOffsetType> CompressedPostingList::to_vector() const {
  std::vector<PointOffsetType> out;
  out.reserve(size());
  for_each([&](PointOffsetType v) {
    out.push_back(v);
    return true;
  });
  return out;
}

bool CompressedPostingVisitor::contains_next_and_advance(PointOffsetType v) {
  const auto& l = *list_;
  const bool in_tail = !l.remainder_.empty() && l.remainder_.front() <= v && v <= l.last_offset_;
  if (!l.in_block_range(v) && !in_tail) return false;
  if (current_chunk_) {
    const PointOffsetType last = buffer_[kBlockLen - 1];
    if (v == last) return true;
    if (v < last) {
      if (buffer_position_ == kBlockLen) {
        buffer_position_ = 0;
        return false;
      }
      auto it = std::lower_bound(buffer_.begin() + static_cast<ptrdiff_t>(buffer_position_),
                                 buffer_.end(), v);
      buffer_position_ = static_cast<size_t>(it - buffer_.begin());
      return it != buffer_.end() && *it == v;
    }
  }
  if (l.chunks_.empty() && l.remainder_.empty()) {
    current_chunk_.reset();
    return false;
  }
  if (!l.chunks_.empty() && (l.remainder_.empty() || v < l.remainder_.front())) {
    if (auto c = l.find_chunk(v, current_chunk_.value_or(0))) {
      if (l.chunks_[*c].first_offset == v) return true;
      l.decompress_chunk(*c, buffer_);
      current_chunk_ = *c;
      auto it = std::lower_bound(buffer_.begin(), buffer_.end(), v);
      buffer_position_ = static_cast<size_t>(it - buffer_.begin());
      return it != buffer_.end() && *it == v;
    }
  }
  current_chunk_.reset();
  return std::binary_search(l.remainder_.begin(), l.remainder_.end(), v);
}

namespace {
template <typename List>
size_t shortest_of(const std::vector<const List*>& lists) {
  size_t shortest = 0;
  for (size_t i = 1; i < lists.size(); ++i) {
    if (lists[i]->size() < lists[shortest]->size()) shortest = i;
  }
  return shortest;
}
}  // namespace

PostingIntersection::PostingIntersection(std::vector<const PostingList*> lists) {
  const size_t s = shortest_of(lists);
  shortest_ = lists[s];
  lists.erase(lists.begin() + static_cast<ptrdiff_t>(s));
  others_ = std::move(lists);
}

std::optional<PointOffsetType> PostingIntersection::next() {
  const auto& ids = shortest_->ids();
  while (pos_ < ids.size()) {
    const PointOffsetType id = ids[pos_++];
    if (std::all_of(others_.begin(), others_.end(),
                    [&](const PostingList* l) { return l->contains(id); }))
      return id;
  }
  return std::nullopt;
}

CompressedPostingIntersection::CompressedPostingIntersection(
    std::vector<const CompressedPostingList*> lists, std::function<bool(PointOffsetType)> accept)
    : accept_(std::move(accept)), in_buffer_(kBlockLen) {
  const size_t s = shortest_of(lists);
  shortest_ = lists[s];
  for (size_t i = 0; i < lists.size(); ++i) {
    if (i != s) visitors_.emplace_back(*lists[i]);
  }
}

std::optional<PointOffsetType> CompressedPostingIntersection::next_of_shortest() {
  if (in_buffer_ < kBlockLen) return buffer_[in_buffer_++];
  if (chunk_ < shortest_->chunks_.size()) {
    shortest_->decompress_chunk(chunk_++, buffer_);
    in_buffer_ = 1;
    return buffer_[0];
  }
  if (remainder_ < shortest_->remainder_.size()) return shortest_->remainder_[remainder_++];
  return std::nullopt;
}

std::optional<PointOffsetType> CompressedPostingIntersection::next() {
  while (auto id = next_of_shortest()) {
    if (!accept_(*id)) continue;
    if (std::all_of(visitors_.begin(), visitors_.end(),
                    [&](CompressedPostingVisitor& v) { return v.contains_next_and_advance(*id); }))
      return id;
  }
  return std::nullopt;
}

}  // namespace quorva::segment

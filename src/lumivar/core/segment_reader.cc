#include "lumivar/core/segment_reader.h"

#include <mutex>

#include "base/log/log.h"
#include "base/text/quote.h"
#include "lumivar/common/binary.h"
#include "lumivar/error/lumivar_error.h"

namespace quorva::lumivar {

namespace {
constexpr const char* kLogTarget = "lumivar::core::segment_reader";

// The part of `data` a term info's range names, checked.
FileSlice range_of(const FileSlice& data, const ByteRange& r) {
  if (r.start > r.end || r.end > data.len()) {
    throw_io(IoErrorKind::kInvalidData, "a term's range lies outside its field's data");
  }
  return data.slice(r.start, r.end);
}
}  // namespace

InvertedIndexReader InvertedIndexReader::create(TermDictionary terms, const FileSlice& postings, FileSlice positions,
                                                IndexRecordOption option) {
  if (postings.len() < 8) throw_unexpected_eof();
  InvertedIndexReader r;
  r.terms_ = std::move(terms);
  r.total_num_tokens_ = load_u64_le(postings.read_bytes_slice(0, 8).data());
  r.postings_ = postings.slice_from(8);
  r.positions_ = std::move(positions);
  r.record_option_ = option;
  return r;
}

InvertedIndexReader InvertedIndexReader::empty(IndexRecordOption option) {
  InvertedIndexReader r;
  r.terms_ = TermDictionary::open(empty_term_dict_file());
  r.record_option_ = option;
  return r;
}

BlockSegmentPostings InvertedIndexReader::read_block_postings_from_terminfo(const TermInfo& info,
                                                                            IndexRecordOption requested) const {
  const FileSlice p = range_of(postings_, info.postings_range);
  return BlockSegmentPostings::open(info.doc_freq, p.read_bytes(), record_option_, min_option(requested, record_option_));
}

SegmentPostings InvertedIndexReader::read_postings_from_terminfo(const TermInfo& info, IndexRecordOption requested) const {
  const IndexRecordOption option = min_option(requested, record_option_);
  BlockSegmentPostings block = read_block_postings_from_terminfo(info, option);
  std::optional<PositionReader> positions;
  if (has_positions(option)) positions.emplace(range_of(positions_, info.positions_range).read_bytes());
  return SegmentPostings(std::move(block), std::move(positions));
}

std::optional<AliveBitSet> intersect_alive_bitset(std::optional<AliveBitSet> a, std::optional<AliveBitSet> b) {
  if (a && b) return intersect_alive_bitsets(*a, *b);
  if (a) return a;
  return b;
}

SegmentReader SegmentReader::open_with_custom_alive_set(const Segment& segment, std::optional<AliveBitSet> alive) {
  return lumivar_op([&] {
    SegmentReader r;
    auto composite = [&](SegmentComponent c) {
      const FileSlice f = segment.open_read(c);
      return lumivar_op([&] { return CompositeFile::open(f); });
    };
    r.terms_file_ = composite(SegmentComponent::kTerms);
    r.store_file_ = segment.open_read(SegmentComponent::kStore);
    r.postings_file_ = composite(SegmentComponent::kPostings);
    try {
      r.positions_file_ = composite(SegmentComponent::kPositions);
    } catch (const errors::Error&) {
      r.positions_file_ = CompositeFile::empty();
    }
    r.schema_ = segment.schema();
    r.fast_fields_ = std::make_shared<const FastFieldReaders>(r.schema_, composite(SegmentComponent::kFastFields));
    r.field_norms_ = FieldNormReaders::open(segment.open_read(SegmentComponent::kFieldNorms));
    const SegmentMeta& meta = segment.meta();
    r.max_doc_ = meta.max_doc();
    r.segment_id_ = meta.id();
    r.delete_opstamp_ = meta.delete_opstamp();
    std::optional<AliveBitSet> stored;
    if (meta.has_deletes()) {
      const FileSlice del = segment.open_read(SegmentComponent::kDelete);
      stored = lumivar_op([&] { return AliveBitSet::open(del.read_bytes()); });
    }
    for (const auto* s : {&stored, &alive}) {
      if (*s && (*s)->num_bits() != r.max_doc_) {
        throw_data_corruption(std::nullopt, "an alive bitset of " + std::to_string((*s)->num_bits()) +
                                                " documents does not fit a segment of " + std::to_string(r.max_doc_));
      }
    }
    r.alive_set_ = intersect_alive_bitset(std::move(stored), std::move(alive));
    r.num_alive_ = r.alive_set_ ? r.alive_set_->num_alive_docs() : r.max_doc_;
    return r;
  });
}

std::shared_ptr<const InvertedIndexReader> SegmentReader::inverted_index(Field field) const {
  {
    std::shared_lock lock(cache_->mu);
    if (auto it = cache_->readers.find(field); it != cache_->readers.end()) return it->second;
  }
  return lumivar_op([&]() -> std::shared_ptr<const InvertedIndexReader> {
    const FieldEntry& entry = schema_.get_field_entry(field);
    const bool indexed = entry.is_indexed();
    const IndexRecordOption option = indexed ? entry.field_type.index_record_option() : IndexRecordOption::kBasic;
    if (!indexed) log::warn(kLogTarget, "Field {} does not seem indexed.", text::debug_quote(entry.name));
    const auto postings = postings_file_.open_read(field);
    if (!indexed || !postings) return std::make_shared<const InvertedIndexReader>(InvertedIndexReader::empty(option));
    const auto terms = terms_file_.open_read(field);
    if (!terms) {
      throw_data_corruption(std::nullopt, "Failed to open field " + text::debug_quote(entry.name) +
                                              "'s term dictionary in the composite file. Has the schema been modified?");
    }
    const auto positions = positions_file_.open_read(field);
    if (!positions) {
      throw_data_corruption(std::nullopt, "Failed to open field " + text::debug_quote(entry.name) +
                                              "'s positions in the composite file. Has the schema been modified?");
    }
    auto reader = std::make_shared<const InvertedIndexReader>(
        InvertedIndexReader::create(TermDictionary::open(*terms), *postings, *positions, option));
    std::unique_lock lock(cache_->mu);
    cache_->readers[field] = reader;
    return reader;
  });
}

FieldNormReader SegmentReader::get_fieldnorms_reader(Field f) const {
  if (auto r = field_norms_.get_field(f)) return *r;
  throw_schema_error("Field norm not found for field " + text::debug_quote(schema_.get_field_entry(f).name) +
                     ". Was the field set to record norm during indexing?");
}

std::vector<uint32_t> SegmentReader::doc_ids_alive() const {
  if (alive_set_) return alive_set_->iter_alive();
  std::vector<uint32_t> out(max_doc_);
  for (uint32_t i = 0; i < max_doc_; ++i) out[i] = i;
  return out;
}

StoreReader SegmentReader::get_store_reader(size_t cache_blocks) const {
  return lumivar_op([&] { return StoreReader::open(store_file_, cache_blocks); });
}

}  // namespace quorva::lumivar

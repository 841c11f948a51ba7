#include "lumivar/postings/serializer.h"

#include "base/error/panic.h"
#include "lumivar/common/binary.h"
#include "lumivar/common/vint.h"
#include "lumivar/error/lumivar_error.h"
#include "lumivar/postings/block_codec.h"

namespace quorva::lumivar {

namespace {

void push_vint32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[5];
  const size_t n = serialize_vint_u32(v, b);
  out.insert(out.end(), b, b + n);
}

}  // namespace

// --- Positions

void PositionSerializer::flush_block() {
  if (block_.empty()) return;
  if (block_.size() == kBlockLen) {
    uint8_t packed[512];
    const uint8_t w = block_num_bits(block_.data());
    const size_t n = pack_block(block_.data(), w, packed);
    widths_.push_back(w);
    buffer_.insert(buffer_.end(), packed, packed + n);
  } else {
    for (uint32_t d : block_) push_vint32(buffer_, d);
  }
  block_.clear();
}

void PositionSerializer::write_positions_delta(std::span<const uint32_t> deltas) {
  for (uint32_t d : deltas) {
    block_.push_back(d);
    if (block_.size() == kBlockLen) flush_block();
  }
}

void PositionSerializer::close_term() {
  flush_block();
  out_.write_vint(widths_.size());
  out_.write_all(widths_);
  out_.write_all(buffer_);
  widths_.clear();
  buffer_.clear();
}

// --- Postings

void PostingsSerializer::new_term(uint32_t term_doc_freq) {
  block_len_ = 0;
  last_doc_encoded_ = 0;
  weight_.reset();
  // Only full blocks use the weight: terms of fewer than 128 documents never build one.
  wants_weight_ = option_ != IndexRecordOption::kBasic && norms_ && norms_->num_docs() > 0;
  term_doc_freq_ = term_doc_freq;
}

void PostingsSerializer::write_block() {
  const uint8_t doc_bits = block_num_bits_sorted(last_doc_encoded_, docs_);
  const size_t n = pack_block_sorted(last_doc_encoded_, docs_, doc_bits, packed_);
  postings_.insert(postings_.end(), packed_, packed_ + n);
  append_u32_le(skip_, docs_[127]);
  skip_.push_back(doc_bits);
  last_doc_encoded_ = docs_[127];
  if (option_ != IndexRecordOption::kBasic) {
    const uint8_t tf_bits = block_num_bits(tfs_);
    const size_t m = pack_block(tfs_, tf_bits, packed_);
    postings_.insert(postings_.end(), packed_, packed_ + m);
    skip_.push_back(tf_bits);
    if (option_ == IndexRecordOption::kWithFreqsAndPositions) {
      uint32_t sum = 0;
      for (size_t i = 0; i < kBlockLen; ++i) sum += tfs_[i];
      append_u32_le(skip_, sum);
    }
    if (wants_weight_ && !weight_) {
      const uint64_t n = std::min<uint64_t>(term_doc_freq_, norms_->num_docs());
      weight_ = Bm25Weight::for_one_term(n, norms_->num_docs(), avg_fieldnorm_);
    }
    // The block's document with the highest term-frequency factor; ties go to the later one.
    uint8_t best_norm = 0;
    uint32_t best_tf = 0;
    if (weight_ && norms_) {
      float best_factor = 0;
      for (size_t i = 0; i < kBlockLen; ++i) {
        const uint8_t id = norms_->norm_id(docs_[i]);
        const float tf = static_cast<float>(tfs_[i]);
        const float factor = tf / (tf + weight_->length_norm(id));
        if (i == 0 || !(best_factor > factor)) {
          best_factor = factor;
          best_norm = id;
          best_tf = tfs_[i];
        }
      }
    }
    skip_.push_back(best_norm);
    skip_.push_back(static_cast<uint8_t>(std::min<uint32_t>(best_tf, 255)));
  }
  block_len_ = 0;
}

void PostingsSerializer::write_doc(uint32_t doc, uint32_t tf) {
  docs_[block_len_] = doc;
  tfs_[block_len_] = tf;
  if (++block_len_ == kBlockLen) write_block();
}

void PostingsSerializer::close_term(uint32_t doc_freq) {
  if (block_len_ > 0) {
    uint32_t prev = last_doc_encoded_;
    for (size_t i = 0; i < block_len_; ++i) {
      push_vint32(postings_, docs_[i] - prev);
      prev = docs_[i];
    }
    if (option_ != IndexRecordOption::kBasic) {
      for (size_t i = 0; i < block_len_; ++i) push_vint32(postings_, tfs_[i]);
    }
    block_len_ = 0;
  }
  if (doc_freq >= kBlockLen) {
    out_.write_vint(skip_.size());
    out_.write_all(skip_);
  }
  out_.write_all(postings_);
  postings_.clear();
  skip_.clear();
  weight_.reset();
}

// --- Fields

FieldSerializer::FieldSerializer(Write& terms, Write& postings, Write* positions, IndexRecordOption option,
                                 std::optional<FieldNormReader> norms, float avg_fieldnorm)
    : term_dict_(terms), postings_(postings, option, std::move(norms), avg_fieldnorm) {
  if (positions) positions_.emplace(*positions);
}

uint64_t FieldSerializer::new_term(std::span<const uint8_t> value_bytes, uint32_t term_doc_freq) {
  QUORVA_CHECK(!term_open_, "Called new_term, while the previous term was not closed.");
  term_open_ = true;
  postings_.new_term(term_doc_freq);
  current_ = TermInfo{};
  current_.postings_range = {postings_.written_bytes(), postings_.written_bytes()};
  if (positions_) current_.positions_range = {positions_->written_bytes(), positions_->written_bytes()};
  term_dict_.insert_key(value_bytes);
  return num_terms_++;
}

void FieldSerializer::write_doc(uint32_t doc, uint32_t tf, std::span<const uint32_t> deltas) {
  ++current_.doc_freq;
  postings_.write_doc(doc, tf);
  if (positions_) positions_->write_positions_delta(deltas);
}

void FieldSerializer::close_term() {
  if (!term_open_) return;
  postings_.close_term(current_.doc_freq);
  current_.postings_range.end = postings_.written_bytes();
  if (positions_) {
    positions_->close_term();
    current_.positions_range.end = positions_->written_bytes();
  }
  term_dict_.insert_term_info(current_);
  term_open_ = false;
}

void FieldSerializer::close() {
  close_term();
  term_dict_.finish();
}

// --- The three files

InvertedIndexSerializer InvertedIndexSerializer::open(Segment& segment) {
  CompositeWrite terms(segment.open_write(SegmentComponent::kTerms));
  CompositeWrite postings(segment.open_write(SegmentComponent::kPostings));
  CompositeWrite positions(segment.open_write(SegmentComponent::kPositions));
  return InvertedIndexSerializer(std::move(terms), std::move(postings), std::move(positions), segment.schema());
}

std::unique_ptr<FieldSerializer> InvertedIndexSerializer::new_field(Field field, uint64_t total_num_tokens,
                                                                     std::optional<FieldNormReader> norms) {
  Write& t = terms_.for_field(field);
  Write& p = postings_.for_field(field);
  Write& q = positions_.for_field(field);
  p.write_u64_le(total_num_tokens);
  const IndexRecordOption option = schema_.get_field_entry(field).field_type.index_record_option();
  float avg = 0;
  if (norms && norms->num_docs() > 0) avg = static_cast<float>(total_num_tokens) / static_cast<float>(norms->num_docs());
  return std::make_unique<FieldSerializer>(t, p, has_positions(option) ? &q : nullptr, option, std::move(norms), avg);
}

void InvertedIndexSerializer::close() {
  terms_.close();
  postings_.close();
  positions_.close();
}

}  // namespace quorva::lumivar

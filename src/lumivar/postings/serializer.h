#pragma once
// Writing a segment's inverted index: the postings (".idx"), positions (".pos") and term
// dictionary (".term") composite files, one sub-file per field, term by term.
//
// Postings sub-file of a field: total_num_tokens (u64), then each term's postings: when it has
// 128 documents or more, VInt skip length and one skip entry per full block; the full blocks of
// 128 (document deltas sorted-packed, then frequencies when recorded); the remaining documents'
// deltas and frequencies as VInts. Skip entries: last doc u32 and doc bits u8; with
// frequencies also tf bits u8, (with positions) the block's tf sum u32, then the block-max pair
// (field-norm id u8, tf capped at 255 u8).
//
// Positions sub-file: per term, VInt n of full blocks, their n widths, the n blocks of 128
// position deltas, the remaining deltas as VInts.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lumivar/common/writer.h"
#include "lumivar/core/index.h"
#include "lumivar/directory/composite_file.h"
#include "lumivar/fieldnorm/fieldnorm.h"
#include "lumivar/query/bm25.h"
#include "lumivar/schema/schema.h"
#include "lumivar/termdict/term_dictionary.h"

namespace quorva::lumivar {

class PositionSerializer {
 public:
  explicit PositionSerializer(Write& out) : out_(&out) { buffer_.reserve(128000); }
  void write_positions_delta(std::span<const uint32_t> deltas);
  // Finishes the open term's positions.
  void close_term();
  uint64_t written_bytes() const { return out_.written_bytes(); }

 private:
  void flush_block();
  CountingWriter out_;
  std::vector<uint32_t> block_;
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> widths_;
};

class PostingsSerializer {
 public:
  PostingsSerializer(Write& out, IndexRecordOption option, std::optional<FieldNormReader> norms, float avg_fieldnorm)
      : out_(&out), option_(option), norms_(std::move(norms)), avg_fieldnorm_(avg_fieldnorm) {}

  void new_term(uint32_t term_doc_freq);
  void write_doc(uint32_t doc, uint32_t tf);
  // Writes the term's postings; `doc_freq` is the number of documents written.
  void close_term(uint32_t doc_freq);
  uint64_t written_bytes() const { return out_.written_bytes(); }

 private:
  void write_block();
  CountingWriter out_;
  IndexRecordOption option_;
  std::optional<FieldNormReader> norms_;
  float avg_fieldnorm_;
  // The term's weight, made when its first full block needs its block-max pair.
  std::optional<Bm25Weight> weight_;
  bool wants_weight_ = false;
  uint32_t term_doc_freq_ = 0;
  uint32_t last_doc_encoded_ = 0;
  uint32_t docs_[128];
  uint32_t tfs_[128];
  size_t block_len_ = 0;
  uint8_t packed_[512];
  std::vector<uint8_t> postings_;
  std::vector<uint8_t> skip_;
};

class FieldSerializer {
 public:
  FieldSerializer(Write& terms, Write& postings, Write* positions, IndexRecordOption option,
                  std::optional<FieldNormReader> norms, float avg_fieldnorm);

  // Starts a term (terms in increasing byte order); returns its ordinal in the field.
  uint64_t new_term(std::span<const uint8_t> value_bytes, uint32_t term_doc_freq);
  // Documents in strictly increasing order; with positions, one delta per occurrence.
  void write_doc(uint32_t doc, uint32_t tf, std::span<const uint32_t> position_deltas);
  void close_term();
  void close();

 private:
  TermDictionaryBuilder term_dict_;
  PostingsSerializer postings_;
  std::optional<PositionSerializer> positions_;
  TermInfo current_;
  bool term_open_ = false;
  uint64_t num_terms_ = 0;
};

class InvertedIndexSerializer {
 public:
  // Opens the segment's ".term", ".idx" and ".pos" files, in that order.
  static InvertedIndexSerializer open(Segment& segment);

  // Starts the field in all three files and writes its total token count; the returned
  // serializer must be closed before the next field starts.
  std::unique_ptr<FieldSerializer> new_field(Field field, uint64_t total_num_tokens,
                                             std::optional<FieldNormReader> norms);
  void close();

 private:
  InvertedIndexSerializer(CompositeWrite t, CompositeWrite p, CompositeWrite q, Schema s)
      : terms_(std::move(t)), postings_(std::move(p)), positions_(std::move(q)), schema_(std::move(s)) {}
  CompositeWrite terms_;
  CompositeWrite postings_;
  CompositeWrite positions_;
  Schema schema_;
};

}  // namespace quorva::lumivar

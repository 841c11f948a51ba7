#pragma once
// Reading one segment: per field an inverted index reader (term dictionary, postings, positions),
// opened on first use and cached; field norms; the alive documents; fast fields; the store.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "lumivar/core/index.h"
#include "lumivar/directory/composite_file.h"
#include "lumivar/fastfield/fast_fields.h"
#include "lumivar/fieldnorm/fieldnorm.h"
#include "lumivar/postings/alive_bitset.h"
#include "lumivar/postings/segment_postings.h"
#include "lumivar/store/store.h"
#include "lumivar/termdict/term_dictionary.h"

namespace quorva::lumivar {

class InvertedIndexReader {
 public:
  // The postings sub-file starts with the field's total token count (8 bytes).
  static InvertedIndexReader create(TermDictionary terms, const FileSlice& postings, FileSlice positions,
                                    IndexRecordOption option);
  static InvertedIndexReader empty(IndexRecordOption option);

  const TermDictionary& terms() const { return terms_; }
  IndexRecordOption record_option() const { return record_option_; }
  uint64_t total_num_tokens() const { return total_num_tokens_; }
  // The term's postings, positions only when `requested` records them; a term info whose ranges
  // lie outside the field's data is an `IoError` of kind invalid data.
  SegmentPostings read_postings_from_terminfo(const TermInfo& info, IndexRecordOption requested) const;
  BlockSegmentPostings read_block_postings_from_terminfo(const TermInfo& info, IndexRecordOption requested) const;

 private:
  TermDictionary terms_;
  FileSlice postings_;
  FileSlice positions_;
  IndexRecordOption record_option_ = IndexRecordOption::kBasic;
  uint64_t total_num_tokens_ = 0;
};

class SegmentReader {
 public:
  // Opens the segment's files; its delete file when its meta records deletes. The reader's alive
  // set is that file's set intersected with `alive` (which must cover max_doc documents).
  static SegmentReader open_with_custom_alive_set(const Segment& segment, std::optional<AliveBitSet> alive);
  static SegmentReader open(const Segment& segment) { return open_with_custom_alive_set(segment, std::nullopt); }

  std::shared_ptr<const InvertedIndexReader> inverted_index(Field f) const;
  // `SchemaError` "Field norm not found for field ..." for a field without norms.
  FieldNormReader get_fieldnorms_reader(Field f) const;
  std::vector<uint32_t> doc_ids_alive() const;
  bool is_alive(uint32_t doc) const { return !alive_set_ || alive_set_->is_alive(doc); }
  // A store reader keeping `cache_blocks` decompressed blocks.
  StoreReader get_store_reader(size_t cache_blocks) const;

  const SegmentId& segment_id() const { return segment_id_; }
  uint32_t max_doc() const { return max_doc_; }
  uint32_t num_docs() const { return num_alive_; }
  bool has_deletes() const { return num_alive_ < max_doc_; }
  const std::optional<uint64_t>& delete_opstamp() const { return delete_opstamp_; }
  const std::optional<AliveBitSet>& alive_bitset() const { return alive_set_; }
  const Schema& schema() const { return schema_; }
  const FastFieldReaders& fast_fields() const { return *fast_fields_; }
  const FieldNormReaders& fieldnorms_readers() const { return field_norms_; }
  const FileSlice& store_file() const { return store_file_; }

 private:
  SegmentReader() = default;
  struct Cache {
    std::shared_mutex mu;
    std::map<Field, std::shared_ptr<const InvertedIndexReader>> readers;
  };
  std::optional<uint64_t> delete_opstamp_;
  std::shared_ptr<Cache> cache_ = std::make_shared<Cache>();
  CompositeFile terms_file_;
  CompositeFile postings_file_;
  CompositeFile positions_file_;
  std::shared_ptr<const FastFieldReaders> fast_fields_;
  FieldNormReaders field_norms_;
  FileSlice store_file_;
  Schema schema_;
  SegmentId segment_id_;
  std::optional<AliveBitSet> alive_set_;
  uint32_t max_doc_ = 0;
  uint32_t num_alive_ = 0;
};

std::optional<AliveBitSet> intersect_alive_bitset(std::optional<AliveBitSet> a, std::optional<AliveBitSet> b);

}  // namespace quorva::lumivar

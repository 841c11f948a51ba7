#pragma once
// `SegmentWriter`: builds one immutable segment from a stream of documents. Documents are
// tokenized and their postings recorded in memory, with their field norms, fast-field values and
// stored fields; `finalize` optionally renumbers them by the index's sort field, then writes
// postings, positions and terms, fast fields, field norms and the document store.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lumivar/core/index.h"
#include "lumivar/fastfield/fast_fields.h"
#include "lumivar/fieldnorm/fieldnorm.h"
#include "lumivar/indexer/segment_serializer.h"
#include "lumivar/postings/postings_writer.h"
#include "lumivar/schema/document.h"
#include "lumivar/schema/term.h"
#include "lumivar/tokenizer/text_analyzer.h"

namespace quorva::lumivar {

// The term table's initial size from the memory budget: the largest 2^k, 10 <= k <= 19, with
// 16 * 2^k < budget / 3. A budget below 49,155 bytes is refused.
size_t compute_initial_table_size(uint64_t budget);

class SegmentWriter {
 public:
  static std::unique_ptr<SegmentWriter> for_segment(uint64_t memory_budget, Segment segment);

  // The document gets id max_doc. After an error the writer no longer describes a consistent
  // segment and must be abandoned.
  void add_document(uint64_t opstamp, const Document& doc);
  // Writes every file; returns the opstamps in final document order.
  std::vector<uint64_t> finalize();
  uint32_t max_doc() const { return max_doc_; }
  // Bytes held by the term table and posting lists.
  size_t mem_usage() const;

 private:
  SegmentWriter(Segment segment, size_t table_size);
  void index_document(uint32_t doc_id, const Document& doc);

  Segment segment_;
  Schema schema_;
  uint32_t max_doc_ = 0;
  IndexingBuffers ctx_;
  std::vector<std::unique_ptr<PostingsWriter>> postings_writers_;
  FieldNormsWriter fieldnorms_writer_;
  std::optional<SegmentSerializer> serializer_;
  FastFieldsWriter fast_fields_writer_;
  std::vector<uint64_t> doc_opstamps_;
  std::vector<TextAnalyzer> analyzers_;
  Term term_buffer_;
  std::vector<std::pair<uint32_t, uint32_t>> field_order_;  // (field, value index), reused
};

// Writes a whole index as one segment: documents get opstamps 0, 1, 2, ...
class SingleSegmentIndexWriter {
 public:
  SingleSegmentIndexWriter(Index index, uint64_t memory_budget);
  void add_document(const Document& doc);
  // Finalizes the segment and saves the index meta listing it.
  Index finalize();
  uint32_t max_doc() const { return writer_->max_doc(); }

 private:
  Segment segment_;
  std::unique_ptr<SegmentWriter> writer_;
  uint64_t opstamp_ = 0;
};

}  // namespace quorva::lumivar

#pragma once
// The in-memory half of the inverted index. While a segment is written, every indexed value of
// every field reaches its field's postings writer; each (document, term, position) event updates
// the term's recorder, held as the value of the term's entry in the segment's one term table.
// `serialize_postings` then sorts all terms, gives the terms of text and facet fields their
// ordinals, and replays every recorder into the postings serializer.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/json/json.h"
#include "lumivar/fieldnorm/fieldnorm.h"
#include "lumivar/indexer/doc_id_mapping.h"
#include "lumivar/postings/serializer.h"
#include "lumivar/schema/document.h"
#include "lumivar/schema/schema.h"
#include "lumivar/schema/term.h"
#include "lumivar/stacker/arena_hashmap.h"
#include "lumivar/stacker/memory_arena.h"
#include "lumivar/tokenizer/text_analyzer.h"
#include "lumivar/tokenizer/tokenizer.h"

namespace quorva::lumivar {

// Tokens longer than this many bytes are not indexed (65,535 less the 5 header bytes).
inline constexpr size_t kMaxTokenLen = 65530;

struct IndexingBuffers {
  explicit IndexingBuffers(size_t table_size) : term_index(table_size) {}
  ArenaHashMap term_index;
  MemoryArena arena;
};

struct IndexingPosition {
  uint32_t num_tokens = 0;
  uint32_t end_position = 0;
};

// One term of the table: its bytes, the address of its recorder and its term id.
struct TermEntry {
  std::span<const uint8_t> term;
  Addr value;
  uint64_t term_id;
};

class PostingsWriter {
 public:
  virtual ~PostingsWriter() = default;
  virtual uint64_t subscribe(uint32_t doc, uint32_t position, const Term& term,
                             IndexingBuffers& ctx) = 0;
  // Writes every term of the field (sorted).
  virtual void serialize(std::span<const TermEntry> terms, const DocIdMapping* mapping,
                         const IndexingBuffers& ctx, FieldSerializer& serializer) = 0;
  // Indexes every token of the stream; `term` holds the field header (and for JSON the path and
  // "s"); when `term_ids` is given it receives one term id per indexed token.
  virtual void index_text(uint32_t doc, TokenStream& tokens, Term& term, IndexingBuffers& ctx,
                          IndexingPosition& pos, std::vector<uint64_t>* term_ids) = 0;
  virtual uint64_t total_num_tokens() const = 0;
};

// The writer a field's type and indexing options call for.
std::unique_ptr<PostingsWriter> posting_writer_from_field_entry(const FieldEntry& entry);

// Writes the JSON path and value of a term into a term buffer.
class JsonTermWriter {
 public:
  // Cuts the buffer to its header and sets the type code to "j".
  JsonTermWriter(Term& term, bool expand_dots);
  void push_path_segment(std::string_view key);
  void pop_path_segment();
  void close_path_and_set_type(Type t);
  Term& term() { return term_; }

 private:
  Term& term_;
  bool expand_dots_;
  std::vector<size_t> path_stack_;
};

// Indexes the values of a JSON field of one document (each must be an object: `SchemaError`
// "Expected a Json for field \"name\"" otherwise).
void index_json_values(uint32_t doc, std::span<const Value* const> values,
                       const TextAnalyzer& analyzer, bool expand_dots,
                       const std::string& field_name, Term& term, PostingsWriter& writer,
                       IndexingBuffers& ctx);

// Term id -> ordinal within its field, for every term of a text or facet field (ids not of such
// fields are left 0).
using TermOrdinals = std::vector<uint64_t>;

TermOrdinals serialize_postings(IndexingBuffers& ctx,
                                std::vector<std::unique_ptr<PostingsWriter>>& writers,
                                const FieldNormReaders& norms, const DocIdMapping* mapping,
                                const Schema& schema, InvertedIndexSerializer& serializer);

}  // namespace quorva::lumivar

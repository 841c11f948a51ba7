#pragma once
// Deletes of a stored text segment, kept beside it in two side files instead of rewriting it:
//
// Alive-bitset file: u32 M (the segment's documents), then ceil(M / 64) u64 words; document d is
// bit d mod 64 of word d / 64, set while alive. The text engine's own alive-bitset reader takes
// the same bytes.
//
// Deleted-terms file: u8 version (1), u16 H = 20 x n, then n headers ascending by field (u32
// field, u64 deleted tokens of the field, u32 length of its Elias-Fano block, u32 length of its
// DACs block), then each field's two blocks in header order (succinct_codec.h). The term
// ordinals that have deleted documents go into the Elias-Fano block, their counts into the DACs
// block. A field whose deleted-term map is empty is left out (its deleted tokens with it). A
// segment without deleted terms has the 3-byte file 01 00 00.
//
// `MemoryDeletionTracker` is the writable form (a segment being built, or new deletes being
// applied); `StaticDeletionTracker` the read-only one of an opened segment, read by any number of
// queries at once. Loading and writing block.
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <vector>

#include "lumivar/postings/alive_bitset.h"
#include "lumivar/schema/schema.h"
#include "lumivar/termdict/term_dictionary.h"

namespace quorva::text_search::tracker {

inline constexpr uint8_t DELETED_TERMS_TABLE_VERSION = 1;

struct FieldTermMetadata {
  std::map<uint64_t, uint32_t> term_documents_deleted;  // term ordinal -> deleted documents
  uint64_t num_terms_deleted = 0;
  friend bool operator==(const FieldTermMetadata&, const FieldTermMetadata&) = default;
};

struct SegmentTermMetadata {
  std::map<lumivar::Field, FieldTermMetadata> fields;
  // Sums counts per field and ordinal, and the deleted tokens.
  SegmentTermMetadata& operator+=(SegmentTermMetadata other);
  friend bool operator==(const SegmentTermMetadata&, const SegmentTermMetadata&) = default;
};

struct DeletedTermsTable {
  std::vector<uint64_t> term_ordinals;      // ascending
  std::vector<uint64_t> documents_deleted;  // aligned with `term_ordinals`
  uint64_t num_terms_deleted = 0;
  // None when no term has deleted documents.
  static std::optional<DeletedTermsTable> from(const FieldTermMetadata& m);
  FieldTermMetadata to_metadata() const;
};

// One bit per document, set while alive, with the count of set bits.
class AliveBits {
 public:
  explicit AliveBits(uint32_t max_value = 0, bool full = false);
  static AliveBits from_words(uint32_t max_value, std::vector<uint64_t> words);
  bool contains(uint32_t d) const { return d < max_ && ((words_[d >> 6] >> (d & 63)) & 1); }
  void remove(uint32_t d);
  uint32_t max_value() const { return max_; }
  uint64_t len() const { return len_; }
  const std::vector<uint64_t>& words() const { return words_; }

 private:
  uint32_t max_;
  std::vector<uint64_t> words_;
  uint64_t len_ = 0;
};

class MemoryDeletionTracker {
 public:
  // All `num_documents` alive, no deleted terms.
  explicit MemoryDeletionTracker(uint32_t num_documents);
  MemoryDeletionTracker(AliveBits alive, SegmentTermMetadata metadata)
      : alive_bitset(std::move(alive)), term_metadata(std::move(metadata)) {}

  // The two files of a segment; a short alive-bitset file is a read error.
  static MemoryDeletionTracker load(const std::filesystem::path& alive_bitset_path,
                                    const std::filesystem::path& deleted_terms_path);

  void update_term_metadata(SegmentTermMetadata metadata) { term_metadata += std::move(metadata); }

  // The two files' bytes appended to the buffers. Fails ("out of range integral type conversion
  // attempted") beyond 3276 tables or for a block of 4 GiB or more, before anything is appended
  // to the deleted-terms buffer past its version byte.
  void write(std::vector<uint8_t>& alive_out, std::vector<uint8_t>& deleted_terms_out) &&;
  // Both files created (or truncated), written through 8 KiB buffers, data-synced and closed, the
  // alive bitset first. On failure the partial files stay.
  void write_to_path(const std::filesystem::path& alive_bitset_path,
                     const std::filesystem::path& deleted_terms_path) &&;

  AliveBits alive_bitset;
  SegmentTermMetadata term_metadata;
};

class StaticDeletionTracker {
 public:
  // The deleted-terms file beside an opened alive bitset.
  static StaticDeletionTracker load(lumivar::AliveBitSet alive,
                                    const std::filesystem::path& deleted_terms_path);
  // Parses a whole deleted-terms file. Checks, in order: the version ("Condition failed:
  // `version == DELETED_TERMS_TABLE_VERSION` (<v> vs 1)"), every block length against the bytes
  // left before anything is allocated ("failed to fill whole buffer", with "Expected to fill
  // EliasFano buffer with {} bytes" for the first block of a field), the decoded blocks, then the
  // total ("Deleted terms file length mismatch, expected {}, got {}"). Observes
  // "deleted_terms_table_size_bytes" and times "load_deleted_terms_table_seconds".
  static std::map<lumivar::Field, DeletedTermsTable> load_deleted_terms(
      std::span<const uint8_t> file);

  // 0 when the field has no table or the ordinal has no entry.
  uint32_t term_documents_deleted(lumivar::Field field, uint64_t term_ord) const;
  // The dictionary's document frequency less the deleted documents ("doc_frequency underflow").
  uint32_t doc_frequency(lumivar::Field field, const lumivar::TermDictionary& dict,
                         uint64_t term_ord) const;
  uint64_t num_terms_deleted(lumivar::Field field) const;

  const lumivar::AliveBitSet& alive_bitset() const { return alive_; }
  const std::map<lumivar::Field, DeletedTermsTable>& deleted_terms() const {
    return deleted_terms_;
  }

 private:
  StaticDeletionTracker(lumivar::AliveBitSet a, std::map<lumivar::Field, DeletedTermsTable> t)
      : alive_(std::move(a)), deleted_terms_(std::move(t)) {}
  lumivar::AliveBitSet alive_;
  std::map<lumivar::Field, DeletedTermsTable> deleted_terms_;
};

// The alive-bitset file of an opened segment, read whole ("alive_bitset_size_bytes",
// "load_alive_bitset_seconds").
lumivar::AliveBitSet load_alive_bitset(const std::filesystem::path& path);

}  // namespace quorva::text_search::tracker

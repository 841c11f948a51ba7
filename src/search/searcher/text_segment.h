#pragma once
// Opened stored text segments and the CPU-bound bodies of the text queries run on them. A
// segment's deletes live in its side files, so every count BM25 uses is discounted by its
// deletion tracker: a term's document frequency by its deleted documents, a field's tokens by the
// deleted tokens, the document count is the alive count.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/id_tracker/static_id_tracker.h"
#include "lumivar/core/searcher.h"
#include "search/archive/cache.h"
#include "search/searcher.h"
#include "text_search/tracker/deletion_tracker.h"

namespace quorva::search::searcher {

inline constexpr size_t MAX_UNIQUE_QUERY_TERMS = 64;
inline constexpr uint32_t MAX_EDIT_DISTANCE = 2;

// The local files of a stored text segment: the text segment cache's key.
struct TextDiskSegmentPaths {
  std::filesystem::path index_path;
  std::filesystem::path alive_bitset_path;
  std::filesystem::path deleted_terms_table_path;
  std::filesystem::path id_tracker_path;
  friend bool operator==(const TextDiskSegmentPaths&, const TextDiskSegmentPaths&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const TextDiskSegmentPaths& p) {
    return H::combine(std::move(h), p.index_path.native(), p.alive_bitset_path.native(),
                      p.deleted_terms_table_path.native(), p.id_tracker_path.native());
  }
  std::string debug_string() const;
};

// An opened segment, or none when the stored index holds no segment (every query answers
// empty). Immutable; shared by every query using it. Counts 1 in the cache. `holds` keep its
// fetched files on disk while it is cached.
struct TextSegment {
  struct Opened {
    common::id_tracker::StaticIdTracker id_tracker;
    lumivar::Searcher searcher;
    text_search::tracker::StaticDeletionTracker deletion_tracker;
    uint32_t segment_ord = 0;
  };
  std::shared_ptr<const Opened> segment;
  std::vector<archive::DirHold> holds;
  uint64_t size() const { return 1; }
};

// Opens the segment's four files (blocking): "Condition failed:
// `searcher.segment_readers().len() == 1` (n vs 1)" for an index of several segments.
TextSegment open_text_segment(const TextDiskSegmentPaths& paths);

std::vector<TokenMatch> query_tokens_impl(const TextSegment& segment,
                                          const std::vector<TokenQuery>& queries,
                                          size_t max_results);
Bm25Stats query_bm25_stats_impl(const TextSegment& segment,
                                const std::vector<lumivar::Term>& terms);
std::vector<PostingListMatch> query_posting_lists_impl(const TextSegment& segment,
                                                       const PostingListQuery& query);

// The term ordinals of the values in an opened index: "Expected 1 reader, but got {}", and
// "Segment must contain term" for a value not in the dictionary.
std::map<lumivar::Field, std::vector<uint64_t>> term_ordinals(
    const lumivar::Searcher& searcher,
    const std::map<lumivar::Field, std::vector<std::vector<uint8_t>>>& values);

}  // namespace quorva::search::searcher

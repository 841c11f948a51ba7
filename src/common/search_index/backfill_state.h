#pragma once
// Backfill progress of a text or vector index: the segments built so far, where the table scan
// resumes, and whether the index is staged.
//
// One typed record serves both kinds (`BackfillState<Segment>`). The stored forms differ:
//   - text (`SerializedTextIndexBackfillState`): "segments", "cursor" (an object holding
//     "table_scan_cursor" and "last_segment_ts"), "staged";
//   - vector (`SerializedVectorIndexBackfillState`): flat "segments", "table_scan_cursor",
//     "last_segment_ts", "staged".
// Every stored key may be absent or null. The cursor bytes are stored as an array of integers
// 0 to 255, never as a bytes value.
// Stored to typed: `last_segment_ts`, when present, is made a `Timestamp` first (negative: "out
// of range integral type conversion attempted"); then exactly one of the two cursor halves fails
// with "{Text,Vector}IndexBackfillState must have both table_scan_cursor and last_segment_ts";
// then the segments are converted in order; absent `staged` is false.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/search_index/segments.h"
#include "common/search_index/stored_reader.h"
#include "sync_types/timestamp.h"
#include "value/serde.h"

namespace quorva::common::search_index {

// Where a backfill goes on: the snapshot timestamp of its table scan, and the encoded index key
// after which the scan resumes (opaque here).
struct SearchBackfillCursor {
  sync_types::Timestamp last_segment_ts;
  std::vector<uint8_t> table_scan_cursor;

  // SearchBackfillCursor { last_segment_ts: Timestamp(5), table_scan_cursor: [1, 2] }
  std::string debug_string() const;
  friend bool operator==(const SearchBackfillCursor&, const SearchBackfillCursor&) = default;
};

template <typename Segment>
struct BackfillState {
  std::vector<Segment> segments;
  // Absent until a step has been committed.
  std::optional<SearchBackfillCursor> cursor;
  bool staged = false;

  // BackfillState { segments: [...], cursor: Some(...) | None, staged: false }
  std::string debug_string() const;
  friend bool operator==(const BackfillState&, const BackfillState&) = default;
};

using TextBackfillState = BackfillState<FragmentedTextSegment>;
using VectorBackfillState = BackfillState<FragmentedVectorSegment>;

struct SerializedTextBackfillCursor {
  std::optional<std::vector<uint8_t>> table_scan_cursor;
  std::optional<int64_t> last_segment_ts;
  friend bool operator==(const SerializedTextBackfillCursor&,
                         const SerializedTextBackfillCursor&) = default;
};

struct SerializedTextIndexBackfillState {
  std::optional<std::vector<SerializedFragmentedTextSegment>> segments;
  std::optional<SerializedTextBackfillCursor> cursor;
  std::optional<bool> staged;

  // Never fails: the segment list is always present, the cursor present exactly when the typed
  // one is, `staged` always a boolean.
  static SerializedTextIndexBackfillState try_from(const TextBackfillState& s);
  friend bool operator==(const SerializedTextIndexBackfillState&,
                         const SerializedTextIndexBackfillState&) = default;
};

struct SerializedVectorIndexBackfillState {
  std::optional<std::vector<SerializedFragmentedVectorSegment>> segments;
  std::optional<std::vector<uint8_t>> table_scan_cursor;
  std::optional<int64_t> last_segment_ts;
  std::optional<bool> staged;

  static SerializedVectorIndexBackfillState try_from(const VectorBackfillState& s);
  friend bool operator==(const SerializedVectorIndexBackfillState&,
                         const SerializedVectorIndexBackfillState&) = default;
};

TextBackfillState backfill_state_try_from(SerializedTextIndexBackfillState s);
VectorBackfillState backfill_state_try_from(SerializedVectorIndexBackfillState s);

// Reading (object, or array of 3 / 2 / 4 values in declared order).
SerializedTextIndexBackfillState read_text_backfill_state(const stored::Content& c);
SerializedTextBackfillCursor read_text_backfill_cursor(const stored::Content& c);
SerializedVectorIndexBackfillState read_vector_backfill_state(const stored::Content& c);

// Writing every key (absent values as null) into an object the caller opened.
void write_text_backfill_fields(const SerializedTextIndexBackfillState& s,
                                value::serde::SerializeMap& m);
void write_vector_backfill_fields(const SerializedVectorIndexBackfillState& s,
                                  value::serde::SerializeMap& m);

extern template struct BackfillState<FragmentedTextSegment>;
extern template struct BackfillState<FragmentedVectorSegment>;

}  // namespace quorva::common::search_index

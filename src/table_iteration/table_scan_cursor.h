#pragma once
// How far a scan of one index has read, for scans that read an index page by page in ascending
// key order (the table iterator, and incremental scans elsewhere).
#include <compare>
#include <optional>
#include <string>

#include "common/index/index_key.h"
#include "common/interval/interval.h"

namespace quorva::table_iteration {

using common::index::IndexKeyBytes;
using common::interval::CursorPosition;
using common::interval::Interval;

// Positions in scan order: after key a comes before after key b when a sorts before b bytewise;
// every after-key position comes before the end of the index.
std::strong_ordering compare_positions(const CursorPosition& a, const CursorPosition& b);

// Whether a scan that had read up to `page_start` has already passed `key` (and so returned
// whatever lay there): never before anything was read, always at the end of the index, and after
// key k exactly when `key` sorts at or before k.
bool cursor_has_walked(const std::optional<CursorPosition>& page_start, const IndexKeyBytes& key);

// "After([1, 2])" or "End"; "None" for an absent position, "Some(...)" around a present one.
std::string position_debug(const CursorPosition& position);
std::string position_debug(const std::optional<CursorPosition>& position);

class TableScanCursor {
 public:
  TableScanCursor() = default;
  explicit TableScanCursor(std::optional<CursorPosition> index_key)
      : index_key_(std::move(index_key)) {}

  // Absent before anything was read; after a page, the position of the last key read, or the end
  // of the index once a page came back short.
  const std::optional<CursorPosition>& index_key() const { return index_key_; }

  // Moves the cursor forward. A position that is not strictly after the stored one fails with
  // "Condition failed: `index_key > existing_key`" and leaves the cursor as it was.
  void advance(CursorPosition position);

  // The keys not read yet: everything before any read; nothing at the end of the index; after
  // key k, everything from the smallest key that sorts after k and after every key extending k.
  Interval interval() const;

  // "TableScanCursor { index_key: Some(After([...])) }"
  std::string debug_string() const;

 private:
  std::optional<CursorPosition> index_key_;
};

}  // namespace quorva::table_iteration

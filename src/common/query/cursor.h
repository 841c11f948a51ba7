#pragma once
// Cursors of paginated queries and the journal that remembers where the last page ended. (Their
// protocol-buffer forms and encryption belong to the wire types and the key service.)
#include <cstdint>
#include <optional>
#include <vector>

#include "common/interval/interval.h"

namespace quorva::common::query {

using interval::CursorPosition;

struct Cursor {
  CursorPosition position;
  // The fingerprint of the query the cursor belongs to (32 bytes).
  std::vector<uint8_t> query_fingerprint;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// Where the last page of a paginated query ended.
struct QueryJournal {
  std::optional<Cursor> end_cursor;
  friend bool operator==(const QueryJournal&, const QueryJournal&) = default;
};

}  // namespace quorva::common::query

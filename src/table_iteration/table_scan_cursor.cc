#include "table_iteration/table_scan_cursor.h"

#include "base/error/error.h"

namespace quorva::table_iteration {

using common::interval::compare_keys;
using common::interval::Order;

std::strong_ordering compare_positions(const CursorPosition& a, const CursorPosition& b) {
  if (a.is_end() || b.is_end()) {
    return a.is_end() == b.is_end() ? std::strong_ordering::equal
           : a.is_end()             ? std::strong_ordering::greater
                                    : std::strong_ordering::less;
  }
  return compare_keys(a.after_key()->bytes(), b.after_key()->bytes());
}

bool cursor_has_walked(const std::optional<CursorPosition>& page_start, const IndexKeyBytes& key) {
  if (!page_start) return false;
  if (page_start->is_end()) return true;
  return compare_keys(key.as_span(), page_start->after_key()->bytes()) <= 0;
}

std::string position_debug(const CursorPosition& position) {
  if (position.is_end()) return "End";
  return "After(" + common::interval::key_debug(position.after_key()->bytes()) + ")";
}

std::string position_debug(const std::optional<CursorPosition>& position) {
  return position ? "Some(" + position_debug(*position) + ")" : "None";
}

void TableScanCursor::advance(CursorPosition position) {
  if (index_key_ && compare_positions(position, *index_key_) <= 0) {
    throw errors::Error("Condition failed: `index_key > existing_key`");
  }
  index_key_ = std::move(position);
}

Interval TableScanCursor::interval() const {
  if (!index_key_) return Interval::all();
  return Interval::all().split(*index_key_, Order::Asc).second;
}

std::string TableScanCursor::debug_string() const {
  return "TableScanCursor { index_key: " + position_debug(index_key_) + " }";
}

}  // namespace quorva::table_iteration

#include "sqlite/statement_cache.h"

namespace quorva::sqlite {

StatementCache::Guard StatementCache::get(Connection& conn, std::string_view sql) {
  auto found = index_.find(sql);
  if (found != index_.end()) {
    entries_.splice(entries_.begin(), entries_, found->second);
    return Guard(entries_.front().second);
  }
  auto stmt = std::make_shared<Statement>(conn.prepare(sql));
  if (capacity_ == 0) return Guard(std::move(stmt));
  if (entries_.size() >= capacity_) {
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
  entries_.emplace_front(std::string(sql), stmt);
  // The key views the entry's own copy of the text, which never moves inside the list.
  index_.emplace(entries_.front().first, entries_.begin());
  return Guard(std::move(stmt));
}

}  // namespace quorva::sqlite

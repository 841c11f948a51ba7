#pragma once
// The connection's cache of prepared statements (writes and reads alike), keyed by statement
// text, holding at most `capacity` statements and dropping the least recently used one. A
// statement is in one use at a time: a caller never holds two guards of the same text.
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "sqlite/connection.h"

namespace quorva::sqlite {

class StatementCache {
 public:
  explicit StatementCache(size_t capacity) : capacity_(capacity) {}

  // A statement taken from the cache for one use: reset (bindings cleared) when the guard goes.
  // The statement stays valid for the guard's life even when the cache drops it meanwhile.
  class Guard {
   public:
    explicit Guard(std::shared_ptr<Statement> stmt) : stmt_(std::move(stmt)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (stmt_) stmt_->reset();
    }
    Statement& operator*() const { return *stmt_; }
    Statement* operator->() const { return stmt_.get(); }

   private:
    std::shared_ptr<Statement> stmt_;
  };

  // The cached statement of `sql`, prepared on `conn` on a miss.
  Guard get(Connection& conn, std::string_view sql);

  size_t size() const { return entries_.size(); }
  // Finalises every cached statement (before the connection closes).
  void clear() {
    index_.clear();
    entries_.clear();
  }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<Statement>>;
  size_t capacity_;
  // Most recently used first.
  std::list<Entry> entries_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace quorva::sqlite

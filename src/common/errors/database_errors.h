#pragma once
// The three kinds of database failure that callers tell apart by type, whatever wraps them: a
// lost persistence lease, a database call that timed out, and any other operational failure.
// Each constructor builds a complete error value: the kind's object as the root, with the
// metadata of an operational internal error over it (HTTP 500, tag "InternalServerError").
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace quorva::errors {

class LeaseLostError final : public ErrorObjectBase<LeaseLostError> {
 public:
  std::string display() const override { return "Lease Lost"; }
  std::string debug_string() const { return "LeaseLostError"; }
};

class DatabaseTimeoutError final : public ErrorObjectBase<DatabaseTimeoutError> {
 public:
  // `database` has static storage: the drivers pass "Postgres" or "MySQL".
  explicit DatabaseTimeoutError(std::string_view database) : database_(database) {}
  std::string_view database() const { return database_; }
  std::string display() const override;
  std::string debug_string() const;

 private:
  std::string_view database_;
};

// Transparent: shows and chains exactly like the driver's error it wraps.
class DatabaseOperationalError final : public ErrorObjectBase<DatabaseOperationalError> {
 public:
  explicit DatabaseOperationalError(Error inner) : inner_(std::move(inner)) {}
  const Error& inner() const { return inner_; }
  std::string display() const override { return inner_.display(); }
  // The wrapped value's chain below its outermost layer, so that a value rooted here chains
  // exactly like the wrapped one.
  std::vector<std::string> causes() const override;
  std::string debug_string() const;

 private:
  Error inner_;
};

Error lease_lost_error();
Error database_timeout_error(std::string_view database);
Error database_operational_error(Error inner);

// Whether a failed database operation may be retried: the value holds a `DatabaseTimeoutError`
// or a `DatabaseOperationalError` layer. A lost lease is never transient.
bool is_transient_db_error(const Error& e);

}  // namespace quorva::errors

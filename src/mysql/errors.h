#pragma once
// The MySQL client library's failures as one error type, their classification into operational
// and other errors, the refusal of a reply too large for a proxy, and the error of opening the
// persistence.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error/error.h"

namespace quorva::mysql {

class MySqlError final : public errors::ErrorObjectBase<MySqlError> {
 public:
  enum class Kind {
    // A reply from the server carrying an error code, a five-character SQL state and a message.
    Server,
    // Socket and TLS failures of the client library.
    Io,
    // The client's own state: a connection found closed, a pool that was disconnected, misuse.
    Driver,
    // The database address could not be read.
    Url,
    Other,
  };
  MySqlError(Kind kind, unsigned code, std::string sqlstate, std::string message)
      : kind_(kind), code_(code), sqlstate_(std::move(sqlstate)), message_(std::move(message)) {}

  static MySqlError server(unsigned code, std::string state, std::string message) {
    return MySqlError(Kind::Server, code, std::move(state), std::move(message));
  }
  // A client-library error code (2000 and up): its I/O codes are Io, the rest Other.
  static MySqlError client(unsigned code, std::string state, std::string message);
  static MySqlError driver(std::string message, bool closed) {
    return MySqlError(Kind::Driver, closed ? 1 : 0, "", std::move(message));
  }

  Kind kind() const { return kind_; }
  unsigned code() const { return code_; }
  const std::string& sqlstate() const { return sqlstate_; }
  const std::string& message() const { return message_; }
  // Server errors: "ERROR {code} ({state}): {message}"; the others their message.
  std::string display() const override;

 private:
  Kind kind_;
  unsigned code_;
  std::string sqlstate_;
  std::string message_;
};

// Operational failures (I/O; a closed connection or pool; server codes 1040, 1053, 1290, 2013, and
// 1105 with a proxy's message) become `database_operational_error`; every other error is returned
// as it is.
errors::Error classify_mysql_error(errors::Error error);
bool is_operational(const MySqlError& e);

// The server error of the chain when it is the "message larger than max" refusal (1105, HY000):
// the first server error met from the outside decides.
std::optional<MySqlError> is_message_too_large_error(const errors::Error& error);

// The error of opening the persistence.
class ConnectError final : public errors::ErrorObjectBase<ConnectError> {
 public:
  std::string display() const override {
    return "persistence is read-only, data migration in progress";
  }
  std::string debug_string() const { return "ReadOnly"; }
  static errors::Error read_only() { return errors::Error(ConnectError()); }
};

}  // namespace quorva::mysql

#include "mysql/errors.h"

#include <fmt/format.h>

#include <array>

#include "common/errors/database_errors.h"

namespace quorva::mysql {

namespace {

// Client codes of lost, refused or broken connections (CR_CONNECTION_ERROR, CR_UNKNOWN_HOST,
// CR_SERVER_GONE_ERROR, CR_SERVER_LOST, CR_SSL_CONNECTION_ERROR, and the non-blocking and TLS
// read failures of Connector/C).
constexpr std::array<unsigned, 7> kIoCodes = {2002, 2005, 2006, 2013, 2026, 5013, 5014};

constexpr std::array<std::string_view, 4> kProxyMessages = {
    "primary is not serving", "for tx killer rollback", "connection pool timed out",
    "connection timed out"};

// The MySQL errors of a chain from the outside in, looking through operational wrappers.
template <typename F>
bool walk(const errors::Error& error, F&& f) {
  for (size_t i = error.layer_count(); i-- > 0;) {
    const errors::ErrorObject& layer = error.layer(i);
    if (auto* m = dynamic_cast<const MySqlError*>(&layer)) {
      if (f(*m)) return true;
    } else if (auto* op = dynamic_cast<const errors::DatabaseOperationalError*>(&layer)) {
      if (walk(op->inner(), f)) return true;
    }
  }
  return false;
}

}  // namespace

MySqlError MySqlError::client(unsigned code, std::string state, std::string message) {
  for (unsigned c : kIoCodes) {
    if (c == code) return MySqlError(Kind::Io, code, std::move(state), std::move(message));
  }
  return MySqlError(Kind::Other, code, std::move(state), std::move(message));
}

std::string MySqlError::display() const {
  if (kind_ == Kind::Server) return fmt::format("ERROR {} ({}): {}", code_, sqlstate_, message_);
  return message_;
}

bool is_operational(const MySqlError& e) {
  switch (e.kind()) {
    case MySqlError::Kind::Io:
      return true;
    case MySqlError::Kind::Driver:
      return e.code() == 1;
    case MySqlError::Kind::Server:
      switch (e.code()) {
        case 1040:
        case 1053:
        case 1290:
        case 2013:
          return true;
        case 1105:
          for (auto m : kProxyMessages) {
            if (e.message().find(m) != std::string::npos) return true;
          }
          return false;
        default:
          return false;
      }
    default:
      return false;
  }
}

errors::Error classify_mysql_error(errors::Error error) {
  const auto* m = dynamic_cast<const MySqlError*>(&error.root());
  if (m && error.layer_count() == 1 && is_operational(*m)) {
    return errors::database_operational_error(std::move(error));
  }
  return error;
}

std::optional<MySqlError> is_message_too_large_error(const errors::Error& error) {
  std::optional<MySqlError> out;
  walk(error, [&](const MySqlError& m) {
    if (m.kind() != MySqlError::Kind::Server) return false;
    if (m.sqlstate() == "HY000" && m.code() == 1105 &&
        m.message().find("message larger than max") != std::string::npos) {
      out = m;
    }
    return true;  // the first server error decides
  });
  return out;
}

}  // namespace quorva::mysql

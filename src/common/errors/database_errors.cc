#include "common/errors/database_errors.h"

#include <fmt/format.h>

#include "errors/error_metadata.h"

namespace quorva::errors {
namespace {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string DatabaseTimeoutError::display() const {
  return fmt::format("Database Timeout ({})", database_);
}

std::string DatabaseTimeoutError::debug_string() const {
  return fmt::format("DatabaseTimeoutError({})", quoted(database_));
}

std::vector<std::string> DatabaseOperationalError::causes() const {
  std::vector<std::string> out;
  for (size_t i = inner_.layer_count() - 1; i-- > 0;) out.push_back(inner_.layer(i).display());
  for (auto& cause : inner_.root().causes()) out.push_back(std::move(cause));
  return out;
}

std::string DatabaseOperationalError::debug_string() const {
  return fmt::format("DatabaseOperationalError({})", inner_.chain());
}

Error lease_lost_error() {
  return Error(LeaseLostError()).context(ErrorMetadata::operational_internal_server_error());
}

Error database_timeout_error(std::string_view database) {
  return Error(DatabaseTimeoutError(database))
      .context(ErrorMetadata::operational_internal_server_error());
}

Error database_operational_error(Error inner) {
  return Error(DatabaseOperationalError(std::move(inner)))
      .context(ErrorMetadata::operational_internal_server_error());
}

bool is_transient_db_error(const Error& e) {
  return e.is<DatabaseTimeoutError>() || e.is<DatabaseOperationalError>();
}

}  // namespace quorva::errors

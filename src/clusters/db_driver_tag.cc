#include "clusters/db_driver_tag.h"

namespace quorva::clusters {

std::optional<DbDriverTag> DbDriverTag::from_spelling(std::string_view text) {
  if (text == "sqlite") return sqlite();
  if (text == "mysql-v5") return mysql();
  if (text == "mysql-v5-multitenant") return mysql_multitenant(PersistenceVersion::V5);
  if (text == "mysql-v6-multitenant") return mysql_multitenant(PersistenceVersion::V6);
  if (text == "postgres-v5") return postgres();
  return std::nullopt;
}

std::string_view DbDriverTag::spelling() const {
  switch (kind_) {
    case Kind::Sqlite:
      return "sqlite";
    case Kind::Postgres:
      return "postgres-v5";
    case Kind::MySql:
      return "mysql-v5";
    case Kind::MySqlMultitenant:
      return version_ == PersistenceVersion::V5 ? "mysql-v5-multitenant" : "mysql-v6-multitenant";
  }
  return "";
}

}  // namespace quorva::clusters

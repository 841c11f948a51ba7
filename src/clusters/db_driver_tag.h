#pragma once
// The database driver the operator chose on the command line.
#include <array>
#include <optional>
#include <string_view>

#include "common/persistence/persistence_version.h"

namespace quorva::clusters {

using common::persistence::PersistenceVersion;

class DbDriverTag {
 public:
  enum class Kind { Sqlite, Postgres, MySql, MySqlMultitenant };

  static constexpr DbDriverTag sqlite() {
    return DbDriverTag(Kind::Sqlite, PersistenceVersion::V5);
  }
  // Postgres and single-tenant MySQL stores only exist in the V5 layout.
  static constexpr DbDriverTag postgres() {
    return DbDriverTag(Kind::Postgres, PersistenceVersion::V5);
  }
  static constexpr DbDriverTag mysql() { return DbDriverTag(Kind::MySql, PersistenceVersion::V5); }
  static constexpr DbDriverTag mysql_multitenant(PersistenceVersion version) {
    return DbDriverTag(Kind::MySqlMultitenant, version);
  }

  // The command-line spellings, in the order they are offered as the option's possible values.
  static constexpr std::array<std::string_view, 5> kSpellings = {
      "sqlite", "mysql-v5", "mysql-v5-multitenant", "mysql-v6-multitenant", "postgres-v5"};
  // The tag of a spelling; none for any other text.
  static std::optional<DbDriverTag> from_spelling(std::string_view text);
  // The spelling of this tag.
  std::string_view spelling() const;

  Kind kind() const { return kind_; }
  // The layout generation of the store (V5 for SQLite).
  PersistenceVersion persistence_version() const { return version_; }

  friend constexpr bool operator==(const DbDriverTag&, const DbDriverTag&) = default;

 private:
  constexpr DbDriverTag(Kind kind, PersistenceVersion version) : kind_(kind), version_(version) {}
  Kind kind_;
  PersistenceVersion version_;
};

}  // namespace quorva::clusters

#pragma once
// Turns the operator's database cluster URL into the connection arguments of the chosen driver:
// the database name, and the TLS and leader options the driver needs, added as query pairs.
//
// A cluster URL may carry a password: nothing here puts the URL into an error, and the debug
// forms below show it with the password masked.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/url/url.h"
#include "clusters/db_driver_tag.h"

namespace quorva::clusters {

struct PostgresArgs {
  // The cluster URL with the database name as its path and the added query pairs.
  url::Url url;
  // Left absent here; the connection code may set it.
  std::optional<std::string> schema;
};

struct MySqlArgs {
  // The cluster URL with the added query pairs.
  url::Url url;
  std::string db_name;
  bool multitenant = false;
  bool require_leader = false;
};

using PersistenceArgs = std::variant<PostgresArgs, MySqlArgs>;

// Checks the cluster URL and completes it for `driver`. The URL's scheme is not examined. Plain
// errors: "cluster url username must be set" (checked first, whatever the driver), "no url for
// sqlite", "cluster url already contains db name: {path}", "cluster url must contain db name to
// use multitenant mysql driver", and for Postgres an instance name that gives no database name
// ("", ".", "..") "invalid database name {}".
PersistenceArgs persistence_args_from_cluster_url(std::string_view instance_name,
                                                  url::Url cluster_url, DbDriverTag driver,
                                                  bool require_ssl, bool require_leader);

// The URL's serialization with the password, when there is one, replaced by "***".
std::string redacted_url(const url::Url& url);
// "PostgresArgs { url: ..., schema: ... }" / "MySqlArgs { url: ..., db_name: ..., ... }", the URL
// redacted.
std::string debug_string(const PersistenceArgs& args);

}  // namespace quorva::clusters

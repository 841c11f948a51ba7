#pragma once
// `_auth`: the authentication providers configured for the deployment, one row each, in the
// global namespace only.
//
// The deploy pipeline replaces the whole set each time it has evaluated the auth configuration
// (`put`, which keeps the rows of providers that stay, so they keep their ids); request identity
// extraction, the application facade and the configuration endpoints read it (`get`).
#include <memory>
#include <vector>

#include "common/auth/auth_info.h"
#include "common/document/parsed_document.h"
#include "common/runtime/runtime.h"
#include "database/system_query/system_table.h"
#include "model/auth/types.h"
#include "value/table_name.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::auth {

struct AuthTable {
  using Metadata = AuthInfoPersisted;
  // "_auth".
  static value::TableName table_name();
  static std::vector<database::SystemIndex<AuthTable>> indexes() { return {}; }
};

// Inside the caller's transaction. Both operations refuse identities other than the instance
// admin and the system (Forbidden "SystemIdentityRequired", "Operation put_auth_config not
// permitted" / "Operation get_auth_config not permitted") before anything is read.
class AuthInfoModel {
 public:
  explicit AuthInfoModel(database::Transaction& tx) : tx_(tx) {}

  // Makes the table hold exactly `providers` (equal ones collapse); gives what was added and
  // removed. Rows of providers that stay are left untouched.
  runtime::Future<AuthDiff> put(std::vector<common::auth::AuthInfo> providers);
  // Every row, in the order of the table scan.
  runtime::Future<std::vector<common::document::ParsedDocument<common::auth::AuthInfo>>> get();

 private:
  database::Transaction& tx_;
};

}  // namespace quorva::model::auth

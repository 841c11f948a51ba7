#include "application/api/authenticate.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <utility>
#include <vector>

#include "authentication/id_token.h"
#include "database/transaction.h"
#include "model/auth/auth.h"

namespace quorva::application::api {

using common::identity::Identity;

namespace {

runtime::Future<Identity> check_admin_key(const authentication::ApplicationAuth& app_auth,
                                          sync_types::AuthenticationToken::Admin admin) {
  Identity checked = co_await app_auth.check_key(std::move(admin.key));
  if (!admin.acting_as.has_value()) co_return checked;
  auto* instance_admin = std::get_if<Identity::InstanceAdmin>(&checked.variant());
  if (instance_admin == nullptr) {
    throw errors::Error("Admin identity returned from check_admin_key was not an admin.");
  }
  co_return Identity(Identity::ActingUser{
      std::move(instance_admin->admin),
      std::make_shared<const sync_types::UserIdentityAttributes>(std::move(*admin.acting_as))});
}

runtime::Future<Identity> check_user_token(const database::Database& database,
                                           function_log::LogVisibility& log_visibility,
                                           authentication::ProviderHttpClient& http_client,
                                           std::string token,
                                           std::chrono::system_clock::time_point request_time) {
  database::Transaction tx = co_await database.begin(Identity::system());
  std::vector<common::auth::AuthInfo> providers;
  for (auto& row : co_await model::auth::AuthInfoModel(tx).get()) providers.push_back(row.value());
  const bool redact = co_await log_visibility.should_redact_logs_and_error(
      tx, Identity::unknown(), common::functions::AllowedVisibility::PublicOnly);
  common::identity::UserIdentity user = co_await authentication::validate_id_token(
      std::move(token), http_client, providers, request_time, redact);
  co_return Identity(Identity::User{std::move(user)});
}

}  // namespace

runtime::Future<Identity> authenticate_token(runtime::Runtime& runtime,
                                             const database::Database& database,
                                             const authentication::ApplicationAuth& app_auth,
                                             function_log::LogVisibility& log_visibility,
                                             authentication::ProviderHttpClient& http_client,
                                             sync_types::AuthenticationToken token) {
  const std::chrono::system_clock::time_point now = runtime.system_time();
  if (auto* admin = std::get_if<sync_types::AuthenticationToken::Admin>(&token.kind)) {
    co_return co_await check_admin_key(app_auth, std::move(*admin));
  }
  if (auto* user = std::get_if<sync_types::AuthenticationToken::User>(&token.kind)) {
    co_return co_await check_user_token(database, log_visibility, http_client,
                                        std::move(user->token), now);
  }
  co_return Identity::unknown();
}

}  // namespace quorva::application::api

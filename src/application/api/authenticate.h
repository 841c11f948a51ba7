#pragma once
// Turning the credential a client presented into the `Identity` every later call carries.
//
// - none: the unknown identity, without touching the database;
// - an admin key: what the application's key check answers (the instance admin or the system),
//   or its error ("BadAdminKey"); with acting-user attributes, an admin acting as that user,
//   which only an instance-admin key may become;
// - a user token: validated against the deployment's `_auth` providers (read in a system
//   transaction that is never committed) at the wall-clock time read once at the start, its error
//   details hidden when the deployment redacts errors for public callers.
#include "application/function_log/redaction.h"
#include "authentication/application_auth.h"
#include "authentication/provider_http_client.h"
#include "common/identity/identity.h"
#include "common/runtime/runtime.h"
#include "database/database.h"
#include "sync_types/client_messages.h"

namespace quorva::application::api {

runtime::Future<common::identity::Identity> authenticate_token(
    runtime::Runtime& runtime, const database::Database& database,
    const authentication::ApplicationAuth& app_auth, function_log::LogVisibility& log_visibility,
    authentication::ProviderHttpClient& http_client, sync_types::AuthenticationToken token);

}  // namespace quorva::application::api

#pragma once
// The single-step push (POST /api/push_config) and the two endpoints that read the deployed
// configuration back (POST /api/get_config, /api/get_config_hashes). Each takes its admin key
// from the JSON body and requires the `Deploy` operation before any other work.
//
// push_config: authenticates, converts the modules, checks the client library version ("1.2.3";
// BadRequest "InvalidVersion") and the Node version ("18", "20", "22", "24"; BadRequest
// "InvalidNodeVersion"), builds or reuses the external dependency package, uploads the source
// package, checks the combined size, makes the function configuration, reads the environment in
// a transaction that is dropped, analyses the modules and applies the configuration (retried on
// conflicts, with its audit row). A push of this protocol carries no components, so applying it
// unmounts every child component. Every failure after the body is read keeps its code and tag and
// has its message prefixed "Hit an error while pushing:" and a line break. Answers {}.
//
// get_config: the configuration record, every application module with its source (in path order)
// and the stored client library version, read in one transaction committed as "get_config".
// get_config_hashes: the same record and version, each module by path, SHA-256 and environment,
// and the Node version of the latest source package; its transaction is dropped. Failures are
// answered unchanged.
#include <utility>

#include "application/deploy_config/push_types.h"
#include "model/deployment_audit_log/events.h"
#include "common/http/message.h"
#include "common/http/router.h"
#include "common/identity/identity.h"
#include "common/runtime/runtime.h"
#include "local_backend/app_state.h"
#include "local_backend/deploy_config/types.h"

namespace quorva::local_backend::deploy_config {

runtime::Future<common::http::Response> push_config(LocalAppState state,
                                                    common::http::Request& request);
// The work of push_config after the body is read (its errors not yet reworded): the caller's
// identity and what the apply step stored.
runtime::Future<std::pair<common::identity::Identity, application::ConfigMetadataAndSchema>>
push_config_handler(const application::Application& application,
                    model::deployment_audit_log::RequestMetadata request_metadata,
                    ConfigJson config);

runtime::Future<common::http::Response> get_config(LocalAppState state,
                                                   common::http::Request& request);
runtime::Future<common::http::Response> get_config_hashes(LocalAppState state,
                                                          common::http::Request& request);

// push_config into `push` (the push layers), get_config and get_config_hashes into
// `command_line`; paths relative to /api.
void add_deploy_config_routes(common::http::Router& push, common::http::Router& command_line,
                              const LocalAppState& state);

}  // namespace quorva::local_backend::deploy_config

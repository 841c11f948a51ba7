#pragma once
// The schema endpoints, under /api:
//   POST /prepare_schema          PrepareSchemaArgs -> PrepareSchemaResponse (in the push layers)
//     Evaluates the schema module, submits the schema as pending in the root namespace and,
//     unless the call is a dry run (the default: only "dryRun": false is not one), prepares its
//     indexes in the same commit, with one "build_indexes" audit event when indexes change.
//   GET  /schema_state/:schema_id -> SchemaStateResponse
//     The state of one schema record and the root's developer indexes, read in one snapshot.
// The first takes the admin key from its body, the second the caller's credential from the
// Authorization header; both require the `Deploy` operation before any other work.
#include "common/http/message.h"
#include "common/http/router.h"
#include "common/runtime/runtime.h"
#include "local_backend/app_state.h"

namespace quorva::local_backend::schema {

runtime::Future<common::http::Response> prepare_schema(LocalAppState state,
                                                       common::http::Request& request);
runtime::Future<common::http::Response> schema_state(LocalAppState state,
                                                     common::http::Request& request);

// prepare_schema into `push`, schema_state into `command_line` (paths relative to /api).
void add_schema_routes(common::http::Router& push, common::http::Router& command_line,
                       const LocalAppState& state);

}  // namespace quorva::local_backend::schema

#pragma once
// The boundary between function execution dispatch and the machinery that runs JavaScript.
//
// Dispatch decides what runs, for whom, at which timestamp and under which limits; a
// `FunctionRunner` runs it. A query or mutation runs in a transaction of its own at the caller's
// begin timestamp that first sees the caller's prior writes; what it read and wrote comes back as a
// `FunctionFinalTransaction`, which the caller folds into its own transaction with
// `Transaction::apply_function_runner_tx`. Actions and HTTP actions run outside transactions and
// reach back into the server through `ActionCallbacks`.
//
// Besides runs, the runner analyses pushed modules and evaluates the schema, the auth config, the
// app and component definitions and component initializers for the deploy pipeline.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/auth/auth_config.h"
#include "common/bootstrap_model/components/definition/component_definition.h"
#include "common/component_refs/resource.h"
#include "common/components/component_definition_path.h"
#include "common/document/pending_document.h"
#include "common/env_vars/environment_variables.h"
#include "common/errors/js_error.h"
#include "common/execution_context/execution_context.h"
#include "common/functions/udf_type.h"
#include "common/identity/identity.h"
#include "common/query/cursor.h"
#include "common/runtime/bounded_channel.h"
#include "common/runtime/runtime.h"
#include "common/schemas/database_schema.h"
#include "common/types/index_name.h"
#include "common/types/repeatable_timestamp.h"
#include "database/reads.h"
#include "database/transaction.h"
#include "database/usage_stats.h"
#include "events/log_lines.h"
#include "model/config/module_config.h"
#include "model/config/udf_config.h"
#include "model/modules/analyzed_module.h"
#include "sync_types/identifier.h"
#include "sync_types/module_path.h"
#include "udf/action_callbacks.h"
#include "udf/action_outcome.h"
#include "udf/http_action.h"
#include "udf/udf_outcome.h"
#include "udf/validation.h"

namespace quorva::function_runner {

using EnvironmentVariables = std::map<common::env_vars::EnvVarName, common::env_vars::EnvVarValue>;
// The sending end of an unbounded channel (`runtime::unbounded_channel`).
using LogLineSender = runtime::BoundedSender<events::log_lines::LogLine>;

// The checked call of a query, mutation or action, and the journal of a paginated query the
// caller read before.
struct FunctionMetadata {
  udf::ValidatedPathAndArgs path_and_args;
  common::query::QueryJournal journal;
};

// The caller's response streamer, the checked route and the request head of an HTTP action,
// the path its router module sees (after the mounts and prefix that led to it) and the request
// body (none for a request without one).
struct HttpActionMetadata {
  udf::HttpActionResponseStreamer response_streamer;
  udf::ValidatedHttpPath route;
  udf::HttpActionRequestHead request_head;
  std::string routed_path;
  std::optional<runtime::BoundedReceiver<udf::HttpBodyItem>> body;
};

// What a run hands back, by kind.
struct FunctionOutcome {
  struct Query {
    udf::UdfOutcome outcome;
  };
  struct Mutation {
    udf::UdfOutcome outcome;
  };
  struct Action {
    udf::ActionOutcome outcome;
  };
  struct HttpAction {
    udf::HttpActionOutcome outcome;
  };
  std::variant<Query, Mutation, Action, HttpAction> v;

  common::functions::UdfType kind() const;
  // The outcome of a query or mutation; null for another kind.
  const udf::UdfOutcome* udf_outcome() const;
  udf::UdfOutcome* udf_outcome();
};

// What a query or mutation hands back of its transaction: its coalesced writes (one update per
// document), its begin timestamp, its read set and the documents it read per table.
struct FunctionFinalTransaction {
  std::vector<common::document::PendingDocumentUpdate> writes;
  common::types::RepeatableTimestamp begin_timestamp;
  database::TransactionReadSet reads;
  std::map<value::TabletId, uint64_t> rows_read_by_tablet;

  // Consumes a finished transaction: "Nested transaction in progress" while a sub-transaction
  // is still open in it.
  static FunctionFinalTransaction from_transaction(database::Transaction tx);
  // Folds it into `tx` ("Timestamp mismatch" when `tx` began at another timestamp).
  void apply_to(database::Transaction& tx) &&;
};

struct FunctionRunResult {
  // Present for queries and mutations.
  std::optional<FunctionFinalTransaction> transaction;
  FunctionOutcome outcome;
  database::FunctionUsageStats usage;
};

// The arguments of one run, in the order dispatch gives them.
struct RunFunctionArgs {
  RunFunctionArgs(common::functions::UdfType kind, common::identity::Identity identity,
                  common::types::RepeatableTimestamp begin_timestamp,
                  common::execution_context::ExecutionContext context)
      : kind(kind),
        identity(std::move(identity)),
        begin_timestamp(begin_timestamp),
        context(std::move(context)) {}

  common::functions::UdfType kind;
  common::identity::Identity identity;
  common::types::RepeatableTimestamp begin_timestamp;
  // The writes the caller's transaction already made; the run's transaction sees them.
  std::vector<common::document::PendingDocumentUpdate> prior_writes;
  // Required for actions and HTTP actions.
  std::optional<LogLineSender> log_sender;
  // Required for queries, mutations and actions.
  std::optional<FunctionMetadata> function_metadata;
  // Required for HTTP actions.
  std::optional<HttpActionMetadata> http_metadata;
  EnvironmentVariables system_env_vars;
  // For each index the database holds whole in memory, the timestamp of its last change at the
  // begin timestamp (`DatabaseSnapshot::in_memory_indexes_last_modified`): the run's registries
  // and its reads of those indexes come from the runner's cache under these timestamps. An index
  // missing here is read through persistence; a missing `_tables`, `_index`, `_components` or
  // `_schemas` fails the run ("_tables not configured to be in-memory").
  std::map<common::types::IndexId, common::types::Timestamp> index_timestamps;
  common::execution_context::ExecutionContext context;
};

using AnalyzedModules =
    std::map<sync_types::CanonicalizedModulePath, model::modules::AnalyzedModule>;
// The analysed modules by path, or the JavaScript error of the first module whose analysis threw.
using AnalyzeResult = std::variant<AnalyzedModules, errors::JsError>;
using ModuleConfigs = std::map<sync_types::CanonicalizedModulePath, model::config::ModuleConfig>;
using EvaluatedDefinitions = std::map<common::components::ComponentDefinitionPath,
                                      common::components::ComponentDefinitionMetadata>;
using ComponentArguments = std::map<sync_types::Identifier, common::components::Resource>;
using DependencyGraph = std::set<std::pair<common::components::ComponentDefinitionPath,
                                           common::components::ComponentDefinitionPath>>;

class FunctionRunner {
 public:
  virtual ~FunctionRunner() = default;

  virtual runtime::Future<FunctionRunResult> run_function(RunFunctionArgs args) = 0;

  // Every module must be an isolate module ("Can only analyze Isolate modules"); dependency
  // modules are importable but not analysed themselves.
  virtual runtime::Future<AnalyzeResult> analyze(model::config::UdfConfig udf_config,
                                                 ModuleConfigs modules,
                                                 EnvironmentVariables environment_variables) = 0;
  virtual runtime::Future<EvaluatedDefinitions> evaluate_app_definitions(
      model::config::ModuleConfig app_definition,
      std::map<common::components::ComponentDefinitionPath, model::config::ModuleConfig>
          component_definitions,
      DependencyGraph dependency_graph, EnvironmentVariables user_environment_variables,
      EnvironmentVariables system_environment_variables) = 0;
  virtual runtime::Future<ComponentArguments> evaluate_component_initializer(
      std::shared_ptr<const EvaluatedDefinitions> evaluated_definitions,
      common::components::ComponentDefinitionPath path, model::config::ModuleConfig definition,
      ComponentArguments args, common::components::ComponentName name) = 0;
  virtual runtime::Future<common::schemas::DatabaseSchema> evaluate_schema(
      std::string schema_bundle, std::optional<std::string> source_map,
      std::array<uint8_t, 32> rng_seed, runtime::UnixTimestamp unix_timestamp) = 0;
  // `explanation` prefixes the error of an invalid config ("The pushed auth config is invalid").
  virtual runtime::Future<common::auth::AuthConfig> evaluate_auth_config(
      std::string auth_config_bundle, std::optional<std::string> source_map,
      EnvironmentVariables environment_variables, std::string explanation) = 0;

  // The runner keeps only a weak reference: the callbacks' owner keeps them alive.
  virtual void set_action_callbacks(std::shared_ptr<udf::ActionCallbacks> callbacks) = 0;
};

}  // namespace quorva::function_runner

#include "application/api/application_api.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "application/api/authenticate.h"
#include "application/api/function_access.h"
#include "application/api/subscriptions.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::application::api {

runtime::Future<Identity> ApplicationApiImpl::authenticate(const ResolvedHostname& /*host*/,
                                                           RequestContext /*request*/,
                                                           sync_types::AuthenticationToken token) {
  co_return co_await authenticate_token(*app_.runtime(), app_.database(), *app_.app_auth(),
                                        *app_.log_visibility(), *app_.cached_http_client(),
                                        std::move(token));
}

runtime::Future<RedactedQueryReturn> ApplicationApiImpl::run_query(
    RequestContext request, PublicFunctionPath path, sync_types::SerializedArgs args,
    Identity identity, FunctionCaller caller, QueryTimestamp ts, std::optional<std::string> journal,
    std::optional<uint8_t> run_reason) {
  // A given timestamp must not lie beyond what the database has published for reads; the
  // client sent it.
  const common::types::RepeatableTimestamp latest = app_.database().now_ts_for_reads();
  if (ts.at.has_value() && latest.ts() < *ts.at) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "InvalidTimestamp", fmt::format("Invalid ts: {} is after the latest timestamp, {}",
                                        ts.at->display(), latest.ts().display())));
  }
  const common::types::RepeatableTimestamp at =
      ts.at.has_value() ? latest.prior_ts(*ts.at) : latest;
  if (ts.at.has_value()) {
    try {
      (void)app_.database().snapshot(at);
    } catch (errors::Error& e) {
      throw std::move(e).context(errors::ErrorMetadata::bad_request(
          "InvalidTimestamp",
          fmt::format("Invalid ts: {} is older than the history the server keeps; take a new one "
                      "from /api/query_ts",
                      at.ts().display())));
    }
  }
  co_return co_await app_.read_only_udf_at_ts(std::move(request), std::move(path), std::move(args),
                                              std::move(identity), at, std::move(journal),
                                              std::move(caller), run_reason.value_or(0));
}

runtime::Future<RedactedQueryReturn> ApplicationApiImpl::execute_public_query(
    const ResolvedHostname& /*host*/, RequestContext request, Identity identity, ExportPath path,
    sync_types::SerializedArgs args, FunctionCaller caller, QueryTimestamp ts,
    std::optional<std::string> journal, std::optional<uint8_t> run_reason) {
  check_public_caller(caller);
  PublicFunctionPath public_path(std::move(path));
  co_return co_await run_query(std::move(request), std::move(public_path), std::move(args),
                               std::move(identity), std::move(caller), ts, std::move(journal),
                               run_reason);
}

runtime::Future<RedactedQueryReturn> ApplicationApiImpl::execute_admin_query(
    const ResolvedHostname& /*host*/, RequestContext request, Identity identity,
    CanonicalizedComponentFunctionPath path, sync_types::SerializedArgs args, FunctionCaller caller,
    QueryTimestamp ts, std::optional<std::string> journal, std::optional<uint8_t> run_reason) {
  check_component_access(path.component, identity);
  PublicFunctionPath public_path(std::move(path));
  co_return co_await run_query(std::move(request), std::move(public_path), std::move(args),
                               std::move(identity), std::move(caller), ts, std::move(journal),
                               run_reason);
}

runtime::Future<MutationOutcome> ApplicationApiImpl::run_mutation(
    RequestContext request, PublicFunctionPath path, sync_types::SerializedArgs args,
    Identity identity,
    std::optional<model::session_requests::types::SessionRequestIdentifier> mutation_identifier,
    FunctionCaller caller, std::optional<uint64_t> mutation_queue_length) {
  co_return co_await app_.mutation_udf(std::move(request), std::move(path), std::move(args),
                                       std::move(identity), std::move(mutation_identifier),
                                       std::move(caller), mutation_queue_length);
}

runtime::Future<MutationOutcome> ApplicationApiImpl::execute_public_mutation(
    const ResolvedHostname& /*host*/, RequestContext request, Identity identity, ExportPath path,
    sync_types::SerializedArgs args, FunctionCaller caller,
    std::optional<model::session_requests::types::SessionRequestIdentifier> mutation_identifier,
    std::optional<uint64_t> mutation_queue_length) {
  check_public_caller(caller);
  co_return co_await run_mutation(
      std::move(request), PublicFunctionPath(std::move(path)), std::move(args), std::move(identity),
      std::move(mutation_identifier), std::move(caller), mutation_queue_length);
}

runtime::Future<MutationOutcome> ApplicationApiImpl::execute_admin_mutation(
    const ResolvedHostname& /*host*/, RequestContext request, Identity identity,
    CanonicalizedComponentFunctionPath path, sync_types::SerializedArgs args, FunctionCaller caller,
    std::optional<model::session_requests::types::SessionRequestIdentifier> mutation_identifier,
    std::optional<uint64_t> mutation_queue_length) {
  check_component_access(path.component, identity);
  co_return co_await run_mutation(
      std::move(request), PublicFunctionPath(std::move(path)), std::move(args), std::move(identity),
      std::move(mutation_identifier), std::move(caller), mutation_queue_length);
}

runtime::Future<ActionOutcome> ApplicationApiImpl::execute_public_action(
    const ResolvedHostname& /*host*/, RequestContext request, Identity identity, ExportPath path,
    sync_types::SerializedArgs args, FunctionCaller caller) {
  check_public_caller(caller);
  PublicFunctionPath public_path(std::move(path));
  co_return co_await app_.action_udf(std::move(request), std::move(public_path), std::move(args),
                                     std::move(identity), std::move(caller));
}

runtime::Future<ActionOutcome> ApplicationApiImpl::execute_admin_action(
    const ResolvedHostname& /*host*/, RequestContext request, Identity identity,
    CanonicalizedComponentFunctionPath path, sync_types::SerializedArgs args,
    FunctionCaller caller) {
  check_component_access(path.component, identity);
  PublicFunctionPath public_path(std::move(path));
  co_return co_await app_.action_udf(std::move(request), std::move(public_path), std::move(args),
                                     std::move(identity), std::move(caller));
}

runtime::Future<void> ApplicationApiImpl::execute_http_action(
    const ResolvedHostname& /*host*/, RequestContext request, udf::HttpActionRequest http_request,
    Identity identity, FunctionCaller caller, udf::HttpActionResponseStreamer response_streamer) {
  co_await app_.http_action_udf(std::move(http_request), std::move(response_streamer),
                                std::move(identity), std::move(request), std::move(caller));
}

runtime::Future<FunctionOutcome> ApplicationApiImpl::execute_any_function(
    const ResolvedHostname& /*host*/, RequestContext request, Identity identity,
    CanonicalizedComponentFunctionPath path, sync_types::SerializedArgs args,
    FunctionCaller caller) {
  check_component_access(path.component, identity);
  bool redact = false;
  {
    database::Transaction tx = co_await app_.database().begin(identity);
    redact = co_await app_.log_visibility()->should_redact_logs_and_error(
        tx, identity, caller.allowed_visibility());
  }
  std::optional<std::variant<common::functions::UdfType, FunctionError>> found;
  {
    database::Transaction tx = co_await app_.database().begin(identity);
    found = co_await find_any_function(tx, identity, path, redact, request.request_id);
  }
  if (auto* hidden = std::get_if<FunctionError>(&*found)) co_return std::move(*hidden);
  const common::functions::UdfType kind = std::get<common::functions::UdfType>(*found);
  PublicFunctionPath public_path(std::move(path));
  switch (kind) {
    case common::functions::UdfType::Query: {
      const common::types::RepeatableTimestamp ts = app_.database().now_ts_for_reads();
      RedactedQueryReturn ran = co_await app_.read_only_udf_at_ts(
          std::move(request), std::move(public_path), std::move(args), std::move(identity), ts,
          std::nullopt, std::move(caller), 0);
      if (auto* value = std::get_if<value::JsonPackedValue<value::QuorvaValue>>(&ran.result)) {
        co_return FunctionReturn{std::move(*value), std::move(ran.log_lines)};
      }
      co_return FunctionError{std::get<function_log::RedactedJsError>(std::move(ran.result)),
                              std::move(ran.log_lines)};
    }
    case common::functions::UdfType::Mutation: {
      MutationOutcome ran = co_await app_.mutation_udf(
          std::move(request), std::move(public_path), std::move(args), std::move(identity),
          std::nullopt, std::move(caller), std::nullopt);
      if (auto* ok = std::get_if<RedactedMutationReturn>(&ran)) {
        co_return FunctionReturn{std::move(ok->value), std::move(ok->log_lines)};
      }
      auto& failed = std::get<RedactedMutationError>(ran);
      co_return FunctionError{std::move(failed.error), std::move(failed.log_lines)};
    }
    case common::functions::UdfType::Action: {
      ActionOutcome ran =
          co_await app_.action_udf(std::move(request), std::move(public_path), std::move(args),
                                   std::move(identity), std::move(caller));
      if (auto* ok = std::get_if<RedactedActionReturn>(&ran)) {
        co_return FunctionReturn{std::move(ok->value), std::move(ok->log_lines)};
      }
      auto& failed = std::get<RedactedActionError>(ran);
      co_return FunctionError{std::move(failed.error), std::move(failed.log_lines)};
    }
    case common::functions::UdfType::HttpAction:
      break;
  }
  // `find_any_function` answers HTTP actions with a FunctionError.
  throw errors::Error("An HTTP action cannot be run as a function");
}

runtime::Future<common::types::RepeatableTimestamp> ApplicationApiImpl::latest_timestamp(
    const ResolvedHostname& /*host*/, RequestId /*request_id*/) {
  co_return app_.database().now_ts_for_reads();
}

runtime::Future<ComponentId> ApplicationApiImpl::check_store_file_authorization(
    const ResolvedHostname& /*host*/, RequestId request_id, std::string token,
    runtime::Duration validity) {
  co_return co_await app_.check_store_file_authorization(std::move(request_id), std::move(token),
                                                         validity);
}

runtime::Future<value::DeveloperDocumentId> ApplicationApiImpl::store_file(
    const ResolvedHostname& /*host*/, RequestId request_id, std::string origin,
    ComponentId component, std::optional<uint64_t> content_length,
    std::optional<std::string> content_type, std::optional<value::Sha256Digest> expected_sha256,
    storage::ByteStreamPtr body) {
  co_return co_await app_.store_file(std::move(request_id), std::move(origin), component,
                                     content_length, std::move(content_type), expected_sha256,
                                     std::move(body));
}

runtime::Future<file_storage::FileStream> ApplicationApiImpl::get_file_range(
    const ResolvedHostname& /*host*/, RequestId request_id, std::string origin,
    ComponentId component, model::file_storage::types::FileStorageId storage_id,
    file_storage::FileRange range) {
  co_return co_await app_.get_file_range(std::move(request_id), std::move(origin), component,
                                         std::move(storage_id), range);
}

runtime::Future<file_storage::FileStream> ApplicationApiImpl::get_file(
    const ResolvedHostname& /*host*/, RequestId request_id, std::string origin,
    ComponentId component, model::file_storage::types::FileStorageId storage_id) {
  co_return co_await app_.get_file(std::move(request_id), std::move(origin), component,
                                   std::move(storage_id));
}

std::unique_ptr<SubscriptionClient> ApplicationApiImpl::subscription_client() {
  return std::make_unique<ApplicationSubscriptionClient>(app_.database());
}

}  // namespace quorva::application::api

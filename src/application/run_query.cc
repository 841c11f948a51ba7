// g++ 12 misreads the coroutine frames of asio awaitables as mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Queries at a timestamp through the facade, the redaction decision every road shares, and the
// wait for a read set's invalidation.
#include <utility>

#include "application/application.h"
#include "application/function_runs.h"
#include "common/errors/js_error.h"
#include "common/query/cursor.h"
#include "common/tracing/span.h"
#include "errors/error_chain.h"

namespace quorva::application {

using application_function_runner::QueryRunReturn;

namespace {

std::variant<value::JsonPackedValue<value::QuorvaValue>, RedactedJsError> redact_result(
    udf::FunctionResult result, bool redact,
    const common::execution_context::RequestId& request_id) {
  if (auto* thrown = std::get_if<errors::JsError>(&result)) {
    return RedactedJsError(std::move(*thrown), redact, request_id);
  }
  return std::move(std::get<value::JsonPackedValue<value::QuorvaValue>>(result));
}

}  // namespace

runtime::Future<bool> FunctionRuns::should_redact(
    const common::identity::Identity& identity,
    const common::functions::FunctionCaller& caller) const {
  // A deployment-wide setting needs no transaction: a query's re-run for every watching session
  // would otherwise begin one each just to read it.
  if (std::optional<bool> fixed = log_visibility_->fixed_decision()) co_return *fixed;
  std::optional<database::Transaction> tx;
  {
    auto span =
        common::tracing::Span::enter_with_local_parent("application::Application<_>::begin");
    common::identity::Identity for_begin = identity;
    tx.emplace(co_await database_.begin(std::move(for_begin)));
  }
  common::identity::Identity for_policy = identity;
  const bool redact = co_await log_visibility_->should_redact_logs_and_error(
      *tx, std::move(for_policy), caller.allowed_visibility());
  // `tx` only read the deployment's settings: it is dropped uncommitted.
  co_return redact;
}

runtime::Future<RedactedQueryReturn> FunctionRuns::read_only_udf_at_ts(
    common::execution_context::RequestContext request, common::components::PublicFunctionPath path,
    sync_types::SerializedArgs args, common::identity::Identity identity,
    common::types::RepeatableTimestamp ts, std::optional<std::string> journal,
    common::functions::FunctionCaller caller, uint8_t query_run_reason) const {
  const bool redact = co_await should_redact(identity, caller);
  const common::execution_context::RequestId request_id = request.request_id;
  std::optional<errors::Error> failure;
  try {
    std::optional<common::query::QueryJournal> opened;
    if (journal.has_value()) {
      // An empty journal is a first page: nothing to open.
      opened = journal->empty() ? common::query::QueryJournal{}
                                : key_broker_->decrypt_query_journal(journal);
    }
    // A re-run that ends where the journal it was given ends (a live query whose page did not
    // move) hands back the sealed text it came with instead of sealing the same journal again.
    std::optional<std::string> reusable;
    if (opened.has_value() && journal.has_value() && !journal->empty()) reusable = journal;
    QueryRunReturn ran = co_await runner_->run_query_at_ts(
        std::move(request), std::move(path), std::move(args), std::move(identity), ts, opened,
        std::move(caller), query_run_reason);
    std::optional<std::string> sealed =
        reusable.has_value() && ran.journal == *opened ? std::move(reusable)
                                                       : key_broker_->encrypt_query_journal(ran.journal);
    co_return RedactedQueryReturn{
        .result = redact_result(std::move(ran.result), redact, request_id),
        .log_lines = RedactedLogLines::from_log_lines(ran.log_lines, redact),
        .token = std::move(ran.token),
        .journal = std::move(sealed),
    };
  } catch (const errors::Error& e) {
    failure = e;
  }
  if (!errors::is_deterministic_user_error(*failure)) throw std::move(*failure);
  // The caller's own fault: an answer, not a failure of the call.
  co_return RedactedQueryReturn{
      .result =
          RedactedJsError(errors::JsError::from_error(std::move(*failure)), redact, request_id),
      .log_lines = {},
      .token = database::Token::empty(ts.ts()),
      .journal = std::nullopt,
  };
}

runtime::Future<std::optional<sync_types::Timestamp>>
FunctionRuns::subscribe_and_wait_for_invalidation(database::Token token) const {
  auto span = common::tracing::Span::enter_with_local_parent(
      "application::Application<_>::subscribe_and_wait_for_invalidation::{{closure}}");
  co_return co_await database_.subscribe_and_wait_for_invalidation(std::move(token));
}

// ---- The application's members -----------------------------------------------------------------

runtime::Future<RedactedQueryReturn> Application::read_only_udf_at_ts(
    RequestContext request, PublicFunctionPath path, sync_types::SerializedArgs args,
    Identity identity, common::types::RepeatableTimestamp ts, std::optional<std::string> journal,
    FunctionCaller caller, uint8_t query_run_reason) const {
  const FunctionRuns runs(runtime_, database_, key_broker_, log_visibility_, runner_);
  co_return co_await runs.read_only_udf_at_ts(std::move(request), std::move(path), std::move(args),
                                              std::move(identity), ts, std::move(journal),
                                              std::move(caller), query_run_reason);
}

runtime::Future<std::optional<sync_types::Timestamp>>
Application::subscribe_and_wait_for_invalidation(database::Token token) const {
  const FunctionRuns runs(runtime_, database_, key_broker_, log_visibility_, runner_);
  co_return co_await runs.subscribe_and_wait_for_invalidation(std::move(token));
}

}  // namespace quorva::application

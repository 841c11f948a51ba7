#include "application/application_function_runner/session_request_status.h"

#include "application/application_function_runner/metrics.h"
#include "base/log/log.h"
#include "common/identity/identity.h"
#include "common/tracing/span.h"
#include "database/transaction.h"
#include "model/session_requests/session_requests.h"

namespace quorva::application::application_function_runner {

namespace {
constexpr std::string_view kTarget = "application::application_function_runner";
}

runtime::Future<std::optional<MutationRunReturn>> check_mutation_status(
    database::Transaction& tx, const std::optional<SessionRequestIdentifier>& id,
    const common::identity::InertIdentity& caller) {
  if (!id.has_value()) co_return std::nullopt;
  auto span = common::tracing::Span::enter_with_local_parent(
      "application::application_function_runner::ApplicationFunctionRunner<_>::check_mutation_"
      "status::{{closure}}");
  auto found = co_await model::session_requests::SessionRequestModel(tx).get_session_request_record(
      *id, common::identity::Identity::system(), caller);
  if (!found.has_value()) co_return std::nullopt;
  auto& [record, ts] = *found;
  const sync_types::Timestamp begin = tx.begin_timestamp();
  const double age = (static_cast<double>(begin.nanos()) - static_cast<double>(ts.nanos())) / 1e9;
  log::info(kTarget, "Mutation already executed {:.3f}s ago so skipping {}", age,
            id->debug_string());
  metrics::log_mutation_already_committed(age);
  co_return MutationRunReturn{record.outcome.mutation.result.resolve_commit_ts(ts),
                              std::move(record.outcome.mutation.log_lines), ts};
}

runtime::Future<void> write_mutation_status(database::Transaction& tx,
                                            const SessionRequestIdentifier& id,
                                            const udf::ValidatedUdfOutcome& outcome) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "application::application_function_runner::ApplicationFunctionRunner<_>::write_mutation_"
      "status::{{closure}}");
  const auto* value = std::get_if<udf::PackedResult>(&outcome.result);
  if (value == nullptr) {
    throw errors::Error("write_mutation_status called for a mutation that did not return a value");
  }
  model::session_requests::SessionRequestRecord record{
      id.session_id, id.request_id,
      model::session_requests::SessionRequestOutcome{
          model::session_requests::SessionRequestOutcome::Mutation{*value, outcome.log_lines}},
      outcome.identity};
  co_await model::session_requests::SessionRequestModel(tx).record_session_request(
      std::move(record), common::identity::Identity::system());
}

}  // namespace quorva::application::application_function_runner

// The application's management of its log sinks: adding, reconfiguring, removing and resetting
// the rows of `_log_sinks`. Only rows are written here; the log manager starts, restarts and
// stops the sink clients from what the committed rows say.

// g++ 12 misreads the coroutine frames' own operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "model/log_sinks/log_sinks.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "application/application.h"
#include "application/admin.h"
#include "application/audit_logging.h"
#include "errors/error_metadata.h"

namespace quorva::application {

namespace {

using model::log_sinks::LogSinkDocPtr;
using model::log_sinks::LogSinksModel;
using model::log_sinks::SinkConfig;

// Live sinks allowed before an add; the add makes at most one more.
constexpr size_t kMaxLiveSinksBeforeAdd = 4;

errors::Error invalid_log_stream_id() {
  return errors::into_error(
      errors::ErrorMetadata::bad_request("InvalidLogStreamId", "The log stream id is invalid"));
}

value::DeveloperDocumentId parse_log_sink_id(std::string_view text) {
  auto decoded = value::DeveloperDocumentId::decode(text);
  if (!decoded.ok()) throw invalid_log_stream_id();
  return *decoded;
}

template <typename Event>
DeploymentAuditLogEvent integration_event(const value::DeveloperDocumentId& id,
                                          std::string_view kind_name) {
  return DeploymentAuditLogEvent{Event{id.encode(), std::string(kind_name)}};
}

// The row by id unless it is tombstoned: a tombstoned sink counts as removed.
runtime::Future<LogSinkDocPtr> must_get_live(database::Transaction& tx,
                                             const value::DeveloperDocumentId& id) {
  LogSinkDocPtr row = co_await LogSinksModel(tx).must_get_including_tombstoned(id);
  if (row->value().status.is_tombstoned()) throw model::log_sinks::log_stream_doesnt_exist(id);
  co_return row;
}

}  // namespace

runtime::Future<value::DeveloperDocumentId> Application::add_log_sink(
    Identity identity, RequestMetadata request_metadata, SinkConfig config) const {
  const std::string kind_name(config.kind_name());
  auto attempt =
      [&config, &kind_name](
          database::Transaction& tx) -> runtime::Future<Audited<value::DeveloperDocumentId>> {
    std::vector<LogSinkDocPtr> rows = co_await LogSinksModel(tx).get_all();
    const auto live =
        static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [](const LogSinkDocPtr& row) {
          return !row->value().status.is_tombstoned();
        }));
    if (live > kMaxLiveSinksBeforeAdd) {
      throw errors::into_error(errors::ErrorMetadata::bad_request(
          "LogSinkQuotaExceeded",
          "Cannot add more LogSinks, the quota for this project has been reached."));
    }
    // Tombstones the live sink of the same kind (refusing two of them) and inserts the new one.
    SinkConfig new_config = config;
    value::DeveloperDocumentId id = co_await LogSinksModel(tx).add_or_update(std::move(new_config));
    AuditLogEvents events{
        integration_event<model::deployment_audit_log::audit_events::CreateIntegration>(id, kind_name)};
    co_return Audited<value::DeveloperDocumentId>{id, std::move(events)};
  };
  database::WriteSource source = database::WriteSource::system("add_log_sink");
  auto committed = co_await execute_with_audit_log_events_and_occ_retries(
      database_, audit_log_sender(*this), std::move(identity), std::move(request_metadata),
      std::move(source), attempt);
  co_return committed.value.first;
}

runtime::Future<void> Application::patch_log_sink_config(Identity identity,
                                                         RequestMetadata request_metadata,
                                                         std::string id_text,
                                                         SinkConfig config) const {
  const value::DeveloperDocumentId id = parse_log_sink_id(id_text);
  const std::string kind_name(config.kind_name());
  auto attempt = [&config, &kind_name, &id,
                  &id_text](database::Transaction& tx) -> runtime::Future<Audited<bool>> {
    // Reads the row (tombstoned or not) and sets only its configuration.
    SinkConfig new_config = config;
    co_await LogSinksModel(tx).patch_config(id, std::move(new_config));
    AuditLogEvents events{DeploymentAuditLogEvent{
        model::deployment_audit_log::audit_events::UpdateIntegration{id_text, kind_name}}};
    co_return Audited<bool>{true, std::move(events)};
  };
  database::WriteSource source = database::WriteSource::system("patch_log_sink_config");
  auto committed = co_await execute_with_audit_log_events_and_occ_retries(
      database_, audit_log_sender(*this), std::move(identity), std::move(request_metadata),
      std::move(source), attempt);
  // A running webhook sink of the row signs with the committed secret before the caller answers:
  // a receiver that switches to a rotated secret at once must not see the old one again.
  const auto* webhook = std::get_if<model::log_sinks::WebhookConfig>(&config);
  if (webhook != nullptr && log_manager_client_) {
    log_manager_client_->rotate_webhook_secret(id, webhook->hmac_secret, committed.ts);
  }
}

runtime::Future<void> Application::remove_log_sink_by_id(Identity identity,
                                                         RequestMetadata request_metadata,
                                                         value::DeveloperDocumentId id) const {
  auto attempt = [&id](database::Transaction& tx) -> runtime::Future<Audited<bool>> {
    LogSinkDocPtr row = co_await must_get_live(tx, id);
    const std::string kind_name(row->value().config.kind_name());
    model::log_sinks::SinkState tombstone = model::log_sinks::SinkTombstoned{};
    co_await LogSinksModel(tx).patch_status(id, std::move(tombstone));
    AuditLogEvents events{
        integration_event<model::deployment_audit_log::audit_events::DeleteIntegration>(id, kind_name)};
    co_return Audited<bool>{true, std::move(events)};
  };
  database::WriteSource source = database::WriteSource::system("remove_log_sink");
  (void)co_await execute_with_audit_log_events_and_occ_retries(
      database_, audit_log_sender(*this), std::move(identity), std::move(request_metadata),
      std::move(source), attempt);
}

runtime::Future<void> Application::reset_log_sink_to_pending(value::DeveloperDocumentId id) const {
  auto attempt = [&id](database::Transaction& tx) -> runtime::Future<bool> {
    // A stream deleted meanwhile stays deleted: setting it back to pending would stream again.
    (void)co_await must_get_live(tx, id);
    model::log_sinks::SinkState pending = model::log_sinks::SinkPending{};
    co_await LogSinksModel(tx).patch_status(id, std::move(pending));
    co_return true;
  };
  std::shared_ptr<database::FunctionUsageTracker> no_usage_tracker;
  database::WriteSource source = database::WriteSource::system("reset_log_sink_to_pending");
  Identity system = Identity::system();
  (void)co_await database_.execute_with_occ_retries(std::move(system), no_usage_tracker,
                                                    std::move(source), attempt);
}

runtime::Future<model::log_sinks::LogSinksRow> Application::must_get_log_sink_by_id(
    std::string id_text) const {
  Identity system = Identity::system();
  LogSinkWithId sink =
      co_await must_get_log_sink_with_id(*this, std::move(system), std::move(id_text));
  co_return model::log_sinks::LogSinksRow{std::move(sink.status), std::move(sink.config)};
}

value::DeveloperDocumentId parse_log_stream_id(std::string_view text) {
  return parse_log_sink_id(text);
}

runtime::Future<std::vector<LogSinkWithId>> list_log_sinks(const Application& app,
                                                           Identity identity) {
  database::Transaction tx = co_await app.begin(std::move(identity));
  std::vector<LogSinkDocPtr> rows = co_await LogSinksModel(tx).get_all();
  co_return log_sinks_with_ids(rows);
}

runtime::Future<std::optional<LogSinkWithId>> get_log_sink(const Application& app,
                                                           Identity identity,
                                                           model::log_sinks::SinkType type) {
  database::Transaction tx = co_await app.begin(std::move(identity));
  std::optional<LogSinkDocPtr> row = co_await LogSinksModel(tx).get_by_provider(type);
  if (!row) co_return std::nullopt;
  co_return LogSinkWithId{(*row)->id().developer_id, (*row)->value().status,
                          (*row)->value().config};
}

runtime::Future<LogSinkWithId> must_get_log_sink_with_id(const Application& app, Identity identity,
                                                         std::string id_text) {
  database::Transaction tx = co_await app.begin(std::move(identity));
  const value::DeveloperDocumentId id = parse_log_sink_id(id_text);
  LogSinkDocPtr row = co_await must_get_live(tx, id);
  co_return LogSinkWithId{row->id().developer_id, row->value().status, row->value().config};
}

}  // namespace quorva::application

#include "database/pre_validation.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "common/runtime/task_manager.h"
#include "common/runtime/task_names.h"
#include "database/transaction.h"
#include "errors/error_metadata.h"
#include "errors/occ_info.h"
#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/reporting.h"

namespace quorva::database {

namespace qm = quorva::metrics;

namespace {

constinit qm::Lazy<qm::Histogram> DATABASE_COMMIT_PRE_VALIDATE_SECONDS{[] {
  return qm::register_histogram(
      "database_commit_pre_validate_seconds",
      "Time spent conflict-checking a batch of staged commits against the write log, off the "
      "committer thread");
}};

}  // namespace

CommitRequest CommitRequest::from_message(CommitMessage&& message) {
  return CommitRequest{message.parent_trace,         std::move(message.queue_timer),
                       std::move(message.result),      std::move(message.transaction),
                       std::move(message.write_source), std::move(message.inbound)};
}

errors::Error conflict_into_error(const ConflictingReadWithWriteSource& conflict,
                                  const value::TableMapping& table_mapping,
                                  const ComponentRegistry& component_registry,
                                  const WriteSource& committing_source) {
  const value::TabletId& tablet = conflict.read.id.tablet_id;
  std::optional<std::string> table_name;
  std::optional<std::string> component_path;
  try {
    table_name = table_mapping.tablet_name(tablet).to_string();
    value::TableNamespace ns = table_mapping.tablet_namespace(tablet);
    // The lookup only names the component in the message; its reads are of no interest.
    TransactionReadSet scratch;
    std::optional<ComponentPath> path = component_registry.get_component_path(
        ns.component_id().value_or(common::components::ComponentId::root()), scratch);
    if (path) component_path = path->to_string();
  } catch (const std::exception&) {
    // A table dropped since the conflicting write: the message goes without its name.
  }
  const std::string document_id = conflict.read.id.display();
  const std::string writer = conflict.source.display_name();
  const std::string note =
      conflict.source == committing_source
          ? fmt::format("Another call to this mutation changed the document with ID \"{}\"",
                        document_id)
          : fmt::format("A call to \"{}\" changed the document with ID \"{}\"", writer,
                        document_id);
  errors::Error error(fmt::format("Read of {} conflicts with the write of document {} at {} by {}",
                                  conflict.read.index.display(), document_id,
                                  conflict.write_ts.display(), conflict.source.debug_string()));
  if (table_mapping.is_system_tablet(tablet)) {
    return std::move(error).context(errors::ErrorMetadata::system_occ(
        writer, conflict.write_ts.to_write_timestamp(),
        fmt::format("Documents read from or written to the \"{}\" system table changed while "
                    "this mutation was being run and on every subsequent retry. {}.",
                    table_name.value_or("unknown"), note)));
  }
  errors::OccInfo info{table_name, document_id, writer, component_path, std::nullopt};
  return std::move(error).context(
      errors::ErrorMetadata::user_occ(info, note, conflict.write_ts.to_write_timestamp()));
}

std::vector<PreValidation> pre_validate_batch(const WriteLogSnapshot& snapshot,
                                              std::vector<CommitRequest> requests) {
  const Timestamp max_ts = snapshot.max_ts();
  std::vector<PreValidation> out;
  out.reserve(requests.size());
  for (CommitRequest& request : requests) {
    const FinalTransaction& tx = *request.transaction;
    const Timestamp begin_ts = tx.begin_timestamp;
    std::variant<Timestamp, errors::Error> outcome = begin_ts;
    if (begin_ts < max_ts) {
      auto stale = snapshot.is_stale(tx.reads.read_set(), begin_ts, max_ts);
      if (auto* retention = std::get_if<OutOfRetentionError>(&stale)) {
        outcome = retention->to_error();
      } else if (auto& conflict = std::get<0>(stale)) {
        outcome = conflict_into_error(*conflict, tx.table_mapping, tx.component_registry,
                                      request.write_source);
      } else {
        outcome = max_ts;
      }
    }
    out.push_back(PreValidation{std::move(request), std::move(outcome)});
  }
  return out;
}

bool needs_no_check(const WriteLogSnapshot& snapshot, const std::vector<CommitRequest>& requests) {
  const Timestamp max_ts = snapshot.max_ts();
  for (const CommitRequest& request : requests) {
    if (request.transaction->begin_timestamp < max_ts) return false;
  }
  return true;
}

std::vector<PreValidation> timed_pre_validation(const WriteLogSnapshot& snapshot,
                                                std::vector<CommitRequest> requests) {
  try {
    qm::Timer timer(*DATABASE_COMMIT_PRE_VALIDATE_SECONDS);
    std::vector<PreValidation> out = pre_validate_batch(snapshot, std::move(requests));
    timer.finish();
    return out;
  } catch (errors::Error& e) {
    throw std::move(e).context("Commit pre-validation panicked");
  } catch (const std::exception& e) {
    throw errors::Error(e.what()).context("Commit pre-validation panicked");
  }
}

namespace {

runtime::Future<std::vector<PreValidation>> pre_validate_task(WriteLogSnapshot snapshot,
                                                              std::vector<CommitRequest> requests) {
  qm::Timer timer(*DATABASE_COMMIT_PRE_VALIDATE_SECONDS);
  std::vector<PreValidation> out = pre_validate_batch(snapshot, std::move(requests));
  timer.finish();
  co_return out;
}

}  // namespace

runtime::Future<std::vector<PreValidation>> start_pre_validation(
    WriteLogSnapshot snapshot, std::vector<CommitRequest> requests) {
  auto handle = runtime::executor_spawn<std::vector<PreValidation>>(
      runtime::task_names::kCommitPreValidate,
      pre_validate_task(std::move(snapshot), std::move(requests)));
  try {
    std::vector<PreValidation> out = co_await handle.join();
    co_return out;
  } catch (errors::Error& e) {
    throw std::move(e).context("Commit pre-validation panicked");
  } catch (const std::exception& e) {
    throw errors::Error(e.what()).context("Commit pre-validation panicked");
  }
}

}  // namespace quorva::database

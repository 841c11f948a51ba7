#include "model/exports/exports.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "common/document/resolved_document.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "model/builtin.h"

namespace quorva::model::exports {

value::TableName ExportsTable::table_name() {
  static const value::TableName name = builtin_table_name("_exports");
  return name;
}

const value::FieldPath& EXPORTS_STATE_FIELD() {
  static const value::FieldPath field = builtin_field("state");
  return field;
}
const value::FieldPath& EXPORTS_TS_FIELD() {
  static const value::FieldPath field = builtin_field("start_ts");
  return field;
}
const value::FieldPath& EXPORTS_REQUESTOR_FIELD() {
  static const value::FieldPath field = builtin_field("requestor");
  return field;
}
const value::FieldPath& EXPORTS_EXPIRATION_TS_FIELD() {
  static const value::FieldPath field = builtin_field("expiration_ts");
  return field;
}

const database::SystemIndex<ExportsTable>& EXPORTS_BY_STATE_AND_TS_INDEX() {
  static const auto index = database::SystemIndex<ExportsTable>::builtin(
      "by_state_and_ts", {EXPORTS_STATE_FIELD(), EXPORTS_TS_FIELD()});
  return index;
}

const database::SystemIndex<ExportsTable>& EXPORTS_BY_REQUESTOR() {
  static const auto index = database::SystemIndex<ExportsTable>::builtin(
      "by_requestor", {EXPORTS_REQUESTOR_FIELD(), common::document::CREATION_TIME_FIELD_PATH()});
  return index;
}

std::vector<database::SystemIndex<ExportsTable>> ExportsTable::indexes() {
  return {EXPORTS_BY_STATE_AND_TS_INDEX(), EXPORTS_BY_REQUESTOR()};
}

namespace {

std::optional<ParsedExport> owned(const std::optional<database::SystemRecordPtr<ExportsTable>>& doc) {
  if (!doc.has_value()) return std::nullopt;
  return **doc;
}

// When an ended export ended, for its expiry; none for one still requested or running.
std::optional<uint64_t> ended_at(const Export& e) {
  if (const auto* c = std::get_if<Export::Completed>(&e.state())) return c->expiration_ts;
  if (const auto* f = std::get_if<Export::Failed>(&e.state())) return f->failed_ts.nanos();
  if (const auto* c = std::get_if<Export::Canceled>(&e.state())) return c->canceled_ts.nanos();
  return std::nullopt;
}

}  // namespace

runtime::Future<std::optional<ParsedExport>> ExportsModel::export_in_state(std::string state) {
  auto doc = co_await database::query_system(tx_, value::TableNamespace::global(),
                                             EXPORTS_BY_STATE_AND_TS_INDEX())
                 .eq_str(state)
                 .unique();
  co_return owned(doc);
}

runtime::Future<std::optional<ParsedExport>> ExportsModel::completed_at(int64_t start_ts) {
  const std::vector<value::QuorvaValue> key{value::QuorvaValue::string("completed"),
                                            value::QuorvaValue::int64(start_ts)};
  auto doc = co_await database::query_system(tx_, value::TableNamespace::global(),
                                             EXPORTS_BY_STATE_AND_TS_INDEX())
                 .eq(key)
                 .unique();
  co_return owned(doc);
}

runtime::Future<std::optional<ParsedExport>> ExportsModel::get(value::DeveloperDocumentId id) {
  auto doc = co_await database::query_system(tx_, value::TableNamespace::global(),
                                             database::SystemIndex<ExportsTable>::by_id())
                 .eq_str(id.encode())
                 .exact_key()
                 .unique();
  co_return owned(doc);
}

runtime::Future<std::vector<ParsedExport>> ExportsModel::list() {
  auto rows = co_await database::query_system(tx_, value::TableNamespace::global(),
                                              database::SystemIndex<ExportsTable>::by_id())
                  .all();
  std::vector<ParsedExport> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(*row);
  co_return out;
}

runtime::Future<std::vector<std::string>> ExportsModel::cleanup_expired(sync_types::Timestamp cutoff) {
  std::vector<ParsedExport> all = co_await list();
  std::vector<std::string> keys;
  database::bootstrap_model::SystemMetadataModel model(tx_, value::TableNamespace::global());
  for (const ParsedExport& e : all) {
    // The stored 64 bits of `expiration_ts` compare as the signed number they are stored as.
    const std::optional<uint64_t> ended = ended_at(e.value());
    if (!ended.has_value() || static_cast<int64_t>(*ended) >= static_cast<int64_t>(cutoff.nanos())) {
      continue;
    }
    (void)co_await model.delete_document(e.id());
    if (const auto* c = std::get_if<Export::Completed>(&e.value().state())) {
      keys.push_back(c->zip_object_key.as_str());
    }
  }
  co_return keys;
}

runtime::Future<std::vector<ParsedExport>> ExportsModel::list_unexpired_cloud_backups() {
  auto rows = co_await database::query_system(tx_, value::TableNamespace::global(),
                                              EXPORTS_BY_REQUESTOR())
                  .eq_str(std::string(to_string(ExportRequestor::CloudBackup)))
                  .all();
  const int64_t now = static_cast<int64_t>(tx_.begin_timestamp().ts().nanos());
  std::vector<ParsedExport> out;
  for (const auto& row : rows) {
    const auto* c = std::get_if<Export::Completed>(&row->value().state());
    // The stored 64 bits of `expiration_ts` compare as the signed number they are stored as.
    if (c == nullptr || static_cast<int64_t>(c->expiration_ts) <= now) continue;
    out.push_back(*row);
  }
  co_return out;
}

}  // namespace quorva::model::exports

#include "model/exports/exports.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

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

const database::SystemIndex<ExportsTable>& EXPORTS_BY_STATE_AND_TS_INDEX() {
  static const auto index = database::SystemIndex<ExportsTable>::builtin(
      "by_state_and_ts", {builtin_field("state"), builtin_field("start_ts")});
  return index;
}

const database::SystemIndex<ExportsTable>& EXPORTS_BY_REQUESTOR() {
  static const auto index = database::SystemIndex<ExportsTable>::builtin(
      "by_requestor", {builtin_field("requestor"), common::document::CREATION_TIME_FIELD_PATH()});
  return index;
}

std::vector<database::SystemIndex<ExportsTable>> ExportsTable::indexes() {
  return {EXPORTS_BY_STATE_AND_TS_INDEX(), EXPORTS_BY_REQUESTOR()};
}

namespace {

std::string_view string_field(const value::QuorvaObject& row, std::string_view name) {
  const value::QuorvaValue* v = row.get(name);
  if (v == nullptr) throw errors::Error(fmt::format("missing field `{}`", name));
  const value::QuorvaString* s = v->as_string();
  if (s == nullptr) {
    throw errors::Error(fmt::format("Invalid type: received {}, expected String", value::kind_name(v->kind())));
  }
  return s->as_str();
}

int64_t int_field(const value::QuorvaObject& row, std::string_view name) {
  const value::QuorvaValue* v = row.get(name);
  if (v == nullptr) throw errors::Error(fmt::format("missing field `{}`", name));
  std::optional<int64_t> n = v->as_int64();
  if (!n.has_value()) {
    throw errors::Error(fmt::format("Invalid type: received {}, expected Int64", value::kind_name(v->kind())));
  }
  return *n;
}

// When the export ended, or none for one still running; the archive of a completed one.
struct EndedExport {
  std::optional<int64_t> ended;
  std::optional<std::string> zip_object_key;
};

EndedExport ended_export(const value::QuorvaObject& row) {
  const std::string_view state = string_field(row, "state");
  if (state == "requested" || state == "in_progress") return {};
  if (state == "completed") {
    return {int_field(row, "expiration_ts"), std::string(string_field(row, "zip_object_key"))};
  }
  if (state == "failed") return {int_field(row, "failed_ts"), std::nullopt};
  if (state == "canceled" || state == "cancelled") {
    return {row.get("canceled_ts") != nullptr ? int_field(row, "canceled_ts")
                                              : int_field(row, "cancelled_ts"),
            std::nullopt};
  }
  throw errors::Error(fmt::format(
      "unknown variant `{}`, expected one of `requested`, `in_progress`, `completed`, `failed`, "
      "`canceled`",
      state));
}

}  // namespace

runtime::Future<std::vector<std::string>> ExportsModel::cleanup_expired(sync_types::Timestamp cutoff) {
  auto rows = co_await database::query_system(tx_, value::TableNamespace::global(),
                                              database::SystemIndex<ExportsTable>::by_id())
                  .all();
  std::vector<std::string> keys;
  database::bootstrap_model::SystemMetadataModel model(tx_, value::TableNamespace::global());
  const int64_t bound = static_cast<int64_t>(cutoff.nanos());
  for (const auto& row : rows) {
    EndedExport ended;
    try {
      ended = ended_export(row->value().object);
    } catch (errors::Error& e) {
      throw std::move(e).context(fmt::format("Failed to parse document id: {}", row->id().display()));
    }
    if (!ended.ended.has_value() || *ended.ended >= bound) continue;
    (void)co_await model.delete_document(row->id());
    if (ended.zip_object_key.has_value()) keys.push_back(std::move(*ended.zip_object_key));
  }
  co_return keys;
}

}  // namespace quorva::model::exports

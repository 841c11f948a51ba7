#include "model/config/udf_config.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/json/json.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "model/builtin.h"

namespace quorva::model::config {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

runtime::Future<std::optional<std::shared_ptr<const common::document::ParsedDocument<UdfConfig>>>> read_row(
    database::Transaction& tx, value::TableNamespace ns) {
  auto span = common::tracing::Span::enter_with_local_parent("model::config::UdfConfigModel::get");
  co_return co_await database::query_system(tx, std::move(ns),
                                            database::SystemIndex<UdfConfigTable>::by_id())
      .unique();
}

runtime::Future<std::optional<UdfServerVersionDiff>> write_row(database::Transaction& tx,
                                                               value::TableNamespace ns, UdfConfig config) {
  if (!database::bootstrap_model::is_system_or_admin(tx)) {
    throw errors::into_error(database::bootstrap_model::unauthorized_error("set_udf_config"));
  }
  auto stored = co_await read_row(tx, ns);
  database::bootstrap_model::SystemMetadataModel model(tx, ns);
  if (!stored) {
    (void)co_await model.insert(UdfConfigTable::table_name(), config.to_object());
    co_return UdfServerVersionDiff{std::string(kUnspecifiedVersion), config.server_version.to_string()};
  }
  const UdfConfig& current = (*stored)->value();
  std::optional<UdfServerVersionDiff> diff;
  if (current.server_version != config.server_version) {
    diff = UdfServerVersionDiff{current.server_version.to_string(), config.server_version.to_string()};
  }
  if (!(current == config)) (void)co_await model.replace((*stored)->id(), config.to_object());
  co_return diff;
}

}  // namespace

UdfConfig UdfConfig::from_serialized(Serialized s) {
  UdfConfig out;
  try {
    out.server_version = semver::Version::parse(s.server_version);
  } catch (const semver::ParseError& e) {
    throw errors::Error(e.what());
  }
  out.import_phase_rng_seed = s.import_phase_rng_seed;
  if (s.import_phase_unix_timestamp < 0) throw errors::Error("UnixTimestamp before the unix epoch");
  out.import_phase_unix_timestamp =
      runtime::UnixTimestamp::from_parts(static_cast<uint64_t>(s.import_phase_unix_timestamp / kNanosPerSecond),
                                         static_cast<uint32_t>(s.import_phase_unix_timestamp % kNanosPerSecond));
  return out;
}

UdfConfig::Serialized UdfConfig::to_serialized() const {
  Serialized s;
  s.server_version = server_version.to_string();
  s.import_phase_rng_seed = import_phase_rng_seed;
  unsigned __int128 nanos = static_cast<unsigned __int128>(import_phase_unix_timestamp.seconds()) *
                                kNanosPerSecond +
                            import_phase_unix_timestamp.subsec_nanos();
  if (nanos > static_cast<unsigned __int128>(INT64_MAX)) {
    throw errors::Error("out of range integral type conversion attempted").context("Unix timestamp past 2262");
  }
  s.import_phase_unix_timestamp = static_cast<int64_t>(nanos);
  return s;
}

value::QuorvaObject UdfConfig::to_object() const { return value::to_object(to_serialized()); }

value::TableName UdfConfigTable::table_name() {
  static const value::TableName name = builtin_table_name("_udf_config");
  return name;
}

runtime::Future<std::optional<std::shared_ptr<const common::document::ParsedDocument<UdfConfig>>>>
UdfConfigModel::get() {
  return read_row(tx_, ns_);
}

runtime::Future<std::optional<UdfServerVersionDiff>> UdfConfigModel::set(UdfConfig config) {
  return write_row(tx_, ns_, std::move(config));
}

std::string UdfServerVersionDiff::to_json(const std::optional<UdfServerVersionDiff>& diff) {
  return json::to_string(value::to_json(diff));
}

}  // namespace quorva::model::config

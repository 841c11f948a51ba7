#pragma once
// `_udf_config`: the function runtime settings of one namespace (the root app's or a
// component's), at most one row: the server library version the pushed code was built with, and
// the random seed and the time that modules see while they are imported.
//
// Stored form: {"serverVersion": text (a semantic version), "importPhaseRngSeed": Bytes (exactly
// 32), "importPhaseUnixTimestamp": Int64 (nanoseconds since the epoch, never negative)}. Other
// fields are skipped (and dropped when the row is rewritten). The same form is embedded as the
// `udfConfig` field of an evaluated component definition.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/semver/semver.h"
#include "common/document/parsed_document.h"
#include "common/runtime/runtime.h"
#include "database/system_query/system_table.h"
#include "value/record.h"
#include "value/table_name.h"
#include "value/value.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::config {

struct SerializedUdfConfig {
  std::string server_version;
  std::array<uint8_t, 32> import_phase_rng_seed{};
  int64_t import_phase_unix_timestamp = 0;
  static constexpr std::string_view kRecordName = "SerializedUdfConfig";
  static constexpr auto record_fields() {
    return std::tuple(value::field("serverVersion", &SerializedUdfConfig::server_version),
                      value::field("importPhaseRngSeed", &SerializedUdfConfig::import_phase_rng_seed),
                      value::field("importPhaseUnixTimestamp",
                                   &SerializedUdfConfig::import_phase_unix_timestamp));
  }
};

struct UdfConfig {
  semver::Version server_version;
  std::array<uint8_t, 32> import_phase_rng_seed{};
  runtime::UnixTimestamp import_phase_unix_timestamp;

  using Serialized = SerializedUdfConfig;
  // The version parser's error for a text that is not a version; "UnixTimestamp before the unix
  // epoch" for a negative timestamp.
  static UdfConfig from_serialized(Serialized s);
  // "Unix timestamp past 2262" when the timestamp is 2^63 nanoseconds or more.
  Serialized to_serialized() const;
  value::QuorvaObject to_object() const;

  // All three fields, build metadata of the version included.
  friend bool operator==(const UdfConfig&, const UdfConfig&) = default;
};

// The change of the server version that a push makes.
struct UdfServerVersionDiff {
  std::string previous_version;
  std::string next_version;

  static constexpr std::string_view kRecordName = "UdfServerVersionDiff";
  static constexpr auto record_fields() {
    return std::tuple(value::field("previous_version", &UdfServerVersionDiff::previous_version),
                      value::field("next_version", &UdfServerVersionDiff::next_version));
  }
  // {"previous_version": "...", "next_version": "..."}, compact; none is written as null.
  static std::string to_json(const std::optional<UdfServerVersionDiff>& diff);
  friend bool operator==(const UdfServerVersionDiff&, const UdfServerVersionDiff&) = default;
};

// The previous version of a namespace that had no row.
inline constexpr std::string_view kUnspecifiedVersion = "Unspecified version";

struct UdfConfigTable {
  using Metadata = UdfConfig;
  // "_udf_config".
  static value::TableName table_name();
  static std::vector<database::SystemIndex<UdfConfigTable>> indexes() { return {}; }
};

// The row of one namespace, inside the caller's transaction. Reads join its read set.
class UdfConfigModel {
 public:
  UdfConfigModel(database::Transaction& tx, value::TableNamespace ns) : tx_(tx), ns_(std::move(ns)) {}

  // The row, or none; two rows fail with "expected at most 1 document from index {}, got {}".
  runtime::Future<std::optional<std::shared_ptr<const common::document::ParsedDocument<UdfConfig>>>> get();
  // Writes `config` (nothing when the stored row is equal); gives the version change, none when
  // the version stays. Refuses identities other than the instance admin and the system
  // (Forbidden "SystemIdentityRequired", "Operation set_udf_config not permitted") before reading.
  runtime::Future<std::optional<UdfServerVersionDiff>> set(UdfConfig config);

 private:
  database::Transaction& tx_;
  value::TableNamespace ns_;
};

}  // namespace quorva::model::config

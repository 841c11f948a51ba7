#pragma once
// Function-runner versions: the `_aws_lambda_versions` table (global, kept in memory). One row per
// deployed Lambda function version that serves Node actions: its name and version, the digest of
// the Node executor it runs, its configuration, the package it runs and where its code lies. The
// system reads and validates these rows; nothing here writes them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "database/system_query/system_table.h"
#include "value/field_name.h"
#include "value/id_v6.h"
#include "value/record.h"
#include "value/sha256.h"
#include "value/table_name.h"

namespace quorva::model::aws_lambda_versions {

// A member that keeps absent and null apart.
struct MaybeNullString {
  enum class State : uint8_t { Absent, Null, Present };
  State state = State::Absent;
  std::string text;
  // None, Some(None) or Some(Some("...")).
  std::string debug_string() const;
  friend bool operator==(const MaybeNullString&, const MaybeNullString&) = default;
};

struct SerializedAwsLambdaPackageDesc {
  std::string type;
  MaybeNullString source_package_id;
  MaybeNullString external_deps_package_id;
  static constexpr std::string_view kRecordName = "SerializedAwsLambdaPackageDesc";
  static constexpr auto record_fields() {
    using S = SerializedAwsLambdaPackageDesc;
    return std::tuple(
        value::field("type", &S::type),
        value::field("sourcePackageId", &S::source_package_id).or_default(),
        value::field("externalDepsPackageId", &S::external_deps_package_id).or_default());
  }
  // SerializedAwsLambdaPackageDesc { type: "...", source_package_id: ..., external_deps_package_id:
  // ... }.
  std::string debug_string() const;
};

struct AwsLambdaPackageDesc {
  struct Static {
    std::optional<value::DeveloperDocumentId> source_package_id;
    friend bool operator==(const Static&, const Static&) = default;
  };
  struct Dynamic {
    std::optional<value::DeveloperDocumentId> external_deps_package_id;
    friend bool operator==(const Dynamic&, const Dynamic&) = default;
  };
  std::variant<Static, Dynamic> v;

  // "static": "sourcePackageId" must be present (null: no id); "dynamic": likewise
  // "externalDepsPackageId"; any other type fails with "Unknown AwsLambdaType {}: {}".
  static AwsLambdaPackageDesc try_from(const SerializedAwsLambdaPackageDesc& s);
  friend bool operator==(const AwsLambdaPackageDesc&, const AwsLambdaPackageDesc&) = default;
};

struct SerializedAwsLambdaConfig {
  std::map<std::string, std::string> env;
  std::string runtime;
  std::string handler;
  int64_t memory_size_mb = 0;
  std::optional<int64_t> disk_size_mb;
  int64_t timeout_sec = 0;
  std::optional<std::vector<std::string>> subnet_ids;
  std::optional<std::vector<std::string>> security_group_ids;
  std::optional<bool> ipv6_enabled;
  static constexpr std::string_view kRecordName = "SerializedAwsLambdaConfig";
  static constexpr auto record_fields() {
    using S = SerializedAwsLambdaConfig;
    return std::tuple(
        value::field("env", &S::env), value::field("runtime", &S::runtime),
        value::field("handler", &S::handler), value::field("memorySizeMb", &S::memory_size_mb),
        value::field("diskSizeMb", &S::disk_size_mb), value::field("timeoutSec", &S::timeout_sec),
        value::field("subnetIds", &S::subnet_ids),
        value::field("securityGroupIds", &S::security_group_ids),
        value::field("ipv6Enabled", &S::ipv6_enabled));
  }
};

struct AwsLambdaConfig {
  std::map<value::FieldName, std::string> env;
  std::string runtime;
  std::string handler;
  int32_t memory_size_mb = 0;
  int32_t disk_size_mb = 512;
  int32_t timeout_sec = 0;
  std::vector<std::string> subnet_ids;
  std::vector<std::string> security_group_ids;
  bool ipv6_enabled = false;

  static AwsLambdaConfig try_from(const SerializedAwsLambdaConfig& s);
  friend bool operator==(const AwsLambdaConfig&, const AwsLambdaConfig&) = default;
};

struct AwsLambdaCodeStorage {
  std::string s3_bucket;
  std::string s3_key;
  static constexpr std::string_view kRecordName = "AwsLambdaCodeStorage";
  static constexpr auto record_fields() {
    return std::tuple(value::field("s3Bucket", &AwsLambdaCodeStorage::s3_bucket),
                      value::field("s3Key", &AwsLambdaCodeStorage::s3_key));
  }
  friend bool operator==(const AwsLambdaCodeStorage&, const AwsLambdaCodeStorage&) = default;
};

struct SerializedAwsLambdaVersion {
  std::string lambda_name;
  std::string lambda_version;
  std::optional<std::string> source_package_id;
  value::ByteBuf node_executor_sha256;
  SerializedAwsLambdaConfig lambda_config;
  std::optional<SerializedAwsLambdaPackageDesc> type_config;
  std::optional<AwsLambdaCodeStorage> code_storage;
  static constexpr std::string_view kRecordName = "SerializedAwsLambdaVersion";
  static constexpr auto record_fields() {
    using S = SerializedAwsLambdaVersion;
    return std::tuple(value::field("lambdaName", &S::lambda_name),
                      value::field("lambdaVersion", &S::lambda_version),
                      value::field("sourcePackageId", &S::source_package_id),
                      value::field("nodeExecutorSha256", &S::node_executor_sha256),
                      value::field("lambdaConfig", &S::lambda_config),
                      value::field("typeConfig", &S::type_config),
                      value::field("codeStorage", &S::code_storage));
  }
};

struct AwsLambdaVersion {
  std::string lambda_name;
  std::string lambda_version;
  value::Sha256Digest node_executor_sha256;
  AwsLambdaConfig lambda_config;
  AwsLambdaPackageDesc type_config;
  std::optional<AwsLambdaCodeStorage> code_storage;

  using Serialized = SerializedAwsLambdaVersion;
  // In order: the digest, the configuration, the top-level source package id (decoded even when
  // "typeConfig" is present), the package description (from "typeConfig", else static with that
  // id), then the texts and the code storage.
  static AwsLambdaVersion from_serialized(SerializedAwsLambdaVersion s);
  friend bool operator==(const AwsLambdaVersion&, const AwsLambdaVersion&) = default;
};

// `_aws_lambda_versions`: no indexes of its own.
struct AwsLambdaVersionsTable {
  using Metadata = AwsLambdaVersion;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<AwsLambdaVersionsTable>> indexes() { return {}; }
};

}  // namespace quorva::model::aws_lambda_versions

namespace quorva::value {
template <>
struct Serde<model::aws_lambda_versions::MaybeNullString> {
  static void serialize(const model::aws_lambda_versions::MaybeNullString& v, serde::Serializer& s);
  static model::aws_lambda_versions::MaybeNullString deserialize(serde::Deserializer& d);
};
}  // namespace quorva::value

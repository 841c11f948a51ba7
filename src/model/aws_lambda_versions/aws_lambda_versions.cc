#include "model/aws_lambda_versions/aws_lambda_versions.h"

#include <fmt/format.h>

#include <limits>

#include "base/error/error.h"
#include "base/text/quote.h"
#include "common/document/resolved_document.h"
#include "model/builtin.h"

namespace quorva::model::aws_lambda_versions {

namespace {

int32_t narrow(int64_t v) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    throw errors::Error("out of range integral type conversion attempted");
  }
  return static_cast<int32_t>(v);
}

std::optional<value::DeveloperDocumentId> id_of(const MaybeNullString& s) {
  if (s.state != MaybeNullString::State::Present) return std::nullopt;
  return value::DeveloperDocumentId::from_str(s.text);
}

}  // namespace

std::string MaybeNullString::debug_string() const {
  switch (state) {
    case State::Absent:
      return "None";
    case State::Null:
      return "Some(None)";
    case State::Present:
      break;
  }
  return "Some(Some(" + text::debug_quote(text) + "))";
}

std::string SerializedAwsLambdaPackageDesc::debug_string() const {
  return fmt::format(
      "SerializedAwsLambdaPackageDesc {{ type: {}, source_package_id: {}, "
      "external_deps_package_id: {} }}",
      text::debug_quote(type), source_package_id.debug_string(),
      external_deps_package_id.debug_string());
}

AwsLambdaPackageDesc AwsLambdaPackageDesc::try_from(const SerializedAwsLambdaPackageDesc& s) {
  if (s.type == "static") {
    if (s.source_package_id.state == MaybeNullString::State::Absent) {
      throw errors::Error(fmt::format("Missing 'sourcePackageId' in {}", s.debug_string()));
    }
    return AwsLambdaPackageDesc{Static{id_of(s.source_package_id)}};
  }
  if (s.type == "dynamic") {
    if (s.external_deps_package_id.state == MaybeNullString::State::Absent) {
      throw errors::Error(fmt::format("Missing 'externalDepsPackageId' in {}", s.debug_string()));
    }
    return AwsLambdaPackageDesc{Dynamic{id_of(s.external_deps_package_id)}};
  }
  throw errors::Error(fmt::format("Unknown AwsLambdaType {}: {}", s.type, s.debug_string()));
}

AwsLambdaConfig AwsLambdaConfig::try_from(const SerializedAwsLambdaConfig& s) {
  AwsLambdaConfig c;
  for (const auto& [name, text] : s.env) c.env.emplace(value::FieldName::from_str(name), text);
  c.runtime = s.runtime;
  c.handler = s.handler;
  c.memory_size_mb = narrow(s.memory_size_mb);
  c.disk_size_mb = narrow(s.disk_size_mb.value_or(512));
  c.timeout_sec = narrow(s.timeout_sec);
  c.subnet_ids = s.subnet_ids.value_or(std::vector<std::string>{});
  c.security_group_ids = s.security_group_ids.value_or(std::vector<std::string>{});
  c.ipv6_enabled = s.ipv6_enabled.value_or(false);
  return c;
}

AwsLambdaVersion AwsLambdaVersion::from_serialized(SerializedAwsLambdaVersion s) {
  value::Sha256Digest digest = value::Sha256Digest::try_from(s.node_executor_sha256.bytes);
  AwsLambdaConfig config = AwsLambdaConfig::try_from(s.lambda_config);
  std::optional<value::DeveloperDocumentId> source_package;
  if (s.source_package_id.has_value()) {
    source_package = value::DeveloperDocumentId::from_str(*s.source_package_id);
  }
  AwsLambdaPackageDesc desc =
      s.type_config.has_value()
          ? AwsLambdaPackageDesc::try_from(*s.type_config)
          : AwsLambdaPackageDesc{AwsLambdaPackageDesc::Static{source_package}};
  return AwsLambdaVersion{
      std::move(s.lambda_name), std::move(s.lambda_version), digest, std::move(config),
      std::move(desc),          std::move(s.code_storage)};
}

value::TableName AwsLambdaVersionsTable::table_name() {
  static const value::TableName name = builtin_table_name("_aws_lambda_versions");
  return name;
}

}  // namespace quorva::model::aws_lambda_versions

namespace quorva::value {

void Serde<model::aws_lambda_versions::MaybeNullString>::serialize(
    const model::aws_lambda_versions::MaybeNullString& v, serde::Serializer& s) {
  if (v.state == model::aws_lambda_versions::MaybeNullString::State::Present) {
    s.serialize_str(v.text);
  } else {
    s.serialize_none();
  }
}

model::aws_lambda_versions::MaybeNullString
Serde<model::aws_lambda_versions::MaybeNullString>::deserialize(serde::Deserializer& d) {
  using M = model::aws_lambda_versions::MaybeNullString;
  struct V final : serde::Visitor {
    std::string expecting() const override { return "option"; }
    void visit_none() override { out.state = M::State::Null; }
    void visit_unit() override { out.state = M::State::Null; }
    void visit_some(serde::Deserializer& inner) override {
      out.text = read<std::string>(inner);
      out.state = M::State::Present;
    }
    M out;
  } v;
  d.deserialize_option(v);
  return std::move(v.out);
}

}  // namespace quorva::value

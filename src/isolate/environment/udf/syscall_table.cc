#include "isolate/environment/udf/syscall_table.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <utility>

#include "base/text/quote.h"
#include "common/tracing/span.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "isolate/environment/helpers/syscall_args.h"
#include "isolate/environment/helpers/syscall_decode.h"
#include "isolate/environment/helpers/syscall_errors.h"
#include "isolate/environment/udf/db_syscalls.h"
#include "isolate/environment/udf/scheduling_syscalls.h"
#include "isolate/environment/udf/storage_syscalls.h"
#include "isolate/metrics.h"
#include "keybroker/operations.h"
#include "value/identifier.h"

namespace quorva::isolate {
namespace {

// A component argument in plain JSON: 64-bit integers as integers, non-finite floats as null,
// bytes as arrays of byte values.
json::Value plain_json(const value::QuorvaValue& v) {
  switch (v.kind()) {
    case value::Kind::Null:
      return json::Value();
    case value::Kind::Int64:
      return json::Value(*v.as_int64());
    case value::Kind::Float64: {
      const double d = *v.as_float64();
      return std::isfinite(d) ? json::Value(d) : json::Value();
    }
    case value::Kind::Boolean:
      return json::Value(*v.as_boolean());
    case value::Kind::String:
      return json::Value(v.as_string()->as_str());
    case value::Kind::Bytes: {
      json::Array out;
      for (uint8_t b : v.as_bytes()->as_span()) out.emplace_back(static_cast<uint64_t>(b));
      return json::Value(std::move(out));
    }
    case value::Kind::Array: {
      json::Array out;
      for (const value::QuorvaValue& e : *v.as_array()) out.push_back(plain_json(e));
      return json::Value(std::move(out));
    }
    case value::Kind::Object: {
      json::Object out;
      for (const auto& [name, field] : *v.as_object()) {
        out.push_back(std::string(name.as_str()), plain_json(field));
      }
      return json::Value(std::move(out));
    }
  }
  return json::Value();
}

json::Value id_result(const std::optional<value::DeveloperDocumentId>& id) {
  json::Object out;
  out.push_back("id", id.has_value() ? json::Value(id->encode()) : json::Value());
  return json::Value(std::move(out));
}

json::Value query_stream(DatabaseUdfSyscallProvider& p, const json::Value& args) {
  struct Decoded {
    common::query::Query query;
    database::query::ClientVersionOpt version;
  };
  Decoded d = with_argument_error("queryStream", [&] {
    syscall_args::QueryStreamArgs raw = syscall_args::read_query_stream_args(args);
    common::query::Query query = decode_query(raw.query);
    return Decoded{std::move(query), parse_version(raw.version)};
  });
  const uint32_t id = p.start_query(std::move(d.query), std::move(d.version));
  return json::Value(json::Object{{"queryId", id}});
}

json::Value query_cleanup(DatabaseUdfSyscallProvider& p, const json::Value& args) {
  const uint32_t id = with_argument_error(
      "queryCleanup", [&] { return syscall_args::read_query_cleanup_args(args).query_id; });
  return json::Value(p.query_manager().cleanup_developer(id));
}

json::Value normalize_id(DatabaseUdfSyscallProvider& p, const json::Value& args) {
  struct Decoded {
    value::TableName table;
    std::string id;
  };
  Decoded d = with_argument_error("db.normalizeId", [&] {
    syscall_args::NormalizeIdArgs raw = syscall_args::read_normalize_id_args(args);
    return Decoded{decode_table_name(raw.table), std::move(raw.id_string)};
  });
  std::optional<std::pair<value::TabletId, value::TableNumber>> table;
  const auto& virtual_tables = p.tx().virtual_system_mapping();
  if (virtual_tables.is_virtual_table(d.table)) {
    table = p.lookup_table(virtual_tables.virtual_to_system_table(d.table));
  }
  if (!table.has_value()) {
    if (d.table.is_system() && !p.is_system()) return id_result(std::nullopt);
    table = p.lookup_table(d.table);
    if (!table.has_value()) return id_result(std::nullopt);
  }
  const value::TableNumber number = table->second;
  auto decoded = value::DeveloperDocumentId::decode(d.id);
  if (decoded.ok() && decoded.value().table() == number) {
    return id_result(decoded.value());
  }
  // Ids of the older formats hold no table number: they are taken as ids of the named table.
  try {
    value::InternalId internal = value::InternalId::from_developer_str(d.id);
    log_normalize_id_old_format(d.id.size() > 22 ? "v4" : "v5");
    return id_result(value::DeveloperDocumentId(number, internal));
  } catch (const errors::Error&) {
    return id_result(std::nullopt);
  }
}

json::Value require_operation(DatabaseUdfSyscallProvider& p, const json::Value& args) {
  const keybroker::DeploymentOp op = with_argument_error("requireOperation", [&] {
    std::string name = syscall_args::read_require_operation_args(args).operation;
    std::optional<keybroker::DeploymentOp> found = keybroker::deployment_op_from_str(name);
    if (!found.has_value()) {
      throw errors::into_error(errors::ErrorMetadata::bad_request(
          "UnknownOperation",
          fmt::format("Unknown deployment operation: {}", text::debug_quote(name))));
    }
    return *found;
  });
  // Whoever called decides the answer, also when the check then fails.
  p.observe_identity();
  keybroker::require_operation(p.tx().identity(), op);
  return json::Value(json::Object{});
}

json::Value component_argument(DatabaseUdfSyscallProvider& p, const json::Value& args) {
  std::string name = with_argument_error(
      "componentArgument", [&] { return syscall_args::read_component_argument_args(args).name; });
  std::optional<value::QuorvaValue> found = p.component_argument(name);
  json::Object out;
  if (found.has_value()) out.push_back("value", plain_json(*found));
  return json::Value(std::move(out));
}

struct AsyncEntry {
  std::string_view name;
  AsyncSyscallFn fn;
};

constexpr std::array<AsyncEntry, 14> kAsyncSyscalls = {{
    {"1.0/queryPage", async_syscall::query_page},
    {"1.0/count", async_syscall::count},
    {"1.0/insert", async_syscall::insert},
    {"1.0/shallowMerge", async_syscall::shallow_merge},
    {"1.0/replace", async_syscall::replace},
    {"1.0/remove", async_syscall::remove},
    {"1.0/storageDelete", async_syscall::storage_delete},
    {"1.0/storageGetMetadata", async_syscall::storage_get_metadata},
    {"1.0/storageGenerateUploadUrl", async_syscall::storage_generate_upload_url},
    {"1.0/getUserIdentity", async_syscall::get_user_identity},
    {"1.0/writeDeploymentAuditLog", async_syscall::write_deployment_audit_log},
    {"1.0/createFunctionHandle", async_syscall::create_function_handle},
    {"1.0/schedule", async_syscall::schedule},
    {"1.0/cancel_job", async_syscall::cancel_job},
}};

}  // namespace

AsyncSyscallFn find_async_syscall(std::string_view name) {
  for (const AsyncEntry& e : kAsyncSyscalls) {
    if (e.name == name) return e.fn;
  }
  return nullptr;
}

json::Value syscall_impl(DatabaseUdfSyscallProvider& provider, std::string_view name,
                         const json::Value& args) {
  if (name == "1.0/queryStream") return query_stream(provider, args);
  if (name == "1.0/queryCleanup") return query_cleanup(provider, args);
  if (name == "1.0/db/normalizeId") return normalize_id(provider, args);
  if (name == "1.0/requireOperation") return require_operation(provider, args);
  if (name == "1.0/componentArgument") return component_argument(provider, args);
  if (name == "throwOcc") {
    throw errors::into_error(
        errors::ErrorMetadata::user_occ(std::nullopt, std::nullopt, std::nullopt));
  }
  if (name == "throwOverloaded") {
    throw errors::into_error(errors::ErrorMetadata::overloaded("Busy", "I'm a bit busy."));
  }
  throw errors::into_error(errors::ErrorMetadata::bad_request(
      "UnknownOperation", fmt::format("Unknown operation {}", name)));
}

}  // namespace quorva::isolate
